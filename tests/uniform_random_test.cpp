/*
 * Pins the generator's output exactly, so a change to its arithmetic, seeding or clamping shows up
 * as a failed comparison. Most tests seed a generator, draw from it and compare with literal
 * values, range limits or the sequence of a fresh generator. Doubles are compared with exact
 * equality, since equal seeds must reproduce equal draws.
 */
#include "random/uniform_random.h"

#include <gtest/gtest.h>

#include <vector>

using namespace estimator;

namespace {

// Builds a new generator on each call, so the sequence depends on the seed alone and can serve as
// the reference for a reused generator.
std::vector<double> first_draws(int32_t seed, int n) {
  UniformRandom random;
  random.set_random_seed(seed);
  std::vector<double> draws;
  for (int i = 0; i < n; ++i) draws.push_back(random.uniform_random());
  return draws;
}

TEST(UniformRandom, SeedOneGivesTheKnownFirstThreeDrawsAndOutputWords) {
  UniformRandom random;
  random.set_random_seed(1);
  const double expected_draws[] = {0.2853808990946861, 0.2533581892659171, 0.09346853100919404};
  const int32_t expected_words[] = {612850790, 544082547, 200722134};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(random.uniform_random(), expected_draws[i]) << "draw " << i;
    // Read after the draw because the word belongs to the latest one: 612850790 *
    // 4.656613057391769e-10 gives the first draw, about 0.28538.
    EXPECT_EQ(random.shuffle_output(), expected_words[i]) << "draw " << i;
  }
}

TEST(UniformRandom, NonPositiveSeedsAreMappedToPositiveOnes) {
  EXPECT_EQ(first_draws(0, 50), first_draws(1, 50));
  EXPECT_EQ(first_draws(-5, 50), first_draws(5, 50));
}

TEST(UniformRandom, ReseedingAfterDrawsStartsAfreshLikeANewGenerator) {
  for (const int32_t seed : {7, 1765000000}) {
    UniformRandom random;
    random.set_random_seed(99);
    // Moves the internal state well away from its start, so anything that survives reseeding would
    // alter the draws compared below.
    for (int i = 0; i < 37; ++i) random.uniform_random();
    random.set_random_seed(seed);
    std::vector<double> after_reseed;
    for (int i = 0; i < 50; ++i) after_reseed.push_back(random.uniform_random());
    EXPECT_EQ(after_reseed, first_draws(seed, 50)) << "seed " << seed;
  }
}

TEST(UniformRandom, ExtremeSeedsStayInRange) {
  // INT32_MIN has no positive counterpart in int32_t, so plain negation would overflow.
  const int32_t seeds[] = {2147483647, INT32_MIN, 2147483399, -2147483399, 123456789};
  for (const int32_t seed : seeds) {
    for (const double r : first_draws(seed, 2000)) {
      ASSERT_GE(r, UniformRandom::smallest_draw) << "seed " << seed;
      ASSERT_LE(r, UniformRandom::largest_draw) << "seed " << seed;
    }
  }
}

TEST(UniformRandom, FirstModulusSeedDrawsOnceThenFollowsSeedOne) {
  UniformRandom random;
  random.set_random_seed(UniformRandom::first_modulus);
  EXPECT_EQ(random.uniform_random(), 0.9968924143984239);
  // A zero state makes the next draw seed afresh as if with 1, hence the comparison with seed one
  // from the second draw on.
  EXPECT_EQ(random.random_seed(), 0);
  const std::vector<double> seed_one = first_draws(1, 20);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(random.uniform_random(), seed_one[i]) << "draw " << i + 2;
}

TEST(UniformRandom, SecondModulusSeedFreezesTheSecondComponent) {
  UniformRandom random;
  random.set_random_seed(UniformRandom::second_modulus);
  for (int i = 0; i < 100; ++i) {
    const double r = random.uniform_random();
    EXPECT_EQ(random.second_random_state(), 0);
    EXPECT_GE(r, UniformRandom::smallest_draw);
    EXPECT_LE(r, UniformRandom::largest_draw);
  }
}

TEST(UniformRandom, OutputWordsMapToTheClampedRange) {
  EXPECT_EQ(UniformRandom::smallest_draw, 4.656613057391769e-10);
  EXPECT_EQ(UniformRandom::draw_from_output_word(1), 4.656613057391769e-10);
  EXPECT_LT(UniformRandom::draw_from_output_word(2147483305), 0.99999988);
  // Word 2147483305 scales to about 0.99999987986, just under the limit; 2147483306 scales to
  // about 0.99999988033 and is clamped.
  for (int32_t word = 2147483306; word <= 2147483562; ++word) {
    ASSERT_EQ(UniformRandom::draw_from_output_word(word), 0.99999988) << word;
  }
}

TEST(UniformRandom, CalendarSecondsGiveTheirLowThirtyTwoBitsAsSignedSeed) {
  EXPECT_EQ(seed_from_calendar_time(1765000000), 1765000000);
  EXPECT_EQ(seed_from_calendar_time(2147483648LL), INT32_MIN);  // 19 January 2038
  // 2^32 + 7 loses its high bits and leaves 7.
  EXPECT_EQ(seed_from_calendar_time((1LL << 32) + 7), 7);
}

}  // namespace
