#pragma once

#include <cstdint>

#include "random/uniform_random.h"

namespace estimator {

// Standard normal deviates by the polar method from the project's own
// uniform generator, so a stream of them is reproduced bit for bit from its
// seed (given the same C library `log`). Two deviates come from each
// accepted pair of uniforms and are handed out in order.
class NormalDeviates {
 public:
  explicit NormalDeviates(int32_t seed) { random_.set_random_seed(seed); }

  double next();

 private:
  UniformRandom random_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

}  // namespace estimator
