#pragma once

#include <cstdint>

namespace estimator {

// A generator seed in 1 .. 2147483646 derived from a 64-bit key:
// 1 + (splitmix64(key) mod 2147483646). Nearby keys give seeds scattered
// over the generator's whole seed range.
int32_t seed_from_key(uint64_t key);

}  // namespace estimator
