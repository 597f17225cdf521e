// The fast paths against the scalar reference, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "estimation/packed_evaluation.h"
#include "estimation/parallel_evaluator.h"
#include "estimation/scalar_evaluator.h"
#include "model/batch_integration.h"
#include "random/uniform_random.h"
#include "test_support.h"

using namespace estimator;

namespace {

using test_support::MeasuredFixture;
using test_support::same_bits;
using test_support::supported_targets;

// Ten individuals drawn from the search range, as the search draws them.
std::vector<parameter_set> random_individuals(int32_t seed, int count) {
  // The generator is local and reseeded on each call, so equal seeds and counts give equal
  // individuals, and tests can share a set by repeating the seed. Draws are consumed gene by gene
  // within one individual before the next one starts.
  UniformRandom random;
  random.set_random_seed(seed);
  std::vector<parameter_set> individuals(count);
  for (auto& individual : individuals) {
    for (int g = 0; g < parameter_count; ++g) {
      const double x = test_support::example_exact_parameters[g];
      // Scales the exact value by the draw plus one half: a draw of 0.25 gives 0.75 * x.
      individual[g] = random.uniform_random() * x + 0.5 * x;
    }
  }
  return individuals;
}


// Runs the scalar integrator once per individual, then compares each supported target with those
// stored trajectories at every lane count. Only the grid points named by the sampling plan are
// compared, because the batch kernel returns samples and not whole trajectories.
TEST(BatchIntegration, EveryTargetMatchesTheScalarTrajectoryBitForBitForOneToEightLanes) {
  for (const auto& initial : {test_support::example_initial_state, test_support::diverging_initial_state}) {
    const MeasuredFixture fixture(initial, test_support::example_exact_parameters, 15);
    const auto individuals = random_individuals(4242, batch_lane_count);
    EvaluationBuffers reference;
    std::vector<Trajectory> expected(batch_lane_count);
    for (int lane = 0; lane < batch_lane_count; ++lane) {
      integrate_parameter_set(fixture.context(), individuals[lane], reference);
      for (int r = 0; r < state_size; ++r) {
        // The reference buffers are reused for the next individual, so each row must be copied out
        // before the next integration overwrites it.
        std::memcpy(expected[lane].row(r), reference.model_trajectory.row(r), sizeof(double) * grid_point_count);
      }
    }
    for (const SimdTarget target : supported_targets()) {
      for (int lanes = 1; lanes <= batch_lane_count; ++lanes) {
        LaneParameters parameters;
        for (int lane = 0; lane < batch_lane_count; ++lane) {
          // Lanes past the requested count repeat individual 0, so the kernel never reads unset
          // parameters. With lanes = 3, lanes 0 to 2 hold their own individuals and the rest hold
          // copies that are not checked.
          for (int g = 0; g < parameter_count; ++g) parameters.gene[g][lane] = individuals[lane < lanes ? lane : 0][g];
        }
        LaneSamples samples[SamplingPlan::max_points];
        batch_integrator_for(target)(initial.data(), parameters, fixture.plan.indices.data(), fixture.plan.count, samples);
        for (int lane = 0; lane < lanes; ++lane) {
          for (int s = 0; s < fixture.plan.count; ++s) {
            const int i = fixture.plan.indices[s];
            // A sample holds four components, in this order of trajectory rows: samples[s][1] is
            // compared with row 2, and samples[s][3] with row 5.
            const int rows[4] = {0, 2, 4, 5};
            for (int c = 0; c < 4; ++c) {
              // Bits are compared because the diverging start can produce NaN, which is unequal to
              // itself under ==, while == would also accept 0.0 for -0.0.
              ASSERT_TRUE(same_bits(samples[s][c][lane], expected[lane].row(rows[c])[i]))
                  << simd_target_name(target) << ", " << lanes << " lanes, lane " << lane << ", index " << i
                  << ", row " << rows[c];
            }
          }
        }
      }
    }
  }
}

TEST(BatchIntegration, DivergingStartOverflowsForSomeIndividuals) {
  // Guards the test above: it must include integrations that overflow.
  const MeasuredFixture fixture(test_support::diverging_initial_state, test_support::example_exact_parameters, 15);
  // Same seed and count as in the bit-for-bit test, so these are the very individuals it
  // integrates. Change both together.
  const auto individuals = random_individuals(4242, batch_lane_count);
  EvaluationBuffers buffers;
  const double unit[3] = {1, 1, 1};
  int non_finite = 0;
  for (const auto& individual : individuals) {
    non_finite += std::isfinite(evaluate_parameter_set(fixture.context(), individual, unit, buffers)) ? 0 : 1;
  }
  // The two bounds together demand a mixture: at least one individual ends non-finite and at least
  // one stays finite within the same batch.
  EXPECT_GT(non_finite, 0);
  EXPECT_LT(non_finite, batch_lane_count);
}

TEST(ParallelEvaluator, MatchesTheScalarEvaluatorForEveryTargetThreadCountAndBatchSize) {
  const double variances[3] = {0.7, 1.3, 2.9};
  for (const auto& initial : {test_support::example_initial_state, test_support::diverging_initial_state}) {
    for (const int measurement_count : {15, 4}) {
      const MeasuredFixture fixture(initial, test_support::example_exact_parameters, measurement_count);
      const auto individuals = random_individuals(777, population_size);
      EvaluationBuffers buffers;
      ScalarEvaluator scalar(fixture.context(), buffers);
      double expected[population_size];
      // One full-population scalar run serves as the reference for every smaller batch, so an
      // individual's score must not depend on how many others are evaluated with it.
      scalar.evaluate_batch(individuals.data(), population_size, variances, expected);
      for (const SimdTarget target : supported_targets()) {
        for (const int threads : {1, 2, 3}) {
          // The evaluator is kept across all batch sizes, so state left over from one batch would
          // show up as a mismatch in the next.
          ParallelEvaluator fast(fixture.context(), threads, target);
          for (int count = 1; count <= population_size; ++count) {
            double functional[population_size];
            fast.evaluate_batch(individuals.data(), count, variances, functional);
            for (int i = 0; i < count; ++i) {
              ASSERT_TRUE(same_bits(functional[i], expected[i]))
                  << simd_target_name(target) << ", " << threads << " threads, batch of " << count
                  << ", individual " << i << ": " << functional[i] << " vs " << expected[i];
            }
          }
        }
      }
    }
  }
}

TEST(BatchEvaluators, RefuseABatchLargerThanAPopulationOrNegative) {
  const MeasuredFixture fixture(test_support::example_initial_state, test_support::example_exact_parameters, 15);
  // Twice the population, so that a count of population_size + 1 still lies inside both arrays and
  // the refusal is what gets tested, not an out-of-bounds access.
  std::vector<parameter_set> individuals = random_individuals(9, 2 * population_size);
  const double variances[3] = {1, 1, 1};
  std::vector<double> functional(individuals.size(), -1.0);
  EvaluationBuffers buffers;
  ScalarEvaluator scalar(fixture.context(), buffers);
  ParallelEvaluator one_thread(fixture.context(), 1);
  PackedEvaluationGroup group(1);
  // Declared after the group, so it is destroyed before the group it joined.
  const std::unique_ptr<BatchEvaluator> packed = group.join(fixture.context());
  // All three evaluators are driven through the shared base interface, which holds them to the
  // same refusal rule.
  for (BatchEvaluator* evaluator : {static_cast<BatchEvaluator*>(&scalar), static_cast<BatchEvaluator*>(&one_thread),
                                    packed.get()}) {
    for (const int count : {population_size + 1, 17, -1}) {
      EXPECT_THROW(evaluator->evaluate_batch(individuals.data(), count, variances, functional.data()),
                   std::invalid_argument)
          << count;
    }
    for (const double f : functional) EXPECT_EQ(f, -1.0);  // nothing written past the refusal
  }
}

TEST(ParallelEvaluator, ScoresZeroForEveryIndividualWithAnEmptyPlan) {
  const MeasuredFixture fixture(test_support::example_initial_state, test_support::example_exact_parameters, 7);
  ParallelEvaluator fast(fixture.context(), 2);
  const auto individuals = random_individuals(5, population_size);
  const double variances[3] = {1, 1, 1};
  // Left uninitialised on purpose of the check below: the zeros have to be written by the
  // evaluator, since there are no samples to add up.
  double functional[population_size];
  fast.evaluate_batch(individuals.data(), population_size, variances, functional);
  for (const double f : functional) EXPECT_EQ(f, 0.0);
}

}  // namespace
