#pragma once

#include <array>
#include <vector>

#include "common/run_constants.h"
#include "estimation/evaluation_context.h"
#include "estimation/packed_cell.h"
#include "measurements/sampling_plan.h"
#include "measurements/weighted_functional.h"
#include "model/batch_integration.h"

namespace estimator {

// One member of a packed evaluation group on the built-in model: what it
// scores against, fixed when it joins (written by set_up() under the cell's
// lock while no round runs, and only read afterwards until the member
// leaves), and the weights of its pending batch (see PackedBatch for the
// rest and its invariants).
struct PackedRequest : PackedBatch<parameter_set> {
  state_vector initial_state{};
  SamplingPlan plan;
  std::array<ObservedComponents, SamplingPlan::max_points> measured{};
  double weights[observable_count] = {};

  void set_up(const MeasurementContext& context);
  void take_variances(const double* variance_estimates) { observable_weights(variance_estimates, weights); }
};

// The chains of one round: the participants' individuals packed eight lanes
// to a chain (members with the same start and sample list share chains),
// integrated in shares, then summed into each participant's functionals in
// the reference order. Buffers are sized by reserve(), never in a round; a
// round with more participants than reserved for is a fault.
//
// Thread safety: none of its own. The owning cell calls reserve() under its
// lock while no round runs, and run() (or pack(), integrate_share() and
// sum_functionals()) from the one thread that runs the round.
class PackedRound {
 public:
  explicit PackedRound(SimdTarget target) : integrator_(chain_integrator_for(target)) {}

  // Independent chains per kernel call: on the machine this was tuned on,
  // two chains reach the best time per lane, three nearly; four spill.
  static constexpr int chains_per_call = 2;

  void reserve(int member_count, const MeasurementContext& context);
  // A whole round on one thread: pack, integrate, sum.
  void run(PackedRequest* const* participants, int participant_count) {
    pack(participants, participant_count);
    integrate_share(0, 1, integrator_);
    sum_functionals();
  }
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
  // The layout of pack_in_chains (estimation/lane_packing.h).
  template <class Request, class Layout>
  friend void pack_in_chains(Request* const*, int, std::vector<bool>&, Layout&);
  bool skips(const PackedRequest& member) const;
  bool shares(const PackedRequest& key, const PackedRequest& member) const;
  int open_chain(const PackedRequest& key);
  void place(int chain, int lane, const PackedRequest& member, int i);
  void fill_idle(int chain, int lane);

  ChainIntegrator integrator_;
  std::vector<ChainBuffer> buffers_;
  std::vector<LaneChain> chains_;
  std::vector<PackedRequest*> participants_;
  std::vector<bool> packed_;
  int participant_count_ = 0;
  int chain_count_ = 0;
};

// The built-in model's side of a packed cell: its fixed-size individuals,
// eight lanes to a chain of the SIMD kernel chosen by the option.
struct BuiltinPacking {
  using Context = MeasurementContext;
  using Individual = parameter_set;
  using Request = PackedRequest;
  using Round = PackedRound;
  using Option = SimdTarget;
  static Option default_option() { return best_simd_target(); }
};

}  // namespace estimator
