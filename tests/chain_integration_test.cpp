// The multi-chain kernel against the scalar trajectory, bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "model/batch_integration.h"
#include "model/integrate_trajectory.h"
#include "test_support.h"

using namespace estimator;

namespace {

using test_support::same_bits;
using test_support::supported_targets;

// y5 starts at zero, below the range where the shortened midpoint
// transitions are proven exact: the kernel must take the reference order
// for that chain.
const state_vector guarded_initial_state = {500, 1.5, 5, 0.02, 30, 0.0};
// A lane whose y5 is a negative subnormal at the start.
const state_vector subnormal_initial_state = {400, 1.0, 4, 0.03, 20, -4.9e-324};

struct ChainCase {
  state_vector initial;
  std::vector<int> indices;
  bool guarded;  // a lane enters the guarded range
};

// Chains of one call differ in start, sample list (with index 0, a lone
// index 0, the longest last index) and parameters.
const std::vector<ChainCase> chain_cases = {
    {test_support::example_initial_state, {2, 716, 1430, 9998}, false},
    {test_support::diverging_initial_state, {0, 1, 3333, 6664}, true},  // overflowing lanes turn negative
    {guarded_initial_state, {5, 10000}, true},
    {subnormal_initial_state, {0}, false},  // nothing to integrate
    {test_support::example_initial_state, {0, 0, 7, 9999}, false},
    {subnormal_initial_state, {1, 2, 3, 50}, true},
};

parameter_set lane_parameters(int chain, int lane) {
  parameter_set p;
  for (int g = 0; g < parameter_count; ++g) {
    p[g] = test_support::example_exact_parameters[g] * (0.55 + 0.11 * lane + 0.05 * chain + 0.01 * g);
  }
  return p;
}


TEST(ChainIntegration, EveryLaneOfEveryChainCountMatchesTheScalarTrajectoryBitForBit) {
  const int case_count = static_cast<int>(chain_cases.size());
  // expected[c][lane]: the scalar trajectory of chain case c, lane `lane`.
  std::vector<std::vector<std::unique_ptr<Trajectory>>> expected(case_count);
  Rk4Workspace workspace;
  for (int c = 0; c < case_count; ++c) {
    for (int lane = 0; lane < batch_lane_count; ++lane) {
      expected[c].push_back(std::make_unique<Trajectory>());
      integrate_over_run_grid(chain_cases[c].initial, lane_parameters(c, lane), workspace, *expected[c].back());
    }
  }
  for (const SimdTarget target : supported_targets()) {
    for (int chain_count = 1; chain_count <= max_chain_count; ++chain_count) {
      // Slide a window of chain_count cases over the table.
      for (int first = 0; first + chain_count <= case_count; ++first) {
        std::vector<LaneParameters> parameters(chain_count);
        std::vector<std::unique_ptr<LaneSamples[]>> samples(chain_count);
        std::vector<LaneChain> chains(chain_count);
        for (int k = 0; k < chain_count; ++k) {
          const ChainCase& chain_case = chain_cases[first + k];
          for (int lane = 0; lane < batch_lane_count; ++lane) {
            const parameter_set p = lane_parameters(first + k, lane);
            for (int g = 0; g < parameter_count; ++g) parameters[k].gene[g][lane] = p[g];
          }
          samples[k] = std::make_unique<LaneSamples[]>(chain_case.indices.size());
          chains[k] = {chain_case.initial.data(), &parameters[k], chain_case.indices.data(),
                       static_cast<int>(chain_case.indices.size()), samples[k].get()};
        }
        int expected_repeats = 0;
        for (int k = 0; k < chain_count; ++k) expected_repeats += chain_cases[first + k].guarded ? 1 : 0;
        EXPECT_EQ(chain_integrator_for(target)(chains.data(), chain_count), expected_repeats)
            << simd_target_name(target) << ", " << chain_count << " chains from case " << first;
        for (int k = 0; k < chain_count; ++k) {
          const ChainCase& chain_case = chain_cases[first + k];
          for (int lane = 0; lane < batch_lane_count; ++lane) {
            for (size_t s = 0; s < chain_case.indices.size(); ++s) {
              const int i = chain_case.indices[s];
              const int rows[4] = {0, 2, 4, 5};
              for (int r = 0; r < 4; ++r) {
                ASSERT_TRUE(same_bits(samples[k][s][r][lane], expected[first + k][lane]->row(rows[r])[i]))
                    << simd_target_name(target) << ", " << chain_count << " chains from case " << first
                    << ", chain " << k << ", lane " << lane << ", index " << i << ", row " << rows[r];
              }
            }
          }
        }
      }
    }
  }
}

TEST(ChainIntegration, ChainCasesIncludeOverflowAndTheGuardedRange) {
  // Guards the test above: some lanes must overflow, and a lane must start
  // with |y5| below the bound of the shortened transitions.
  int non_finite = 0;
  for (int lane = 0; lane < batch_lane_count; ++lane) {
    Rk4Workspace workspace;
    Trajectory trajectory;
    integrate_over_run_grid(test_support::diverging_initial_state, lane_parameters(1, lane), workspace, trajectory);
    non_finite += std::isfinite(trajectory.row(5)[6664]) ? 0 : 1;
  }
  EXPECT_GT(non_finite, 0);
  EXPECT_LT(std::fabs(guarded_initial_state[5]), 0x1p-960);
  EXPECT_LT(std::fabs(subnormal_initial_state[5]), 0x1p-960);
}

TEST(ChainIntegration, AProductByHalfOfHDiffersFromHalvingTheProductBelowTheNormalRange) {
  // Why the kernel guards its shortened transition: for a subnormal product
  // the two orders round differently.
  const double h = final_time / static_cast<double>(step_count);
  volatile double s = 1.234e-310;
  const double reference = (h * s) / 2.0;
  const double shortened = (h * 0.5) * s;
  EXPECT_NE(reference, shortened);
  volatile double normal = 3.0e-3;
  EXPECT_EQ((h * normal) / 2.0, (h * 0.5) * normal);
}

}  // namespace
