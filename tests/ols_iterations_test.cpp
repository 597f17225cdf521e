/*
 * Checks how an estimate is scored against the exact parameters, how the three variance estimates
 * are updated from the residuals, and how repeated searches pass those variances on. The functions
 * under test integrate a parameter set into an EvaluationBuffers, and the tests read the
 * trajectory back from it afterwards to build their expected values. Many comparisons are exact,
 * so the expected sums are accumulated term by term in a set order. The last test puts a recording
 * evaluator between the search and the real one to see which variances each search works with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "estimation/ols_iterations.h"
#include "estimation/scalar_evaluator.h"
#include "test_support.h"

using namespace estimator;

namespace {

using test_support::MeasuredFixture;

// The exact set comes first. Only the last value differs, so its own error is |4 - 5| / 4 = 0.25,
// and the common error is the norm of the difference over the norm of the exact set: 1 / sqrt(1 +
// 4 + 4 + 16) = 0.2.
TEST(ErrorMeasures, KnownEstimateGivesQuarterAndFifth) {
  const ErrorMeasures e = relative_error_measures({1.0, 2.0, 2.0, 4.0}, {1.0, 2.0, 2.0, 5.0});
  EXPECT_EQ(e.relative_errors, (std::array<double, 4>{0.0, 0.0, 0.0, 0.25}));
  EXPECT_EQ(e.common_relative_error, 0.2);
}

TEST(ErrorMeasures, ExactEstimateGivesZeroAndANegativeExactValueANonPositiveError) {
  const ErrorMeasures exact = relative_error_measures({0.1, 0.3198, 0.8, 0.1}, {0.1, 0.3198, 0.8, 0.1});
  for (const double r : exact.relative_errors) EXPECT_EQ(r, 0.0);
  EXPECT_EQ(exact.common_relative_error, 0.0);
  // |-2 - (-1)| / -2 = -0.5.
  const ErrorMeasures negative = relative_error_measures({-2.0, 1, 1, 1}, {-1.0, 1, 1, 1});
  EXPECT_EQ(negative.relative_errors[0], -0.5) << "the divisor keeps its sign";
}

// Parameters whose squares leave the double range still get the ratio of
// the norms; ordinary ones keep the plain sums' bits.
TEST(ErrorMeasures, TheCommonErrorIsFiniteForTinyAndHugeParametersAndPlainForOrdinaryOnes) {
  // The squares are about 1e-600, 1e-320, 1e320 and 1e600: the first vanishes, the second keeps
  // only a few digits and the last two overflow. The ratio of the norms is 1/5 at every scale.
  for (const double scale : {1e-300, 1e-160, 1e160, 1e300}) {
    parameter_set exact = {1.0, 2.0, 2.0, 4.0}, estimate = {1.0, 2.0, 2.0, 5.0};
    for (int j = 0; j < parameter_count; ++j) {
      exact[j] *= scale;
      estimate[j] *= scale;
    }
    EXPECT_NEAR(relative_error_measures(exact, estimate).common_relative_error, 0.2, 1e-15) << scale;
    EXPECT_EQ(relative_error_measures(exact, exact).common_relative_error, 0.0) << scale;
  }
  std::mt19937_64 engine(12345);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  for (int trial = 0; trial < 1000; ++trial) {
    parameter_set exact, estimate;
    for (int j = 0; j < parameter_count; ++j) {
      exact[j] = 1e-3 + unit(engine);
      // The estimate lies between half and one and a half times the exact value, which is at least
      // 1e-3, so no square leaves the normal range.
      estimate[j] = exact[j] * (0.5 + unit(engine));
    }
    double s = 0.0, e = 0.0;
    for (int j = 0; j < parameter_count; ++j) s = s + (exact[j] - estimate[j]) * (exact[j] - estimate[j]);
    for (int j = 0; j < parameter_count; ++j) e = e + exact[j] * exact[j];
    // The two roots are taken separately and then divided; sqrt(s / e) could differ in the last
    // bit and fail this exact comparison.
    EXPECT_EQ(relative_error_measures(exact, estimate).common_relative_error, std::sqrt(s) / std::sqrt(e));
  }
}

TEST(ErrorMeasures, ComputeLoadsTheEstimateAndIntegratesItsTrajectory) {
  const MeasuredFixture fixture(test_support::example_initial_state, test_support::example_exact_parameters, 4);
  EvaluationBuffers buffers;
  const parameter_set estimate = {0.11, 0.3, 0.85, 0.09};
  const ErrorMeasures e = compute_error_measures(fixture.context(), test_support::example_exact_parameters, estimate, buffers);
  EXPECT_EQ(buffers.trial_parameters, estimate);
  EvaluationBuffers reference;
  integrate_parameter_set(fixture.context(), estimate, reference);
  // The last grid point depends on all the steps before it, so equality there shows that the whole
  // integration used the estimate.
  EXPECT_EQ(buffers.model_trajectory.row(5)[step_count], reference.model_trajectory.row(5)[step_count]);
  EXPECT_EQ(e.relative_errors[0], std::fabs(0.1 - 0.11) / 0.1);
}

// Measurements that differ from the model of `genes` by exactly `offset` in
// y4 at every sampling index (and nowhere else).
struct OffsetFixture {
  OffsetFixture(int measurement_count, double offset) : fixture(test_support::example_initial_state, genes, measurement_count, 0.0) {
    for (const int i : fixture.plan) fixture.measured.row(4)[i] += offset;
  }
  // Must stay declared before fixture: members are initialised in declaration order, and the
  // constructor of fixture is given genes.
  parameter_set genes = {0.12, 0.3, 0.7, 0.11};
  MeasuredFixture fixture;
};

TEST(VarianceUpdate, DividesByElevenWhateverThePointCount) {
  for (const int count : {15, 8, 4}) {
    OffsetFixture offset(count, 0.5);
    EvaluationBuffers buffers;
    double variances[3] = {1.0, 1.0, 1.0};
    update_variance_estimates(offset.fixture.context(), offset.genes, buffers, variances);
    double expected = 0.0;
    for (const int i : offset.fixture.plan) {
      const double r = buffers.model_trajectory.row(4)[i] - offset.fixture.measured.row(4)[i];
      // The factor is applied to each term inside the sum, as the exact comparison below needs;
      // multiplying the finished sum could round differently.
      expected = expected + variance_factor * (r * r);
    }
    EXPECT_EQ(variances[1], expected) << count << " points";
    // Each point adds 0.5 squared, so 15 points give 3.75 / 11, about 0.341, and 4 points give 1 /
    // 11, about 0.091. The divisor does not follow the count.
    EXPECT_NEAR(variances[1], count * 0.25 / 11.0, 1e-15);
    // y5 fits exactly: a zero estimate keeps the previous one.
    EXPECT_EQ(variances[2], 1.0);
    // y0 + y2 fits too, but its variance residual subtracts the measured
    // terms one at a time, which leaves rounding residue: tiny, not zero.
    EXPECT_GT(variances[0], 0.0);
    EXPECT_LT(variances[0], 1e-20);
  }
}

// A count of 7 has no sampling plan, so there are no residuals to add up. Here the zeros do
// replace the previous values of 1, unlike the zero of an exact fit under a plan.
TEST(VarianceUpdate, WithoutAPlanEveryEstimateBecomesZero) {
  OffsetFixture offset(7, 0.5);
  EvaluationBuffers buffers;
  double variances[3] = {1.0, 1.0, 1.0};
  update_variance_estimates(offset.fixture.context(), offset.genes, buffers, variances);
  EXPECT_EQ(variances[0], 0.0);
  EXPECT_EQ(variances[1], 0.0);
  EXPECT_EQ(variances[2], 0.0);
}

TEST(VarianceUpdate, AnEstimateThatIsNotFiniteKeepsThePreviousValue) {
  const MeasuredFixture fixture(test_support::diverging_initial_state, test_support::example_exact_parameters, 15);
  EvaluationBuffers buffers;
  // A parameter set whose integration overflows from this start.
  const parameter_set diverging = {0.149, 0.47, 1.19, 0.149};
  integrate_parameter_set(fixture.context(), diverging, buffers);
  // Guards the premise: if the integration stayed finite, the kept value below would say nothing
  // about overflow.
  ASSERT_FALSE(std::isfinite(buffers.model_trajectory.row(5)[9998]));
  double variances[3] = {0.3, 0.4, 0.5};
  update_variance_estimates(fixture.context(), diverging, buffers, variances);
  // The third variance belongs to y5, the row that was just shown to overflow.
  EXPECT_EQ(variances[2], 0.5);
}

// Records the variance estimates of every batch.
class RecordingEvaluator final : public BatchEvaluator {
 public:
  // Keeps only a reference, so the inner evaluator must outlive the recorder.
  explicit RecordingEvaluator(BatchEvaluator& inner) : inner_(inner) {}
  void evaluate_batch(const parameter_set* p, int count, const double* variances, double* functional) override {
    // The three values are copied before the call is passed on, because the caller may change its
    // array between batches.
    seen.push_back({variances[0], variances[1], variances[2]});
    inner_.evaluate_batch(p, count, variances, functional);
  }
  std::vector<std::array<double, 3>> seen;

 private:
  BatchEvaluator& inner_;
};

TEST(OlsIterations, WithoutAPlanTenSearchesEndAtOnceAndTheEstimatesStayZero) {
  const MeasuredFixture fixture(test_support::example_initial_state, test_support::example_exact_parameters, 7);
  EvaluationBuffers buffers;
  ScalarEvaluator scalar(fixture.context(), buffers);
  // Wraps the scalar evaluator, which shares its buffers with run_ols_iterations below.
  RecordingEvaluator recording(scalar);
  UniformRandom random;
  random.set_random_seed(11);
  GeneticSearchState search;
  const OlsResult result = run_ols_iterations(fixture.context(), test_support::example_exact_parameters, recording, random, search, buffers);
  EXPECT_EQ(result.ols_iteration, ols_iteration_limit);
  ASSERT_EQ(recording.seen.size(), 10u) << "one initial batch per search, no generation";
  EXPECT_EQ(recording.seen[0], (std::array<double, 3>{1.0, 1.0, 1.0}));
  // The first search runs with the initial ones; the update after it finds no sampling points and
  // sets all three to zero, and every later search receives those zeros.
  for (size_t s = 1; s < recording.seen.size(); ++s) EXPECT_EQ(recording.seen[s], (std::array<double, 3>{0.0, 0.0, 0.0}));
  EXPECT_EQ(result.variance_estimates, (std::array<double, 3>{0.0, 0.0, 0.0}));
}

}  // namespace
