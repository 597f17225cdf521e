/*
 * Evaluates batches of parameter sets for model-file members by packing individuals into
 * eight-lane chains and integrating up to two chains per call. A request is prepared by set_up()
 * and given its variances by take_variances(); reserve() must have sized the buffers before run()
 * starts. Each run() lays out the chains through pack_in_chains, which calls back into shares(),
 * open_chain(), place() and fill_idle(), then alternates integrate() and score(). Those two share
 * one sample buffer that the next call overwrites, so a call's lanes are scored before the
 * following integration.
 */
#include "estimation/packed_model_rounds.h"

#include <algorithm>
#include <stdexcept>

#include "estimation/adaptive_model_evaluation.h"
#include "estimation/lane_packing.h"

namespace estimator {

// The header declares this instantiation extern, so the group's member code is generated here once
// and other units link to it.
template class PackedGroup<ModelPacking>;

namespace {
constexpr int model_lanes = ModelModule::lane_count;
static_assert(model_lanes == batch_lane_count, "one lane layout packs both kinds of chain");

size_t lane_values(int rows) { return static_cast<size_t>(rows) * model_lanes; }
}  // namespace

// The check comes before any assignment, so a rejected context leaves the request unchanged.
void ModelPackedRequest::set_up(const ModelContext& joined) {
  if (joined.module == nullptr || is_adaptive_model(joined)) {
    throw std::invalid_argument("packed cells integrate a model file's rk4 module; this model has none");
  }
  context = joined;
  variances.assign(static_cast<size_t>(joined.observable_count()), 0.0);
  // One column per grid point, both ends included: a grid of 100 steps gets 101.
  single.resize(static_cast<int>(joined.model->states.size()), joined.model->steps + 1);
}

// Copies as many values as set_up() made room for, one per observable, so set_up() has to come
// first and the caller's array must be at least that long.
void ModelPackedRequest::take_variances(const double* variance_estimates) {
  std::copy(variance_estimates, variance_estimates + variances.size(), variances.begin());
}

void ModelPackedRound::reserve(int member_count, const ModelContext& context) {
  // A member's batch of up to ten fills at most two chains of its own.
  const int chains = member_count * ((population_size + model_lanes - 1) / model_lanes);
  // Buffers only grow, so a smaller model or group joining later keeps the room that larger ones
  // need.
  if (static_cast<int>(chains_.size()) < chains) chains_.resize(static_cast<size_t>(chains));
  const int states = static_cast<int>(context.model->states.size());
  const int parameters = context.parameter_count();
  for (Chain& chain : chains_) {
    if (chain.initial.size() < lane_values(states)) chain.initial.resize(lane_values(states));
    if (chain.parameters.size() < lane_values(parameters)) chain.parameters.resize(lane_values(parameters));
  }
  if (wide_initial_.size() < 2 * lane_values(states)) wide_initial_.resize(2 * lane_values(states));
  if (wide_parameters_.size() < 2 * lane_values(parameters)) wide_parameters_.resize(2 * lane_values(parameters));
  // A call samples the union of its members' plans (gathered, then made
  // unique): at most every grid index.
  const size_t gathered = static_cast<size_t>(member_count) * SamplingPlan::max_points;
  // The index buffer needs room for all gathered indices, duplicates included, while the samples
  // need room only for the distinct ones, of which the grid has steps + 1.
  const size_t samples = std::min(gathered, static_cast<size_t>(context.model->steps) + 1);
  if (sample_indices_.size() < gathered) sample_indices_.resize(gathered);
  if (samples_.size() < 2 * lane_values(states) * samples) samples_.resize(2 * lane_values(states) * samples);
  if (static_cast<int>(packed_.size()) < member_count) packed_.resize(static_cast<size_t>(member_count));
}

void ModelPackedRound::run(ModelPackedRequest* const* participants, int participant_count) {
  // 1. Lay the individuals out in chains.
  chain_count_ = 0;
  pack_in_chains(participants, participant_count, packed_, *this);
  // 2. Integrate two chains of one model at a time; score each call's
  //    lanes while its samples are in the buffer.
  for (int c = 0; c < chain_count_;) {
    // Only neighbouring chains are paired. With keys A, B, B the first chain goes alone and the
    // other two together; with A, B, A all three go alone.
    const bool two = c + 1 < chain_count_ && shares(*chains_[static_cast<size_t>(c)].key,
                                                    *chains_[static_cast<size_t>(c) + 1].key);
    const int width = integrate(participants, participant_count, c, two);
    score(participants, participant_count, c, width, 0);
    // The second chain's lanes follow the first's eight, so its lane 3 is column 11 of 16.
    if (two) score(participants, participant_count, c + 1, width, model_lanes);
    c += two ? 2 : 1;
  }
}

void ModelPackedRound::score(ModelPackedRequest* const* participants, int participant_count, int c, int width,
                             int first_lane) {
  for (int p = 0; p < participant_count; ++p) {
    ModelPackedRequest& member = *participants[p];
    for (int i = 0; i < member.count; ++i) {
      const auto slot = static_cast<size_t>(i);
      // A batch can be spread over several chains, so the chain is checked per individual; each
      // one is scored in the call that integrated it.
      if (member.chain[slot] != c) continue;
      member.functional[i] =
          model_sampled_lane_functional(member.context, sample_indices_.data(), sample_count_, samples_.data(), width,
                                        first_lane + member.lane[slot], member.variances.data(), member.single,
                                        member.scratch);
    }
  }
}

// Lanes may share a chain when one lane integrator, grid and size serve
// them all: each lane has its own start and parameters.
bool ModelPackedRound::shares(const ModelPackedRequest& key, const ModelPackedRequest& member) const {
  // Both are compared as pointers, so equal models loaded separately do not share. Starting states
  // need no comparison, since place() writes one per lane.
  return key.context.module == member.context.module && key.context.model == member.context.model;
}

int ModelPackedRound::open_chain(const ModelPackedRequest& key) {
  // The chain keeps a pointer to the request and integrate() reads its context through it, so the
  // request must stay alive for the whole round.
  chains_[static_cast<size_t>(chain_count_)].key = &key;
  return chain_count_++;
}

void ModelPackedRound::place(int chain, int lane, const ModelPackedRequest& member, int i) {
  Chain& c = chains_[static_cast<size_t>(chain)];
  put_model_in_lane(member.individuals[i], lane, model_lanes, c.parameters.data());
  put_model_in_lane(member.context.initial_state, lane, model_lanes, c.initial.data());
}

// Copies lane 0 into lanes `lane` to 7 of every row, so lane 0 must already be placed. With three
// individuals, lanes 3 to 7 repeat the first; without this they would integrate values left from
// an earlier round.
void ModelPackedRound::fill_idle(int chain, int lane) {
  Chain& c = chains_[static_cast<size_t>(chain)];
  for (std::vector<double>* values : {&c.initial, &c.parameters}) {
    for (size_t first = 0; first < values->size(); first += model_lanes) {
      std::fill(values->begin() + static_cast<long>(first) + lane, values->begin() + static_cast<long>(first) + model_lanes,
                (*values)[first]);
    }
  }
}

int ModelPackedRound::integrate(ModelPackedRequest* const* participants, int participant_count, int c, bool two) {
  // 1. The grid indices the call's members are scored at, ascending, once each.
  int* indices = sample_indices_.data();
  sample_count_ = 0;
  for (int p = 0; p < participant_count; ++p) {
    const ModelPackedRequest& member = *participants[p];
    const auto in_call = [&](int chain) { return chain == c || (two && chain == c + 1); };
    // Only the first `count` entries belong to the current batch. A member with no individual in
    // this call adds no indices, which keeps the union small.
    if (std::none_of(member.chain.begin(), member.chain.begin() + member.count, in_call)) continue;
    for (const int j : member.context.plan) indices[sample_count_++] = j;
  }
  // Sorting brings duplicates together, as unique() needs: plans {0, 5, 9} and {5, 7} become {0,
  // 5, 7, 9}.
  std::sort(indices, indices + sample_count_);
  sample_count_ = static_cast<int>(std::unique(indices, indices + sample_count_) - indices);
  // 2. One call of eight lanes, or of sixteen: row k's eight lanes of chain
  //    c, then chain c + 1's.
  const Chain& first = chains_[static_cast<size_t>(c)];
  // The first chain's context supplies the grid and sizes for both, which holds because run()
  // pairs chains only when shares() accepts their keys.
  const ModelContext& context = first.key->context;
  if (!two) {
    context.module->integrate_lanes_at(first.initial.data(), first.parameters.data(), context.model->steps,
                                       context.model->final_time, indices, sample_count_, samples_.data());
    return model_lanes;
  }
  const Chain& second = chains_[static_cast<size_t>(c) + 1];
  const auto interleave = [](const std::vector<double>& a, const std::vector<double>& b, int rows, double* out) {
    for (int k = 0; k < rows; ++k) {
      // Row 1, for example, takes values 8 to 15 of each chain and puts the first chain's at 16 to
      // 23, the second's at 24 to 31.
      std::copy_n(a.begin() + k * model_lanes, model_lanes, out + 2 * k * model_lanes);
      std::copy_n(b.begin() + k * model_lanes, model_lanes, out + (2 * k + 1) * model_lanes);
    }
  };
  interleave(first.initial, second.initial, static_cast<int>(context.model->states.size()), wide_initial_.data());
  interleave(first.parameters, second.parameters, context.parameter_count(), wide_parameters_.data());
  context.module->integrate_wide_lanes_at(wide_initial_.data(), wide_parameters_.data(), context.model->steps,
                                          context.model->final_time, indices, sample_count_, samples_.data());
  // The width is the stride of the samples just written, and score() needs it to find a lane's
  // values.
  return ModelModule::wide_lane_count;
}

}  // namespace estimator
