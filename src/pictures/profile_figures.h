#pragma once

#include <array>

#include "common/run_constants.h"
#include "pictures/picture_files.h"

namespace estimator {

// What the profile picture needs besides profile.csv.
struct ProfileCaption {
  int32_t seed = 0;
  int measurement_count = 0;
  parameter_set exact{};
  parameter_set estimate{};
  // Per parameter, the top of the vertical axis: the panel shows the
  // differences up to there (large ones are cut off at the top).
  std::array<double, parameter_count> delta_ceiling{};
  // Per parameter, the panel's range of value / exact.
  std::array<double, parameter_count> x_low{}, x_high{};
  // Per parameter, the Fisher standard error (none drawn when infinite).
  parameter_set standard_errors{};
};

// profiles.png/.svg from profile.csv: one panel per parameter over its own
// range, the chi-square difference against value / exact beside the Wald
// parabola ((value - estimate) / SE)^2, the 95 % threshold, the exact value
// and the estimate marked.
Picture profile_picture(const ProfileCaption& caption);

}  // namespace estimator
