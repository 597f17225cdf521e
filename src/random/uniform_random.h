#pragma once

#include <array>
#include <cstdint>

namespace estimator {

// The run's one source of randomness: a combined multiplicative congruential
// generator (moduli 2147483563 and 2147483399) behind a 32-slot shuffle table.
// One object is seeded once per run and handed by reference to every
// operation that draws, so the order of draws is the order of calls.
// Thread safety: none; one object per thread of draws.
class UniformRandom {
 public:
  static constexpr int32_t first_modulus = 2147483563;
  static constexpr int32_t second_modulus = 2147483399;
  static constexpr double smallest_draw = 1.0 / 2147483563.0;
  static constexpr double largest_draw = 0.99999988;

  // Stores the seed; the generator initialises itself from it at the next
  // draw, so draws after a reseed are those of a fresh generator with that
  // seed, whatever was drawn before.
  void set_random_seed(int32_t seed) {
    random_seed_ = seed;
    reseeded_ = true;
  }

  // Returns a double in [4.656613057391769e-10, 0.99999988]: never 0 or 1.
  double uniform_random();

  int32_t shuffle_output() const { return shuffle_output_; }
  int32_t random_seed() const { return random_seed_; }
  int32_t second_random_state() const { return second_random_state_; }

  // Maps an output word to its draw: the scaling and the upper clamp.
  static double draw_from_output_word(int32_t word);

 private:
  void initialise();

  bool reseeded_ = true;
  int32_t random_seed_ = 0;
  int32_t second_random_state_ = 0;
  int32_t shuffle_output_ = 0;
  std::array<int32_t, 32> shuffle_table_{};
};

// The seed of a run: the low 32 bits of the calendar time in seconds, read
// as a signed 32-bit integer (negative from January 2038 on).
int32_t seed_from_calendar_time(int64_t seconds_since_epoch);

}  // namespace estimator
