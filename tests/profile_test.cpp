// Profile likelihoods on a functional whose shape is known (a bowl with one
// flat direction), and the interval rule on hand-made profiles.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "common/number_text.h"
#include "experiment/experiment.h"
#include "model/integrate_trajectory.h"
#include "profile/profile_likelihood.h"
#include "profile/profile_output.h"
#include "profile/profile_run.h"
#include "test_support.h"

using namespace estimator;

namespace {

using test_support::nan_value;
using test_support::example_exact_parameters;

struct IntervalCase {
  const char* name;
  std::vector<double> values, deltas;
  double lower, upper;  // NaN: open
  IntervalVerdict verdict;
};

TEST(ProfileInterval, IsInterpolatedWhereTheProfileCrossesTheThreshold) {
  const IntervalCase cases[] = {
      {"crossing on both sides", {1, 2, 3, 4, 5}, {8, 2, 0, 1.84, 5.84}, 2.0 - 1.84 / 6.0, 4.5, IntervalVerdict::bounded},
      {"open below", {1, 2, 3, 4}, {1, 0, 2, 4.84}, nan_value, 3.0 + 1.84 / 2.84, IntervalVerdict::open_below},
      {"open above", {1, 2, 3, 4}, {3.84, 1, 0, 0.5}, 1.0, nan_value, IntervalVerdict::open_above},
      {"never crossing", {1, 2, 3}, {0.1, 0, 3.8}, nan_value, nan_value, IntervalVerdict::open_both},
      {"a non-finite point is past the threshold", {1, 2, 3}, {nan_value, 0, 1}, 1.0, nan_value,
       IntervalVerdict::open_above},
  };
  for (const auto& c : cases) {
    const ProfileInterval95 interval = profile_interval(c.values, c.deltas);
    EXPECT_EQ(interval.verdict, c.verdict) << c.name;
    if (std::isnan(c.lower)) {
      EXPECT_TRUE(std::isnan(interval.lower)) << c.name;
    } else {
      EXPECT_NEAR(interval.lower, c.lower, 1e-12) << c.name;
    }
    if (std::isnan(c.upper)) {
      EXPECT_TRUE(std::isnan(interval.upper)) << c.name;
    } else {
      EXPECT_NEAR(interval.upper, c.upper, 1e-12) << c.name;
    }
  }
}

// A bowl around `centre`: sum over the genes of ((x - centre) / width)^2.
// k_2's width makes it flat: no value of k_2 in the range costs much.
class BowlEvaluator final : public BatchEvaluator {
 public:
  static constexpr parameter_set centre = {0.1, 0.3198, 0.8, 0.1};
  static constexpr parameter_set width = {0.01, 0.05, 0.02, 100.0};
  void evaluate_batch(const parameter_set* individuals, int count, const double*, double* functional) override {
    for (int i = 0; i < count; ++i) functional[i] = bowl(individuals[i]);
  }
  static double bowl(const parameter_set& x) {
    double sum = 0.0;
    for (int g = 0; g < parameter_count; ++g) sum += ((x[g] - centre[g]) / width[g]) * ((x[g] - centre[g]) / width[g]);
    return sum;
  }
};

parameter_set as_set(const std::vector<double>& genes) {
  parameter_set p{};
  std::copy(genes.begin(), genes.end(), p.begin());
  return p;
}

ProfileProblem bowl_problem() {
  return builtin_profile_problem(example_exact_parameters, {0.1004, 0.33, 0.79, 0.13}, {1, 1, 1}, 11,  // a chi-square factor of 1
                                 99);
}

Profiles bowl_profiles(int threads, int points = 11) {
  ProfileSettings settings;
  settings.points = points;
  settings.threads = threads;
  settings.make_evaluator = [](int) { return std::make_unique<BowlEvaluator>(); };
  return compute_profiles(bowl_problem(), settings);
}

TEST(Profiles, HaveTheirMinimumNextToTheTrueValueAndTheEstimateAmongTheirPoints) {
  const Profiles profiles = bowl_profiles(2);
  const ProfileProblem problem = bowl_problem();
  for (int j = 0; j < 3; ++j) {
    const auto& points = profiles.parameters[j].points;
    ASSERT_EQ(points.size(), 12u) << "11 grid values and the estimate's";
    EXPECT_EQ(points[profiles.parameters[j].estimate_index].value, problem.estimate[j]);
    size_t best = 0;
    for (size_t i = 0; i < points.size(); ++i) {
      if (points[i].misfit < points[best].misfit) best = i;
      EXPECT_EQ(points[i].genes[j], points[i].value) << "the held gene";
    }
    EXPECT_LE(std::fabs(points[best].value - example_exact_parameters[j]), 0.1 * example_exact_parameters[j] + 1e-15) << j;
  }
  const auto intervals = profile_intervals(profiles);
  // lambda_1's bowl crosses 3.84 at 0.1 +- 1.96 x 0.01, inside its range.
  EXPECT_EQ(intervals[0].verdict, IntervalVerdict::bounded);
  EXPECT_LT(intervals[0].lower, example_exact_parameters[0]);
  EXPECT_GT(intervals[0].upper, example_exact_parameters[0]);
  EXPECT_EQ(intervals[3].verdict, IntervalVerdict::open_both) << "a flat direction is not pinned down";
}

TEST(Profiles, ScaleTheirDeltasByTheMeasurementCountOverElevenAndNarrowTheirIntervalsWithIt) {
  ProfileSettings settings;
  settings.points = 41;
  settings.threads = 1;
  settings.make_evaluator = [](int) { return std::make_unique<BowlEvaluator>(); };
  ProfileProblem problem = bowl_problem();
  const Profiles unit = compute_profiles(problem, settings);
  problem.point_count = 22;
  const Profiles doubled = compute_profiles(problem, settings);
  EXPECT_EQ(unit.chi_square_factor, 1.0);
  EXPECT_EQ(doubled.chi_square_factor, 2.0);
  const ParameterProfile& profile = doubled.parameters[0];
  const std::vector<double> deltas = profile_deltas(doubled, 0);
  for (size_t i = 0; i < profile.points.size(); ++i) {
    EXPECT_EQ(deltas[i], (profile.points[i].misfit - profile.minimum) * 2.0) << i;
  }
  // The bowl's lambda_1 crosses 3.84 where its misfit rises by 3.84 / factor:
  // at 0.1 +- 0.01 sqrt(3.84) with a factor of 1, +- 0.01 sqrt(1.92) with 2.
  const ProfileInterval95 wide = profile_intervals(unit)[0], narrow = profile_intervals(doubled)[0];
  EXPECT_NEAR(wide.upper - wide.lower, 2 * 0.01 * std::sqrt(3.84), 2e-4);
  EXPECT_NEAR(narrow.upper - narrow.lower, 2 * 0.01 * std::sqrt(1.92), 2e-4);
}

TEST(Profiles, NeverLieAboveEitherNeighboursGenesEvaluatedAtTheirValue) {
  const Profiles profiles = bowl_profiles(1);
  for (int j = 0; j < parameter_count; ++j) {
    const auto& profile = profiles.parameters[j];
    const int e = profile.estimate_index;
    const int n = static_cast<int>(profile.points.size());
    EXPECT_LE(profile.points[e].misfit, BowlEvaluator::bowl(as_set(bowl_problem().estimate)));
    for (int i = 0; i < n; ++i) {
      for (const int side : {i - 1, i + 1}) {
        if (side < 0 || side >= n) continue;
        parameter_set neighbour = as_set(profile.points[side].genes);
        neighbour[j] = profile.points[i].value;
        EXPECT_LE(profile.points[i].misfit, BowlEvaluator::bowl(neighbour)) << j << ", point " << i;
      }
      EXPECT_EQ(profile.points[i].misfit, BowlEvaluator::bowl(as_set(profile.points[i].genes)));
    }
  }
}

TEST(Profiles, AreTheSameWhateverTheThreadCount) {
  const Profiles one = bowl_profiles(1, 5), two = bowl_profiles(2, 5), four = bowl_profiles(4, 5);
  for (int j = 0; j < parameter_count; ++j) {
    const auto& a = one.parameters[j].points;
    ASSERT_EQ(a.size(), two.parameters[j].points.size());
    for (size_t i = 0; i < a.size(); ++i) {
      for (const Profiles* other : {&two, &four}) {
        const ProfilePoint& b = other->parameters[j].points[i];
        EXPECT_EQ(std::memcmp(&a[i].misfit, &b.misfit, sizeof b.misfit), 0);
        ASSERT_EQ(a[i].genes.size(), b.genes.size());
        EXPECT_EQ(std::memcmp(a[i].genes.data(), b.genes.data(), b.genes.size() * sizeof(double)), 0);
      }
    }
  }
}

TEST(Profiles, EveryPointHasItsOwnSeed) {
  std::vector<int32_t> seeds;
  for (int j = 0; j < parameter_count; ++j) {
    for (int i = 0; i < 22; ++i) seeds.push_back(profile_point_seed(1765000000, j, i));
  }
  std::sort(seeds.begin(), seeds.end());
  EXPECT_EQ(std::adjacent_find(seeds.begin(), seeds.end()), seeds.end());
  EXPECT_GE(seeds.front(), 1);
}

}  // namespace

