#pragma once

#include "common/run_constants.h"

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

enum class SimdTarget { sse2, avx2, avx512 };

bool simd_target_supported(SimdTarget target);
SimdTarget best_simd_target();
const char* simd_target_name(SimdTarget target);
BatchIntegrator batch_integrator_for(SimdTarget target);

namespace batch_integration_targets {
void integrate_sse2(const double*, const LaneParameters&, const int*, int, LaneSamples*);
void integrate_avx2(const double*, const LaneParameters&, const int*, int, LaneSamples*);
void integrate_avx512(const double*, const LaneParameters&, const int*, int, LaneSamples*);
}  // namespace batch_integration_targets
