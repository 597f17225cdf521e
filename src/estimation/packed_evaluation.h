#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "estimation/batch_evaluator.h"
#include "estimation/evaluation_context.h"
#include "estimation/packed_rounds.h"
#include "estimation/worker_pool.h"
#include "model/batch_integration.h"

// Several searches, each on its own thread, share their integrations: every
// member's evaluate_batch joins a round, and once every member still in the
// group has submitted, the round's batches are packed eight lanes to a chain
// and integrated as interleaved chains over the group's worker threads; then
// each member sums its own functionals. A member leaves when its evaluator
// is destroyed, so the others never wait on a finished search. Every
// functional equals the scalar reference bit for bit; the group must outlive
// its members (destroying it with members left is a fault).
class PackedEvaluationGroup {
 public:
  // thread_count 0: one per available processor.
  explicit PackedEvaluationGroup(int thread_count = 0, SimdTarget target = best_simd_target());
  ~PackedEvaluationGroup();
  PackedEvaluationGroup(const PackedEvaluationGroup&) = delete;
  PackedEvaluationGroup& operator=(const PackedEvaluationGroup&) = delete;

  // A new member scoring against `context` (copied; the context's objects
  // need not outlive the call).
  std::unique_ptr<BatchEvaluator> join(const MeasurementContext& context);

  // join as a factory for ExperimentSettings::make_evaluator.
  std::function<std::unique_ptr<BatchEvaluator>(const MeasurementContext&)> evaluator_factory();

  int thread_count() const { return pool_.thread_count(); }

 private:
  friend class PackedMember;
  void evaluate(PackedRequest& member, const parameter_set* individuals, int count,
                const double* variance_estimates, double* functional);
  void leave(PackedRequest& member);
  bool round_ready() const;
  // Runs rounds while every member in the group has submitted; called and
  // returns with the lock held, releases it while integrating.
  void run_ready_rounds(std::unique_lock<std::mutex>& lock);

  ChainIntegrator integrator_;
  std::mutex mutex_;
  std::condition_variable round_finished_;
  std::vector<std::unique_ptr<PackedRequest>> members_;  // slots, reused after a member leaves
  std::vector<PackedRequest*> participants_;             // of the current round
  int active_count_ = 0;
  int submitted_count_ = 0;
  bool running_ = false;
  PackedRound round_;
  WorkerPool pool_;
};
