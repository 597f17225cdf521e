#pragma once

#include <vector>

#include "estimation/model_estimation.h"
#include "estimation/model_genetic_search.h"
#include "estimation/packed_cell.h"
#include "estimation/packed_evaluation.h"

namespace estimator {

// One member of a packed evaluation group on a model file's rk4 model: its
// context (copied when it joins; the model, its module and the measured
// trajectory it points to must outlive the member), its batch's variances
// and the scratch its functionals are scored in. set_up() runs under the
// cell's lock while no round runs; afterwards the context is only read
// until the member leaves, and the scratch is used only by the thread that
// runs a round the member is in (see PackedBatch for the rest and its
// invariants).
struct ModelPackedRequest : PackedBatch<std::vector<double>> {
  ModelContext context;
  std::vector<double> variances;
  ModelTrajectory single;  // one lane's columns at the plan's indices
  ModelScratch scratch;

  // Throws std::invalid_argument for a model without a module (cvodes),
  // which has no lanes to share.
  void set_up(const ModelContext& joined);
  void take_variances(const double* variance_estimates);
};

// The chains of one round on model files: the participants' individuals
// packed eight lanes to a chain (members of the same model and module
// share chains, each lane with its member's start), integrated two chains
// at a time by the module's sixteen-lane integrator (a last chain alone by
// its eight-lane one), kept only at the grid indices of the call's members'
// plans, each call's lanes scored right after it. Buffers are sized by
// reserve(), never in a round.
//
// Thread safety: none of its own; used as PackedRound is.
class ModelPackedRound {
 public:
  struct Option {};
  explicit ModelPackedRound(Option) {}

  void reserve(int member_count, const ModelContext& context);
  void run(ModelPackedRequest* const* participants, int participant_count);

 private:
  struct Chain {
    const ModelPackedRequest* key = nullptr;
    std::vector<double> initial, parameters;  // states x 8, parameters x 8
  };
  template <class Request, class Layout>
  friend void pack_in_chains(Request* const*, int, std::vector<bool>&, Layout&);
  bool skips(const ModelPackedRequest&) const { return false; }
  bool shares(const ModelPackedRequest& key, const ModelPackedRequest& member) const;
  int open_chain(const ModelPackedRequest& key);
  void place(int chain, int lane, const ModelPackedRequest& member, int i);
  void fill_idle(int chain, int lane);
  // Integrates chain c, with chain c + 1 beside it when `two`, at the
  // union of the plans of their members (sample_indices_); returns the
  // call's lane count (its samples' width).
  int integrate(ModelPackedRequest* const* participants, int participant_count, int c, bool two);
  // Writes the functionals of chain c's individuals, at lanes from `first_lane` of the call.
  void score(ModelPackedRequest* const* participants, int participant_count, int c, int width, int first_lane);

  std::vector<Chain> chains_;
  std::vector<double> wide_initial_, wide_parameters_;  // two chains' lanes side by side
  std::vector<int> sample_indices_;  // of the last call, ascending
  int sample_count_ = 0;
  std::vector<double> samples_;  // of the last call: (sample * states + r) * width + lane
  std::vector<bool> packed_;
  int chain_count_ = 0;
};

// A model file's side of a packed cell: its run-time-sized individuals,
// eight lanes to a chain of the model's module.
struct ModelPacking {
  using Context = ModelContext;
  using Individual = std::vector<double>;
  using Request = ModelPackedRequest;
  using Round = ModelPackedRound;
  using Option = ModelPackedRound::Option;
  static Option default_option() { return {}; }
};

// The group on model files: a member scores against a ModelContext.
using ModelPackedEvaluationGroup = PackedGroup<ModelPacking>;
extern template class PackedGroup<ModelPacking>;

}  // namespace estimator