namespace {

// Profiles on exact measurements, through the real evaluator: the heaviest
// test of the suite (twenty genetic searches), so the sanitizer build, where
// it would take many minutes, leaves it out. The estimate is the exact set,
// as a perfect fit of noise-free data would be: the search itself is not
// under test here, the profiles around an estimate are.
TEST(ProfilesOfRealMeasurements, OnNoiseFreeDataAreZeroAtTheExactValueAndLowestNextToIt) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "twenty genetic searches are too slow under the sanitizers";
#endif
  ExperimentInputs inputs;
  inputs.initial_state = {500, 1.5, 5, 0.02, 30, 0.02};
  inputs.exact_parameters = example_exact_parameters;
  inputs.measurement_count = 15;  // and no noise table: the measurements are exact
  auto buffers = std::make_unique<ExperimentBuffers>();
  integrate_over_run_grid(inputs.initial_state, example_exact_parameters, buffers->evaluation.workspace, buffers->measured);
  ExperimentResult fit;
  fit.estimate = example_exact_parameters;
  fit.variance_estimates = {100.0, 1.0, 1e-4};  // about the size of each observable's squared noise
  const int points = 5;  // a grid step of a quarter of the exact value, 1.0 x exact among them
  const Profiles profiles = profile_experiment(inputs, fit, 1765000000, *buffers, points, 2);

  for (int j = 0; j < parameter_count; ++j) {
    const auto& profile = profiles.parameters[j];
    ASSERT_EQ(profile.points.size(), 5u);
    EXPECT_EQ(profile.points[2].value, example_exact_parameters[j]);
    EXPECT_EQ(profile.points[2].misfit, 0.0) << parameter_names[j];
    EXPECT_EQ(profile.minimum, 0.0) << parameter_names[j];
    for (const int side : {0, 4}) EXPECT_GT(profile.points[side].misfit, 0.0) << parameter_names[j];
  }
}

}  // namespace
