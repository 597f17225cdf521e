#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "estimation/evaluation_context.h"
#include "estimation/packed_rounds.h"
#include "model/batch_integration.h"

namespace estimator {

// Members whose integrations are done together, in rounds, on one
// processor: once every member still in the cell has submitted its batch,
// the last to arrive (or to leave) packs them into chains, integrates them
// on its own thread and wakes the others with their functionals written.
// A member that leaves is never waited on again.
//
// Thread safety: every public function may be called from any thread at
// once; each member's evaluate() comes from one thread at a time.
class PackedCell {
 public:
  explicit PackedCell(ChainIntegrator integrator) : integrator_(integrator) {}
  PackedCell(const PackedCell&) = delete;
  PackedCell& operator=(const PackedCell&) = delete;

  // A new member scoring against `context` (copied).
  PackedRequest& join(const MeasurementContext& context);
  void leave(PackedRequest& member);
  // Blocks until the member's round has written `functional`.
  void evaluate(PackedRequest& member, const parameter_set* individuals, int count,
                const double* variance_estimates, double* functional);
  int active_count();

 private:
  bool round_ready() const { return active_count_ > 0 && submitted_count_ == active_count_; }
  // Runs rounds while every member has submitted; called and returns with
  // the lock held, releases it while integrating.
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
};

}  // namespace estimator
