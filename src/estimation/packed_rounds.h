#pragma once

#include <array>
#include <vector>

#include "common/run_constants.h"
#include "measurements/sampling_plan.h"
#include "measurements/weighted_functional.h"
#include "model/batch_integration.h"

namespace estimator {

// One member of a packed evaluation group: what it scores against, fixed
// when it joins, and its pending batch.
//
// Invariants (the owning PackedCell's mutex is "the lock"):
// - initial_state, plan and measured are written by join() under the lock,
//   while no round runs, and only read afterwards until the member leaves.
// - active, submitted and waiting are read and written only under the lock.
// - individuals, count, weights and functional are written by the member's
//   own thread under the lock when it submits; from then until `waiting`
//   is cleared they belong to the round: the member's thread only waits.
// - chain and lane are written by pack() and read by sum_functionals(),
//   both on the one thread that runs the round, outside the lock; no other
//   thread touches them, since a round runs only while `running` is set
//   and join() waits for it to clear before it may reuse a slot.
// - functional[i] is written by that round's thread; the member reads it
//   only after seeing `waiting` cleared under the lock.
struct PackedRequest {
  state_vector initial_state{};
  SamplingPlan plan;
  std::array<ObservedComponents, SamplingPlan::max_points> measured{};
  bool active = false;
  // The pending batch; `waiting` until its round has written `functional`.
  const parameter_set* individuals = nullptr;
  int count = 0;
  double weights[observable_count] = {};
  double* functional = nullptr;
  bool submitted = false;
  bool waiting = false;
  // Where each individual was integrated: chain and lane of the round.
  std::array<int, population_size> chain{};
  std::array<int, population_size> lane{};
};

// The chains of one round: the participants' individuals packed eight lanes
// to a chain (members with the same start and sample list share chains),
// integrated in shares, then summed into each participant's functionals in
// the reference order. Buffers are sized by reserve(), never in a round; a
// round with more participants than reserved for is a fault.
//
// Thread safety: none of its own. The owning cell calls reserve() under its
// lock while no round runs, and pack(), integrate_share() and
// sum_functionals() from the one thread that runs the round.
class PackedRound {
 public:
  // Independent chains per kernel call: on the machine this was tuned on,
  // two chains reach the best time per lane, three nearly; four spill.
  static constexpr int chains_per_call = 2;

  void reserve(int member_count);
  // Takes the participants' batches (count 1..10 each) and fills the chains.
  void pack(PackedRequest* const* participants, int participant_count);
  int chain_count() const { return chain_count_; }
  // Integrates thread t's contiguous share of the chains, a few per call.
  void integrate_share(int t, int thread_count, ChainIntegrator integrator);
  // Writes every participant's functionals.
  void sum_functionals() const;

 private:
  struct ChainBuffer {
    LaneParameters parameters;
    LaneSamples samples[SamplingPlan::max_points];
  };
  void pack_group(int first_participant);

  std::vector<ChainBuffer> buffers_;
  std::vector<LaneChain> chains_;
  std::vector<PackedRequest*> participants_;
  std::vector<bool> packed_;
  int participant_count_ = 0;
  int chain_count_ = 0;
};

}  // namespace estimator
