#include "estimation/packed_rounds.h"

#include <algorithm>
#include <cstring>

#include "estimation/lane_packing.h"

namespace estimator {

namespace {
// Lanes may share a chain only when every lane would integrate the same way
// apart from its parameters: the same start, bit for bit, and sample list.
bool same_chain_inputs(const PackedRequest& a, const PackedRequest& b) {
  return std::memcmp(a.initial_state.data(), b.initial_state.data(), sizeof(double) * state_size) == 0 &&
         a.plan.count == b.plan.count &&
         std::equal(a.plan.indices.begin(), a.plan.indices.begin() + a.plan.count, b.plan.indices.begin());
}
}  // namespace

void PackedRound::reserve(int member_count) {
  // A member's batch of up to ten fills at most two chains of its own.
  const int chains = member_count * ((population_size + batch_lane_count - 1) / batch_lane_count);
  if (static_cast<int>(buffers_.size()) < chains) buffers_.resize(chains);
  if (static_cast<int>(chains_.size()) < chains) chains_.resize(chains);
  if (static_cast<int>(participants_.size()) < member_count) {
    participants_.resize(member_count);
    packed_.resize(member_count);
  }
}

void PackedRound::pack(PackedRequest* const* participants, int participant_count) {
  participant_count_ = participant_count;
  chain_count_ = 0;
  for (int p = 0; p < participant_count; ++p) {
    participants_[p] = participants[p];
    // An empty plan has nothing to integrate: its functionals are 0.
    packed_[p] = participants[p]->plan.count == 0;
  }
  for (int p = 0; p < participant_count; ++p) {
    if (!packed_[p]) pack_group(p);
  }
}

// Packs participant `first` and every later one with the same chain inputs
// into consecutive chains; idle lanes of the last chain repeat its first
// lane and are ignored.
void PackedRound::pack_group(int first) {
  const PackedRequest& key = *participants_[first];
  const int first_chain = chain_count_;
  int lane = batch_lane_count;  // the current chain is full: open one first
  for (int p = first; p < participant_count_; ++p) {
    if (packed_[p] || !same_chain_inputs(key, *participants_[p])) continue;
    packed_[p] = true;
    PackedRequest& member = *participants_[p];
    for (int i = 0; i < member.count; ++i) {
      if (lane == batch_lane_count) {
        chains_[chain_count_] = {key.initial_state.data(), &buffers_[chain_count_].parameters, key.plan.indices.data(),
                                 key.plan.count, buffers_[chain_count_].samples};
        ++chain_count_;
        lane = 0;
      }
      put_in_lane(buffers_[chain_count_ - 1].parameters, lane, member.individuals[i]);
      member.chain[i] = chain_count_ - 1;
      member.lane[i] = lane++;
    }
  }
  if (chain_count_ == first_chain) return;
  LaneParameters& last = buffers_[chain_count_ - 1].parameters;
  for (; lane < batch_lane_count; ++lane) {
    for (int g = 0; g < parameter_count; ++g) last.gene[g][lane] = last.gene[g][0];
  }
}

void PackedRound::integrate_share(int t, int thread_count, ChainIntegrator integrator) {
  int begin = chain_count_ * t / thread_count;
  const int end = chain_count_ * (t + 1) / thread_count;
  while (begin < end) {
    // Three left go together: a lone chain would waste its overlap.
    const int left = end - begin;
    const int take = left == chains_per_call + 1 ? left : std::min(chains_per_call, left);
    integrator(chains_.data() + begin, take);
    begin += take;
  }
}

void PackedRound::sum_functionals() const {
  for (int p = 0; p < participant_count_; ++p) {
    const PackedRequest& member = *participants_[p];
    for (int i = 0; i < member.count; ++i) {
      member.functional[i] = lane_functional(buffers_[member.chain[i]].samples, member.lane[i], member.plan.count,
                                             member.measured.data(), member.weights);
    }
  }
}

}  // namespace estimator
