/*
 * Spreads searches over cells and gives each one an evaluator that holds its place in a cell for
 * as long as it lives. No thread is started here: integration runs on the threads that call the
 * evaluators, and the number of cells limits how many rounds run at once.
 */
#include "estimation/packed_evaluation.h"

#include <algorithm>

#include "estimation/worker_pool.h"

namespace estimator {

namespace {

// A member's evaluator: forwards its batches to its cell and leaves the
// cell when destroyed.
class PackedMember final : public BatchEvaluator {
 public:
  PackedMember(PackedCell& cell, PackedRequest& request) : cell_(cell), request_(request) {}
  // May take as long as a round, since leaving can complete the set the others wait for.
  ~PackedMember() override { cell_.leave(request_); }
  PackedMember(const PackedMember&) = delete;
  PackedMember& operator=(const PackedMember&) = delete;

  void evaluate_batch(const parameter_set* individuals, int count, const double* variance_estimates,
                      double* functional) override {
    cell_.evaluate(request_, individuals, count, variance_estimates, functional);
  }

 private:
  PackedCell& cell_;
  PackedRequest& request_;
};

// At least one cell must exist, because join reads cells_[0] unconditionally.
int packed_thread_count(int requested) { return std::max(1, resolve_thread_count(requested)); }

}  // namespace

PackedEvaluationGroup::PackedEvaluationGroup(int thread_count, SimdTarget target) {
  for (int c = 0; c < packed_thread_count(thread_count); ++c) {
    cells_.push_back(std::make_unique<PackedCell>(chain_integrator_for(target)));
  }
}

std::unique_ptr<BatchEvaluator> PackedEvaluationGroup::join(const MeasurementContext& context) {
  const std::lock_guard<std::mutex> lock(join_mutex_);
  PackedCell* emptiest = cells_[0].get();
  int fewest = emptiest->active_count();
  for (size_t c = 1; c < cells_.size(); ++c) {
    const int members = cells_[c]->active_count();
    // Ties go to the lowest index: counts 2, 1, 1 pick the second cell. A member leaving meanwhile
    // can make a count stale, which costs only evenness.
    if (members < fewest) {
      fewest = members;
      emptiest = cells_[c].get();
    }
  }
  PackedRequest& request = emptiest->join(context);
  try {
    return std::make_unique<PackedMember>(*emptiest, request);
  } catch (...) {
    emptiest->leave(request);  // a member without an evaluator would be waited on forever
    throw;
  }
}

std::function<std::unique_ptr<BatchEvaluator>(const MeasurementContext&)> PackedEvaluationGroup::evaluator_factory() {
  // Captures the bare pointer, so the factory must not be called after the group is destroyed.
  return [this](const MeasurementContext& context) { return join(context); };
}

}  // namespace estimator
