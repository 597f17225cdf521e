#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/run_constants.h"
#include "pictures/picture_files.h"
#include "pictures/search_trace.h"

namespace estimator {

// What the titles of the inspect pictures say about the run.
struct InspectCaption {
  int32_t seed = 0;
  int noise_level = 0;
  int measurement_count = 0;
  std::array<int, ols_iteration_limit> generations{};  // of each search
  // "genetic", "refined", "multistart" or "weighted"; all but genetic draw solver iterations.
  std::string estimator = "genetic";
  int starts = 0;  // multistart: the first iteration's starts
  std::array<int, ols_iteration_limit> last_step{};  // the step of each search's last point in trace.csv
  // Some best functional is positive and finite: without one the log axis
  // has nothing to show and the picture says so.
  bool any_positive_functional = true;
};

// The last step of each search and whether any best functional is
// positive and finite, from a run's trace, into `caption`.
void take_steps_from_trace(const std::vector<TracePoint>& points, InspectCaption& caption);

// What the fit picture says about any model's run.
struct FitCaption {
  int32_t seed = 0;
  int noise_level = 0;
  int measurement_count = 0;
  double final_time = 100.0;
  std::vector<std::string> parameters;   // the labels of the estimate's lines
  std::vector<std::string> observables;  // each panel's label
  std::vector<double> estimate, relative_errors;
  // The labels are gnuplot's enhanced text (the built-in model's "y_0",
  // with subscripts); otherwise a model's names are shown as written.
  bool enhanced_labels = false;
  // Per parameter, "" or the side of the search box its estimate lies on
  // ("lower" or "upper"); empty: none marked.
  std::vector<std::string> bound_sides;
  // Per observable, whether its panel has a logarithmic y axis (see
  // decade_spanning_observables); empty: none.
  std::vector<bool> log_axes;
  // The curves draw every curve_every-th row of fit.csv (a cvodes model's
  // rows are its few plan times: every one); with log_time_from > 0 the
  // time axis is logarithmic from there (plan times spanning decades).
  int curve_every = 10;
  double log_time_from = 0.0;
};

// An observable spans decades when every value of it in fit.csv's text
// (exact, estimate and measured) is positive and finite and the largest
// is more than 1000 times the smallest: on a linear axis its small values
// would lie flat on zero. One flag per observable (columns 3 + k,
// 3 + O + k and 3 + 2 O + k); a text without rows gives all false.
std::vector<bool> decade_spanning_observables(const std::string& fit_csv, size_t observable_count);

// "" or the side of [lower, upper] that `estimate` lies on, as the
// summary's on-bound share judges it: "lower" or "upper".
std::string bound_side(double estimate, double lower, double upper);

// fit.png/.svg from fit.csv: one panel per observable (columns 3 + k,
// 3 + O + k and 3 + 2 O + k) with the exact curve, the measurements and
// the estimate's curve, and the estimate with its relative errors beside
// them.
Picture fit_picture(const FitCaption& caption);

// convergence.png/.svg from trace.csv: the best functional of each search
// against its generation (or, with least squares, its step: the
// generations, then the solver iterations), on a logarithmic axis.
Picture convergence_picture(const InspectCaption& caption);

}  // namespace estimator
