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

void PackedRequest::set_up(const MeasurementContext& context) {
  initial_state = *context.initial_state;
  plan = context.plan;
  for (int s = 0; s < plan.count; ++s) measured[s] = observed_at(context.measured_trajectory->rows(), plan.indices[s]);
}

void PackedRound::reserve(int member_count, const MeasurementContext&) {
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
  for (int p = 0; p < participant_count; ++p) participants_[p] = participants[p];
  pack_in_chains(participants, participant_count, packed_, *this);
}

// An empty plan has nothing to integrate: its functionals are 0.
bool PackedRound::skips(const PackedRequest& member) const { return member.plan.count == 0; }

bool PackedRound::shares(const PackedRequest& key, const PackedRequest& member) const {
  return same_chain_inputs(key, member);
}

int PackedRound::open_chain(const PackedRequest& key) {
  chains_[chain_count_] = {key.initial_state.data(), &buffers_[chain_count_].parameters, key.plan.indices.data(),
                           key.plan.count, buffers_[chain_count_].samples};
  return chain_count_++;
}

void PackedRound::place(int chain, int lane, const PackedRequest& member, int i) {
  put_in_lane(buffers_[chain].parameters, lane, member.individuals[i]);
}

void PackedRound::fill_idle(int chain, int lane) {
  LaneParameters& last = buffers_[chain].parameters;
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
