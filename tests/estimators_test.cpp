#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <stdexcept>
#include <vector>

#include "estimation/genetic_search.h"
#include "estimation/least_squares_solver.h"
#include "estimation/scalar_evaluator.h"
#include "experiment/experiment.h"
#include "experiment/least_squares_estimators.h"
#include "test_support.h"

using test_support::example_exact_parameters;
using test_support::example_initial_state;
using test_support::MeasuredFixture;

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

// Noise-free data pin all four parameters down; the genetic search alone
// misses lambda_2 and k_2 by several per cent here. (The refined polish is
// the same solver; it has its own tests below.)
TEST(MultistartEstimator, RecoversTheExactParametersFromNoiseFreeMeasurements) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "whole runs are slow under the sanitizers; the example model's multistart run goes through the same fits there";
#endif
  for (const int count : {15, 8}) {
    const ExperimentResult r = run(example_inputs(count), Estimator::multistart, 1765000000);
    ASSERT_FALSE(r.failed()) << r.failure_reason;
    for (int j = 0; j < parameter_count; ++j) {
      EXPECT_LT(r.errors.relative_errors[j], 1e-10) << count << " points, parameter " << j;
    }
  }
}

// Noise-free data fitted exactly: the reweighting's scales fall to the
// rounding level of the residuals, yet the estimate stays exact.
TEST(WeightedEstimator, RecoversNoiseFreeDataExactlyAndWeighsEachPointByItsOwnVariance) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "a whole weighted run takes a minute under the sanitizers; the zero-variance test runs the weighted fits there";
#endif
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
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "reproducibility is the normal pass's to check; two whole runs are slow under the sanitizers";
#endif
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

// The polish on its own, from a search's best 25 to 35 % off: the fit from
// there lowers the functional strictly and replaces the best; a fit that
// fails (every integration NaN) leaves the search's result as it was.
TEST(RefinedPolish, LowersTheFunctionalOfAPointFarOffAndKeepsTheSearchsResultWhenTheFitFails) {
  const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, 15, 0.03);
  auto buffers = std::make_unique<EvaluationBuffers>();
  const double variances[3] = {40.0, 2.5, 0.01};
  const parameter_set off = {0.13, 0.3198 * 0.7, 0.8 * 1.25, 0.1 * 0.65};
  // The polisher keeps a reference to its context: the context outlives it.
  const MeasurementContext context = fixture->context();
  RefinedPolisher polisher(context, example_exact_parameters, LeastSquaresOptions{}, *buffers, nullptr);
  parameter_set best = off;
  double best_functional = evaluate_parameter_set(fixture->context(), off, variances, *buffers);
  const double searched = best_functional;
  polisher.polish(3, variances, best, best_functional);
  EXPECT_LT(best_functional, 0.5 * searched);
  EXPECT_EQ(polisher.last_search_functional(), searched);
  EXPECT_GT(polisher.fit_iterations()[3], 0);
  EXPECT_EQ(best_functional, evaluate_parameter_set(fixture->context(), best, variances, *buffers));
  const LeastSquaresFit direct =
      fit_least_squares(fixture->context(), variances, example_exact_parameters, off, {}, *buffers);
  EXPECT_EQ(best, direct.estimate);

  state_vector nan_state = example_initial_state;
  nan_state[0] = std::nan("");
  const MeasurementContext broken{&nan_state, &fixture->measured, fixture->plan};
  RefinedPolisher failing(broken, example_exact_parameters, LeastSquaresOptions{}, *buffers, nullptr);
  parameter_set kept = off;
  double kept_functional = 123.0;
  failing.polish(0, variances, kept, kept_functional);
  EXPECT_EQ(kept, off);
  EXPECT_EQ(kept_functional, 123.0);
}

// One whole refined run on noisy data: the polish strictly lowers the last
// search's functional, and the search gap says by how much.
TEST(RefinedEstimator, EndsStrictlyBelowTheGeneticFunctionalAndReportsAPositiveSearchGap) {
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
  EXPECT_LT(refined.functional, genetic.functional);
  EXPECT_GT(refined.search_gap, 0.0);
  EXPECT_TRUE(std::isnan(genetic.search_gap));
}

