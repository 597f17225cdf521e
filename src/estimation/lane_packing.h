#pragma once

#include <vector>

#include "common/run_constants.h"
#include "measurements/weighted_functional.h"
#include "model/batch_integration.h"

namespace estimator {

// Moving individuals into SIMD lanes and their functionals out again, the
// same way for every evaluator that integrates in lanes.

// Puts `individual`'s genes into lane `lane` of `parameters`.
inline void put_in_lane(LaneParameters& parameters, int lane, const parameter_set& individual) {
  for (int g = 0; g < parameter_count; ++g) parameters.gene[g][lane] = individual[g];
}

// The weighted functional of lane `lane` from its chain's samples, its
// terms summed in the reference order (sample by sample).
inline double lane_functional(const LaneSamples* samples, int lane, int sample_count,
                              const ObservedComponents* measured, const double* weights) {
  double sum = 0.0;
  for (int s = 0; s < sample_count; ++s) {
    const ObservedComponents model{samples[s][0][lane], samples[s][1][lane], samples[s][2][lane],
                                   samples[s][3][lane]};
    sum = add_weighted_terms(sum, model, measured[s], weights);
  }
  return sum;
}

// Lays the participants' individuals out eight lanes to a chain, the same
// way for every packing: participant p and every later one that shares
// its chain inputs fill consecutive chains, members in participant order
// and individuals in batch order; each individual's chain and lane are
// written into its member. `packed` has a flag per participant. The layout
// says which participants have nothing to integrate (skips), which may
// share chains (shares), and fills its chains: open_chain(key) starts one
// and returns its index, place(chain, lane, member, i) puts individual i
// there, fill_idle(chain, lane) gives a group's last chain's idle lanes,
// from `lane` on, its first lane's inputs (their results are ignored).
template <class Request, class Layout>
void pack_in_chains(Request* const* participants, int participant_count, std::vector<bool>& packed,
                    Layout& layout) {
  for (int p = 0; p < participant_count; ++p) packed[p] = layout.skips(*participants[p]);
  for (int first = 0; first < participant_count; ++first) {
    if (packed[first]) continue;
    const Request& key = *participants[first];
    int chain = -1;
    int lane = batch_lane_count;  // the current chain is full: open one first
    for (int p = first; p < participant_count; ++p) {
      if (packed[p] || !layout.shares(key, *participants[p])) continue;
      packed[p] = true;
      Request& member = *participants[p];
      for (int i = 0; i < member.count; ++i) {
        if (lane == batch_lane_count) {
          chain = layout.open_chain(key);
          lane = 0;
        }
        layout.place(chain, lane, member, i);
        member.chain[i] = chain;
        member.lane[i] = lane++;
      }
    }
    if (chain >= 0 && lane < batch_lane_count) layout.fill_idle(chain, lane);
  }
}

}  // namespace estimator
