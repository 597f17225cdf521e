// The batch kernel compiled for sse2 (the instruction set comes from this
// file's compile options).
#include "model/batch_integration_kernel.h"

namespace batch_integration_targets {
void integrate_sse2(const double* initial_state, const LaneParameters& parameters,
                    const int* sample_indices, int sample_count, LaneSamples* samples) {
  batch_kernel::integrate(initial_state, parameters, sample_indices, sample_count, samples);
}
}  // namespace batch_integration_targets
