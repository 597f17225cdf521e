#pragma once

#include <algorithm>
#include <cmath>

namespace estimator {

// Widens [smallest, largest] to take in each finite positive value of
// `errors` (a design picture's error axis is logarithmic: zeros, infinities
// and NaNs have no place on it). Plain function; never fails.
template <class Values>
void widen_error_axis(const Values& errors, double& smallest, double& largest) {
  for (const double e : errors) {
    if (!std::isfinite(e) || !(e > 0.0)) continue;
    smallest = std::min(smallest, e);
    largest = std::max(largest, e);
  }
}

// An axis that took in no value becomes [1, 1], so that it still has a scale.
inline void close_error_axis(double& smallest, double& largest) {
  if (!(largest > 0.0)) smallest = largest = 1.0;
}

}  // namespace estimator
