#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pictures/picture_files.h"

namespace estimator {

// What the fit picture of a model file's run says about it.
struct ModelFitCaption {
  int32_t seed = 0;
  int noise_level = 0;
  int measurement_count = 0;
  double final_time = 100.0;
  std::vector<std::string> parameters;   // the model's names
  std::vector<std::string> observables;  // each panel's label
  std::vector<double> estimate, relative_errors;
};

// fit.png/.svg from the fit.csv of a model file's run: one panel per
// observable (columns 3 + k, 3 + O + k and 3 + 2 O + k) with the exact
// curve, the measurements and the estimate's curve, and the estimate with
// its relative errors beside them.
Picture model_fit_picture(const ModelFitCaption& caption);

}  // namespace estimator