TEST(MultistartEstimator, IsReproducibleFromItsSeed) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "reproducibility is the normal pass's to check; two whole runs are slow under the sanitizers";
#endif
  const ExperimentInputs inputs = example_inputs(4);
  const ExperimentResult a = run(inputs, Estimator::multistart, 7, 5);
  const ExperimentResult b = run(inputs, Estimator::multistart, 7, 5);
  EXPECT_EQ(a.estimate, b.estimate);
  EXPECT_EQ(a.functional, b.functional);
  EXPECT_EQ(a.variance_estimates, b.variance_estimates);
  EXPECT_EQ(a.ols_iteration, ols_iteration_limit);
  EXPECT_TRUE(std::isnan(a.search_gap));
}

// Every integration from a NaN start is NaN: no fit can succeed. (A refined
// run fails in its genetic search before any fit; its polish's failure has
// its own test above.)
TEST(MultistartEstimator, FailsCleanlyWithTheFitsReasonWhenNoFitIsUsable) {
  ExperimentInputs inputs = example_inputs(15);
  inputs.initial_state[0] = std::nan("");
  const ExperimentResult r = run(inputs, Estimator::multistart, 11, 3);
  EXPECT_TRUE(r.failed());
  EXPECT_NE(r.failure_reason.find("no start gave a usable fit"), std::string::npos) << r.failure_reason;
}

// Records what the first fit of each search reports first: the functional
// at its start.
struct FirstReports final : SearchObserver {
  int search = -1;
  std::vector<double> at_start;       // per search: the first report
  std::vector<double> last_reported;  // per search: the best functional at its end
  void search_started(int index, const double*) override { search = index; }
  void fit_iteration(int, int iteration, double best, int) override {
    if (iteration == 0) at_start.push_back(best);
    if (static_cast<int>(last_reported.size()) <= search) last_reported.resize(static_cast<size_t>(search) + 1);
    last_reported[static_cast<size_t>(search)] = best;
  }
};

TEST(MultistartEstimator, DifferentSeedsDrawDifferentStarts) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "twenty reweighting iterations take twenty seconds under the sanitizers; which starts a seed draws "
                  "is the normal pass's to check, and the multistart path runs there in the model experiment";
#endif
  const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, 4, 0.03);
  auto buffers = std::make_unique<EvaluationBuffers>();
  std::array<double, 2> first_start{};
  for (const int seed : {7, 8}) {
    UniformRandom random;
    random.set_random_seed(seed);
    FirstReports reports;
    // Only the first start's functional is compared: one solver iteration
    // per fit keeps the ten reweighting iterations cheap.
    LeastSquaresOptions one_iteration;
    one_iteration.max_iterations = 1;
    run_multistart_iterations(fixture->context(), example_exact_parameters, 1, one_iteration, random, *buffers,
                              &reports);
    ASSERT_FALSE(reports.at_start.empty());
    first_start[seed == 8] = reports.at_start[0];
  }
  EXPECT_NE(first_start[0], first_start[1]);
}

// K starts drawn as the estimator draws them (start by start, gene by gene
// from the seed), each fitted tightly under unit weights: the first
// reweighting iteration ends at the best of them.
TEST(MultistartEstimator, FirstIterationEndsAtTheBestOfItsStartsFittedTightly) {
#ifdef ESTIMATOR_SANITIZE_BUILD
  GTEST_SKIP() << "a dozen tight fits are slow under the sanitizers";
#endif
  const auto fixture = std::make_unique<MeasuredFixture>(example_initial_state, example_exact_parameters, 4, 0.03);
  auto buffers = std::make_unique<EvaluationBuffers>();
  const int starts = 6;
  const double unit[3] = {1.0, 1.0, 1.0};
  for (const int seed : {3, 11}) {
    SCOPED_TRACE(seed);
    UniformRandom draws;
    draws.set_random_seed(seed);
    double best = INFINITY;
    std::vector<double> functionals;
    for (int s = 0; s < starts; ++s) {
      parameter_set start{};
      for (int j = 0; j < parameter_count; ++j) start[j] = draw_gene(example_exact_parameters[j], draws);
      const LeastSquaresFit fit = fit_least_squares(fixture->context(), unit, example_exact_parameters, start, {}, *buffers);
      if (fit.usable) functionals.push_back(fit.functional);
      if (fit.usable && fit.functional < best) best = fit.functional;
    }
    ASSERT_TRUE(std::isfinite(best));
    UniformRandom random;
    random.set_random_seed(seed);
    FirstReports reports;
    run_multistart_iterations(fixture->context(), example_exact_parameters, starts, {}, random, *buffers, &reports);
    ASSERT_FALSE(reports.last_reported.empty());
    EXPECT_NEAR(reports.last_reported[0], best, 1e-9 * best);
    for (const double f : functionals) EXPECT_LE(reports.last_reported[0], f * (1.0 + 1e-9));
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
