#include "random/uniform_random.h"

namespace estimator {

namespace {

constexpr int table_size = 32;
constexpr int warm_up_steps = 40;
constexpr int32_t slot_divisor = 1 + (UniformRandom::first_modulus - 1) / table_size;  // 67108862

// One step of a component by Schrage's method: s := (a * s) mod m without
// leaving 32 bits. A result that is negative wraps around once.
int32_t schrage_step(int32_t s, int32_t multiplier, int32_t quotient, int32_t remainder,
                     int32_t modulus) {
  const int32_t k = s / quotient;
  s = multiplier * (s - k * quotient) - k * remainder;
  if (s < 0) s += modulus;
  return s;
}

int32_t step_first(int32_t s) { return schrage_step(s, 40014, 53668, 12211, 2147483563); }
int32_t step_second(int32_t s) { return schrage_step(s, 40692, 52774, 3791, 2147483399); }

}  // namespace

void UniformRandom::initialise() {
  reseeded_ = false;
  // A negative seed is negated in 32-bit two's complement, so INT32_MIN
  // stays as it is and the first warm-up step brings it into range.
  if (random_seed_ < 0) {
    random_seed_ = static_cast<int32_t>(0u - static_cast<uint32_t>(random_seed_));
  } else if (random_seed_ == 0) {
    random_seed_ = 1;
  }
  second_random_state_ = random_seed_;
  // The first eight steps are discarded; the next 32 fill the table from
  // slot 31 down to slot 0.
  for (int j = warm_up_steps - 1; j >= 0; --j) {
    random_seed_ = step_first(random_seed_);
    if (j < table_size) shuffle_table_[j] = random_seed_;
  }
  shuffle_output_ = shuffle_table_[0];
}

double UniformRandom::draw_from_output_word(int32_t word) {
  const double r = static_cast<double>(word) * smallest_draw;
  return r > largest_draw ? largest_draw : r;
}

double UniformRandom::uniform_random() {
  // A new seed, and a first component that has reached 0 or below, start
  // the generator afresh.
  if (reseeded_ || random_seed_ <= 0 || shuffle_output_ == 0) initialise();
  random_seed_ = step_first(random_seed_);
  second_random_state_ = step_second(second_random_state_);
  const int32_t slot = shuffle_output_ / slot_divisor;
  shuffle_output_ = shuffle_table_[slot] - second_random_state_;
  shuffle_table_[slot] = random_seed_;
  if (shuffle_output_ < 1) shuffle_output_ += first_modulus - 1;
  return draw_from_output_word(shuffle_output_);
}

int32_t seed_from_calendar_time(int64_t seconds_since_epoch) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(seconds_since_epoch)));
}

}  // namespace estimator
