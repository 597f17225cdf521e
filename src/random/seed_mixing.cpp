/*
 * Scrambles the key with shifts and wrapping unsigned multiplications; the added 1 rules out seed
 * 0, which UniformRandom would replace by 1.
 */
#include "random/seed_mixing.h"

namespace estimator {

namespace {
uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
}  // namespace

int32_t seed_from_key(uint64_t key) { return static_cast<int32_t>(1 + splitmix64(key) % 2147483646ull); }

}  // namespace estimator
