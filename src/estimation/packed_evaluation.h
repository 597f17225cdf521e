#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "estimation/batch_evaluator.h"
#include "estimation/evaluation_context.h"
#include "estimation/packed_cell.h"
#include "model/batch_integration.h"

namespace estimator {

// Several searches, each on its own thread, share their integrations: a
// member joins the cell (one per processor) with the fewest members, and
// each evaluate_batch waits for its cell's round, in which every member's
// batch is packed eight lanes to a chain and integrated as interleaved
// chains; cells run side by side. A member leaves when its evaluator is
// destroyed, so the others never wait on a finished search. Every
// functional equals the scalar reference bit for bit; the group must
// outlive its members (destroying it with members left is a fault).
//
// Thread safety: join() may be called from any thread at once; each
// evaluator it returns serves one thread at a time, and evaluators of
// one group may be used from different threads at once.
class PackedEvaluationGroup {
 public:
  // thread_count 0: one cell per available processor.
  explicit PackedEvaluationGroup(int thread_count = 0, SimdTarget target = best_simd_target());
  PackedEvaluationGroup(const PackedEvaluationGroup&) = delete;
  PackedEvaluationGroup& operator=(const PackedEvaluationGroup&) = delete;

  // A new member scoring against `context` (copied; the context's objects
  // need not outlive the call).
  std::unique_ptr<BatchEvaluator> join(const MeasurementContext& context);

  // join as a factory for ExperimentSettings::make_evaluator.
  std::function<std::unique_ptr<BatchEvaluator>(const MeasurementContext&)> evaluator_factory();

  int thread_count() const { return static_cast<int>(cells_.size()); }

 private:
  std::mutex join_mutex_;  // one join at a time, so that cells fill evenly
  std::vector<std::unique_ptr<PackedCell>> cells_;
};

}  // namespace estimator
