#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "experiment/experiment.h"
#include "test_support.h"

using test_support::example_exact_parameters;
using test_support::example_initial_state;

namespace {

ExperimentInputs example_inputs(int measurement_count) {
  ExperimentInputs inputs;
  inputs.initial_state = example_initial_state;
  inputs.exact_parameters = example_exact_parameters;
  inputs.measurement_count = measurement_count;
  return inputs;  // no noise table: the measurements are exact
}

ExperimentResult run(const ExperimentInputs& inputs, Estimator estimator, int32_t seed, int starts = default_start_count) {
  auto buffers = std::make_unique<ExperimentBuffers>();
  ExperimentSettings settings;
  settings.seed = seed;
  settings.estimator = estimator;
  settings.starts = starts;
  settings.thread_count = 1;
  return run_experiment_in_memory(inputs, settings, *buffers);
}

// The estimators whose whole runs a test may afford: `refined` runs ten
// genetic searches, which take minutes under the sanitizers; there the
// genetic search has its own golden run, and `multistart` covers the solver.
#ifdef ESTIMATOR_SANITIZE_BUILD
const std::vector<Estimator> least_squares_estimators = {Estimator::multistart, Estimator::weighted};
#else
const std::vector<Estimator> least_squares_estimators = {Estimator::multistart, Estimator::weighted,
                                                         Estimator::refined};
#endif
// Under the sanitizers one plan suffices to run the solver's code through.
#ifdef ESTIMATOR_SANITIZE_BUILD
const std::vector<int> noise_free_counts = {15};
#else
const std::vector<int> noise_free_counts = {15, 8};
#endif

// Noise-free data pin all four parameters down; the genetic search alone
// misses lambda_2 and k_2 by several per cent here.
TEST(LeastSquaresEstimators, RecoverTheExactParametersFromNoiseFreeMeasurements) {
  for (const Estimator estimator : least_squares_estimators) {
    for (const int count : noise_free_counts) {
      const ExperimentResult r = run(example_inputs(count), estimator, 1765000000);
      ASSERT_FALSE(r.failed()) << r.failure_reason;
      for (int j = 0; j < parameter_count; ++j) {
        EXPECT_LT(r.errors.relative_errors[j], 1e-6) << estimator_name(estimator) << ", " << count << " points, parameter " << j;
      }
    }
  }
}

// Noise-free data fitted exactly: the reweighting's scales fall to the
// rounding level of the residuals, yet the estimate stays exact.
TEST(WeightedEstimator, RecoversNoiseFreeDataExactlyAndWeighsEachPointByItsOwnVariance) {
  const ExperimentResult r = run(example_inputs(15), Estimator::weighted, 1765000000);
  ASSERT_FALSE(r.failed()) << r.failure_reason;
  for (int j = 0; j < parameter_count; ++j) EXPECT_LE(r.errors.relative_errors[j], 1e-10) << j;
  // Per-point variances: the scale of each observable times its variance
  // function at the estimate, which differs from point to point.
  ASSERT_EQ(r.point_variances.size(), 45u);
  EXPECT_NE(r.point_variances[0], r.point_variances[3]);
  EXPECT_EQ(r.points_without_weight, 0);
}

// With noise, the weighted estimator's objective at its fixed point is 33
// (11 per observable), as the functional's is, and two runs agree bit for bit.
TEST(WeightedEstimator, IsReproducibleAndEndsAtItsObjectivesFixedPoint) {
  ExperimentInputs inputs = example_inputs(15);
  inputs.noise.assign(grid_point_count, noise_row{});
  for (int i = 0; i < grid_point_count; ++i) {
    for (int c = 0; c < noise_column_count; ++c) inputs.noise[i][c] = 0.02 * (((i * 7 + c * 3) % 11) - 5) / 5.0;
  }
  const ExperimentResult a = run(inputs, Estimator::weighted, 7, 5);
  const ExperimentResult b = run(inputs, Estimator::weighted, 7, 5);
  ASSERT_FALSE(a.failed()) << a.failure_reason;
  EXPECT_EQ(a.estimate, b.estimate);
  EXPECT_EQ(a.functional, b.functional);
  EXPECT_EQ(a.point_variances, b.point_variances);
  EXPECT_NEAR(a.functional, 33.0, 0.05);
  EXPECT_TRUE(std::isnan(a.search_gap));
}

// With y2 = y3 = y4 = 0 at the start, y4 stays 0: its variance function is
// zero at every point, so no point of y4 gets a weight, and the run counts them.
TEST(WeightedEstimator, APointWhoseVarianceFunctionIsZeroGetsNoWeight) {
  ExperimentInputs inputs = example_inputs(15);
  inputs.initial_state = {500, 1.5, 0, 0, 0, 0.02};
  const ExperimentResult r = run(inputs, Estimator::weighted, 3, 2);
  EXPECT_EQ(r.points_without_weight, 15);
  ASSERT_EQ(r.point_variances.size(), 45u);
  for (int p = 0; p < 15; ++p) {
    EXPECT_EQ(r.point_variances[static_cast<size_t>(3 * p + 1)], INFINITY) << p;
    EXPECT_TRUE(std::isfinite(r.point_variances[static_cast<size_t>(3 * p)])) << p;
  }
  EXPECT_TRUE(std::isfinite(r.functional));
}

TEST(RefinedEstimator, NeverEndsAboveTheGeneticFunctionalAndReportsItsSearchGap) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "two whole genetic runs take minutes under the sanitizers";
#endif
  ExperimentInputs inputs = example_inputs(15);
  inputs.noise.assign(grid_point_count, noise_row{});
  for (int i = 0; i < grid_point_count; ++i) {
    for (int c = 0; c < noise_column_count; ++c) inputs.noise[i][c] = 0.05 * (((i * 7 + c * 3) % 11) - 5) / 5.0;
  }
  const ExperimentResult genetic = run(inputs, Estimator::genetic, 1765000000);
  const ExperimentResult refined = run(inputs, Estimator::refined, 1765000000);
  EXPECT_LE(refined.functional, genetic.functional);
  EXPECT_GE(refined.search_gap, 0.0);
  EXPECT_TRUE(std::isnan(genetic.search_gap));
}

