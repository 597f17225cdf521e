// The batch kernel compiled for sse2 (the instruction set comes from this
// file's compile options).
#include "model/batch_integration_kernel.h"

namespace estimator {

namespace batch_integration_targets {
void integrate_sse2(const double* initial_state, const LaneParameters& parameters,
                    const int* sample_indices, int sample_count, LaneSamples* samples) {
  batch_kernel::integrate(initial_state, parameters, sample_indices, sample_count, samples);
}
int integrate_chains_sse2(const LaneChain* chains, int chain_count) {
  return batch_kernel::integrate_chains(chains, chain_count);
}
}  // namespace batch_integration_targets

}  // namespace estimator
