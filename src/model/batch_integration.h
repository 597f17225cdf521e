#pragma once

#include "common/run_constants.h"

namespace estimator {

// Integrates up to eight parameter sets side by side, one per SIMD lane, and
// keeps only y0, y2, y4 and y5 at the requested grid indices. Every lane
// performs exactly the operations of integrate_trajectory in the same order,
// so each lane's values equal the scalar reference bit for bit.
inline constexpr int batch_lane_count = 8;

struct LaneParameters {
  alignas(64) double gene[parameter_count][batch_lane_count];  // gene-major
};

// samples[s][c][lane]: c = 0..3 for y0, y2, y4, y5 at grid index sample_indices[s].
using LaneSamples = double[4][batch_lane_count];

// sample_indices ascending, each in 0..step_count; integration stops at the
// last one.
using BatchIntegrator = void (*)(const double* initial_state, const LaneParameters& parameters,
                                 const int* sample_indices, int sample_count, LaneSamples* samples);

// One chain of the multi-chain kernel: eight lanes that share a start and an
// ascending list of sample indices (each in 0..step_count), with their own
// parameters and sample buffer (sample_count entries).
struct LaneChain {
  const double* initial_state;  // six values
  const LaneParameters* parameters;
  const int* sample_indices;
  int sample_count;
  LaneSamples* samples;
};

// Integrates 1..max_chain_count independent chains interleaved in one loop,
// up to the largest last sample index, so that their latencies overlap;
// every lane's samples equal the scalar reference bit for bit. Returns how
// many chains had a lane in the range where the kernel's shortened order is
// not proven exact and were integrated again in the reference order. A
// chain count outside 1..max_chain_count integrates nothing.
inline constexpr int max_chain_count = 4;
using ChainIntegrator = int (*)(const LaneChain* chains, int chain_count);

enum class SimdTarget { sse2, avx2, avx512 };

bool simd_target_supported(SimdTarget target);
SimdTarget best_simd_target();
const char* simd_target_name(SimdTarget target);
BatchIntegrator batch_integrator_for(SimdTarget target);
ChainIntegrator chain_integrator_for(SimdTarget target);

namespace batch_integration_targets {
void integrate_sse2(const double*, const LaneParameters&, const int*, int, LaneSamples*);
int integrate_chains_sse2(const LaneChain*, int);
void integrate_avx2(const double*, const LaneParameters&, const int*, int, LaneSamples*);
int integrate_chains_avx2(const LaneChain*, int);
void integrate_avx512(const double*, const LaneParameters&, const int*, int, LaneSamples*);
int integrate_chains_avx512(const LaneChain*, int);
}  // namespace batch_integration_targets

}  // namespace estimator
