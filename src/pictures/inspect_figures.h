#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/run_constants.h"
#include "pictures/picture_files.h"

namespace estimator {

// What the titles of the inspect pictures say about the run.
struct InspectCaption {
  int32_t seed = 0;
  int noise_level = 0;
  int measurement_count = 0;
  parameter_set estimate{};
  std::array<double, parameter_count> relative_errors{};
  std::array<int, ols_iteration_limit> generations{};  // of each search
  // "genetic", "refined", "multistart" or "weighted"; all but genetic draw solver iterations.
  std::string estimator = "genetic";
  int starts = 0;  // multistart: the first iteration's starts
  std::array<int, ols_iteration_limit> last_step{};  // the step of each search's last point in trace.csv
  // Some best functional is positive and finite: without one the log axis
  // has nothing to show and the picture says so.
  bool any_positive_functional = true;
};

// fit.png/.svg from fit.csv: one panel per observable with the exact curve,
// the measurements and the estimate's curve.
Picture fit_picture(const InspectCaption& caption);

// convergence.png/.svg from trace.csv: the best functional of each search
// against its generation (or, with least squares, its step: the
// generations, then the solver iterations), on a logarithmic axis.
Picture convergence_picture(const InspectCaption& caption);

}  // namespace estimator
