/*
 * Draws points in a square until one lies inside the unit circle but off its centre, where log(s)
 * / s has no finite value.
 */
#include "random/normal_deviates.h"

#include <cmath>

namespace estimator {

double NormalDeviates::next() {
  if (has_spare_) {
    has_spare_ = false;
    return spare_;
  }
  double u, v, s;
  do {
    u = 2.0 * random_.uniform_random() - 1.0;
    v = 2.0 * random_.uniform_random() - 1.0;
    s = u * u + v * v;
  } while (s >= 1.0 || s == 0.0);
  const double factor = std::sqrt(-2.0 * std::log(s) / s);
  spare_ = v * factor;
  has_spare_ = true;
  return u * factor;
}

}  // namespace estimator
