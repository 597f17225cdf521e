/*
 * Checks the path from a measurement count to a score: the count selects a sampling plan, the plan
 * says which grid points receive noise, and the weighted functional sums squared residuals at
 * those same points. Values are compared with exact equality, so the grouping and order of
 * floating-point operations belong to what is tested. The noise tests share a fixture with
 * constant rows, which makes a stray write visible. The scoring tests share evaluation buffers
 * that each score overwrites, so a trajectory must be read before the next call.
 */
#include <gtest/gtest.h>

#include <vector>

#include "estimation/scalar_evaluator.h"
#include "measurements/sampling_plan.h"
#include "measurements/synthetic_measurements.h"
#include "measurements/weighted_functional.h"
#include "test_support.h"

using namespace estimator;

namespace {

// Copies the plan into a vector so that a whole plan can be compared at once; an empty plan
// becomes an empty vector.
std::vector<int> plan_indices(int measurement_count) {
  const SamplingPlan plan = sampling_plan(measurement_count);
  return {plan.begin(), plan.end()};
}

TEST(SamplingPlan, EachCountHasItsStepAndEndsExactlyAt9998) {
  // The step is 9996 / (count - 1): 714 for 15 points, 1428 for 8 and 3332 for 4, so 2 + 14 * 714
  // = 9998.
  EXPECT_EQ(plan_indices(15), (std::vector<int>{2, 716, 1430, 2144, 2858, 3572, 4286, 5000, 5714, 6428,
                                                7142, 7856, 8570, 9284, 9998}));
  EXPECT_EQ(plan_indices(8), (std::vector<int>{2, 1430, 2858, 4286, 5714, 7142, 8570, 9998}));
  EXPECT_EQ(plan_indices(4), (std::vector<int>{2, 3334, 6666, 9998}));
  // An unsupported count, zero and negative ones included, gives an empty plan and no error.
  for (const int other : {0, 7, 10, 16, -4}) EXPECT_TRUE(sampling_plan(other).empty()) << other;
}

TEST(NoiseFileName, OnlyTheThreeLevelsSelectAFile) {
  EXPECT_STREQ(noise_file_name(5), "Noise_5.txt");
  EXPECT_STREQ(noise_file_name(10), "Noise_10.txt");
  EXPECT_STREQ(noise_file_name(15), "Noise_15.txt");
  // An unknown level is reported by a null pointer, which a caller has to test before using the
  // name.
  EXPECT_EQ(noise_file_name(20), nullptr);
}

// Row r holds 4 + r everywhere and every noise entry is 0.25. These values and their products are
// exact in binary, so the expected results need no tolerance.
class NoiseApplication : public ::testing::Test {
 protected:
  NoiseApplication() : table(grid_point_count, noise_row{0.25, 0.25, 0.25, 0.25}) {
    for (int r = 0; r < state_size; ++r) {
      for (int i = 0; i < grid_point_count; ++i) trajectory.row(r)[i] = 4.0 + r;
    }
  }
  // Scans the full grid, not just the plan, so a write at a wrong index or row is counted too. A
  // perturbation that leaves a value equal is not counted.
  int changed_values() const {
    int changed = 0;
    for (int r = 0; r < state_size; ++r) {
      for (int i = 0; i < grid_point_count; ++i) changed += trajectory.row(r)[i] != 4.0 + r ? 1 : 0;
    }
    return changed;
  }
  Trajectory trajectory;
  noise_table table;
};

TEST_F(NoiseApplication, PerturbsRows0245AtThePlanIndicesOnly) {
  apply_measurement_noise(trajectory.rows(), table, sampling_plan(4));
  // Four observed rows times four plan points.
  EXPECT_EQ(changed_values(), 16);
  for (const int i : {2, 3334, 6666, 9998}) {
    EXPECT_EQ(trajectory.row(0)[i], 5.0);  // 4 * 0.25 + 4
    EXPECT_EQ(trajectory.row(1)[i], 5.0);  // unobserved: unchanged
    // Row 5 starts at 9, and 9 * 0.25 + 9 = 11.25.
    EXPECT_EQ(trajectory.row(5)[i], 11.25);
  }
}

TEST_F(NoiseApplication, FifteenPointsPerturbSixtyValues) {
  apply_measurement_noise(trajectory.rows(), table, sampling_plan(15));
  EXPECT_EQ(changed_values(), 60);
}

TEST_F(NoiseApplication, AnEmptyPlanPerturbsNothing) {
  apply_measurement_noise(trajectory.rows(), table, sampling_plan(10));
  EXPECT_EQ(changed_values(), 0);
}

TEST_F(NoiseApplication, EntryZeroKeepsTheValueAndMinusOneMakesItExactlyZero) {
  // The table is indexed by grid point, and its columns follow the observed rows: column 1 belongs
  // to row 2 and column 3 to row 5. There 6 * -1 + 6 and 9 * -1 + 9 are exactly zero.
  table[2] = {0.0, -1.0, 0.0, -1.0};
  apply_measurement_noise(trajectory.rows(), table, sampling_plan(4));
  EXPECT_EQ(trajectory.row(0)[2], 4.0);
  EXPECT_EQ(trajectory.row(2)[2], 0.0);
  EXPECT_EQ(trajectory.row(5)[2], 0.0);
}

TEST(NoiseArithmetic, UsesTheProductPlusValueNotValueTimesOnePlusNoise) {
  // 4.959 * -0.02 + 4.959 and 4.959 * (1 - 0.02) differ in the last bit.
  const double y = 4.959, n = -0.02;
  Trajectory trajectory;
  trajectory.row(0)[2] = y;
  noise_table table(grid_point_count, noise_row{n, 0, 0, 0});
  apply_measurement_noise(trajectory.rows(), table, sampling_plan(4));
  // Guards the test itself: if both forms gave the same double here, the next check could not tell
  // them apart.
  ASSERT_NE(y * n + y, y * (1 + n));
  EXPECT_EQ(trajectory.row(0)[2], y * n + y);
}

TEST(Residuals, ObservableZeroSeesOnlyTheSumOfY0AndY2) {
  // Both sums are 4, so the residual is zero although each component is off by one.
  const ObservedComponents model{2.0, 2.0, 0, 0}, measured{1.0, 3.0, 0, 0};
  EXPECT_EQ(functional_residual(0, model, measured), 0.0);
  EXPECT_EQ(variance_residual(0, model, measured), 0.0);
}

TEST(Residuals, TheTwoOrdersOfObservableZeroRoundDifferently) {
  // (m0 + m2) - (d0 + d2) against ((m0 + m2) - d0) - d2.
  const ObservedComponents model{0.3, 0.0, 0, 0}, measured{0.1, 0.2, 0, 0};
  // 0.1 + 0.2 rounds to just above 0.3, leaving about -5.6e-17, while 0.3 - 0.1 rounds to just
  // below 0.2, leaving about -2.8e-17.
  EXPECT_EQ(functional_residual(0, model, measured), 0.3 - (0.1 + 0.2));
  EXPECT_EQ(variance_residual(0, model, measured), (0.3 - 0.1) - 0.2);
  EXPECT_NE(functional_residual(0, model, measured), variance_residual(0, model, measured));
}

class WeightedFunctional : public ::testing::Test {
 protected:
  WeightedFunctional() : fixture(test_support::example_initial_state, test_support::example_exact_parameters, 4) {}
  // Replaces the plan in a local copy of the context, so one fixture serves several counts and
  // keeps its own plan.
  double score(const parameter_set& genes, const double* variances, int measurement_count) {
    MeasurementContext context = fixture.context();
    context.plan = sampling_plan(measurement_count);
    return evaluate_parameter_set(context, genes, variances, buffers);
  }
  test_support::MeasuredFixture fixture;
  EvaluationBuffers buffers;
};

TEST_F(WeightedFunctional, ExactParametersScoreZeroWithoutNoise) {
  const test_support::MeasuredFixture noiseless(test_support::example_initial_state,
                                                test_support::example_exact_parameters, 15, 0.0);
  const double unit[3] = {1, 1, 1};
  // An exact zero requires the evaluation to reproduce the bits of the noise-free measurements,
  // not merely come close.
  EXPECT_EQ(evaluate_parameter_set(noiseless.context(), test_support::example_exact_parameters, unit, buffers), 0.0);
}

TEST_F(WeightedFunctional, CountsWithoutAPlanScoreZeroForAnyParameters) {
  const double unit[3] = {1, 1, 1};
  EXPECT_EQ(score({0.13, 0.2, 1.1, 0.07}, unit, 7), 0.0);
}

TEST_F(WeightedFunctional, SumsWeightedSquaredResidualsOverThePlanInOrder) {
  const parameter_set genes = {0.12, 0.3, 0.7, 0.11};
  const double variances[3] = {2.0, 0.5, 4.0};
  const double value = score(genes, variances, 4);
  // Refers to the trajectory left by the call above; the second score below overwrites it, so the
  // expected sum is built first.
  const Trajectory& m = buffers.model_trajectory;
  double expected = 0.0;
  for (const int i : {2, 3334, 6666, 9998}) {
    const double r0 = (m.row(0)[i] + m.row(2)[i]) - (fixture.measured.row(0)[i] + fixture.measured.row(2)[i]);
    const double r1 = m.row(4)[i] - fixture.measured.row(4)[i];
    const double r2 = m.row(5)[i] - fixture.measured.row(5)[i];
    // Each term is (1 / variance * r) * r, added in observable order within each point. Regrouping
    // could change the last bit and break the equality below.
    expected = expected + ((1.0 / 2.0) * r0) * r0;
    expected = expected + ((1.0 / 0.5) * r1) * r1;
    expected = expected + ((1.0 / 4.0) * r2) * r2;
  }
  EXPECT_EQ(value, expected);
  EXPECT_EQ(score(genes, variances, 4), value) << "the same genes score the same twice";
}

TEST_F(WeightedFunctional, IgnoresMeasurementsOutsideTheObservedSampledValues) {
  const parameter_set genes = {0.12, 0.3, 0.7, 0.11};
  const double unit[3] = {1, 1, 1};
  const double before = score(genes, unit, 4);
  fixture.measured.row(1)[2] += 5.0;     // y1 is not observed
  fixture.measured.row(3)[3334] += 5.0;  // nor y3
  fixture.measured.row(0)[3] += 5.0;     // index 3 is not sampled
  EXPECT_EQ(score(genes, unit, 4), before);
  // The counter-check: row 5 is observed and 6666 is in the plan, so this change must reach the
  // score.
  fixture.measured.row(5)[6666] += 5.0;
  EXPECT_NE(score(genes, unit, 4), before);
}

}  // namespace