TEST(MultistartEstimator, IsReproducibleFromItsSeed) {
  const ExperimentInputs inputs = example_inputs(4);
  const ExperimentResult a = run(inputs, Estimator::multistart, 7, 5);
  const ExperimentResult b = run(inputs, Estimator::multistart, 7, 5);
  EXPECT_EQ(a.estimate, b.estimate);
  EXPECT_EQ(a.functional, b.functional);
  EXPECT_EQ(a.variance_estimates, b.variance_estimates);
  EXPECT_EQ(a.ols_iteration, ols_iteration_limit);
  EXPECT_TRUE(std::isnan(a.search_gap));
}

// Every integration from a NaN start is NaN: no fit can succeed.
TEST(LeastSquaresEstimators, FailCleanlyWithAReasonWhenNoFitIsUsable) {
  ExperimentInputs inputs = example_inputs(15);
  inputs.initial_state[0] = std::nan("");
  for (const Estimator estimator : least_squares_estimators) {
    const ExperimentResult r = run(inputs, estimator, 11, 3);
    EXPECT_TRUE(r.failed()) << estimator_name(estimator);
    EXPECT_FALSE(r.failure_reason.empty()) << estimator_name(estimator);
  }
}

TEST(EstimatorChoice, NamesRoundTripAndBadStartCountsAreRejected) {
  for (const Estimator e : {Estimator::genetic, Estimator::refined, Estimator::multistart, Estimator::weighted}) {
    EXPECT_EQ(parse_estimator(estimator_name(e)), e);
  }
  EXPECT_FALSE(parse_estimator("Genetic").has_value());
  EXPECT_FALSE(parse_estimator("").has_value());
  int starts = 0;
  EXPECT_EQ(start_count_problem("10000", starts), "");
  EXPECT_EQ(starts, 10000);
  for (const char* bad : {"0", "10001", "2.5", "-3", "", "20x", "1e3"}) {
    EXPECT_NE(start_count_problem(bad, starts), "") << bad;
  }
  EXPECT_THROW(run(example_inputs(4), Estimator::multistart, 1, 0), std::invalid_argument);
}

}  // namespace
