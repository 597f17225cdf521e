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
};

// profiles.png/.svg from profile.csv: one panel per parameter, the
// chi-square difference against value / exact, the 95 % threshold, the
// exact value and the estimate marked.
Picture profile_picture(const ProfileCaption& caption);

}  // namespace estimator
