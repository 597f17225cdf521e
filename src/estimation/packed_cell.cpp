/*
 * Brings the batches of several searching threads together so that one thread scores them all. A
 * thread joins for a slot, submits through evaluate and sleeps until its own waiting flag clears,
 * and finally leaves. Whichever call makes the submitted and active counts equal runs the round
 * itself, with running_ standing in for the released mutex. One condition variable serves both
 * joiners and submitters, so each rechecks its own condition on waking.
 */
#include "estimation/packed_cell.h"

#include <algorithm>

#include "estimation/batch_evaluator.h"

namespace estimator {

PackedRequest& PackedCell::join(const MeasurementContext& context) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The round's buffers may grow below: never while a round reads them.
  round_finished_.wait(lock, [this] { return !running_; });
  auto slot = std::find_if(members_.begin(), members_.end(), [](const auto& m) { return !m->active; });
  if (slot == members_.end()) {
    // Each request has its own allocation, so references already handed out stay valid when the
    // vector grows.
    members_.push_back(std::make_unique<PackedRequest>());
    slot = members_.end() - 1;
    round_.reserve(static_cast<int>(members_.size()));
    participants_.resize(members_.size());
  }
  PackedRequest& member = **slot;
  member = PackedRequest{};
  member.initial_state = *context.initial_state;
  member.plan = context.plan;
  for (int s = 0; s < member.plan.count; ++s) {
    member.measured[s] = observed_at(context.measured_trajectory->rows(), member.plan.indices[s]);
  }
  member.active = true;
  ++active_count_;
  return member;
}

int PackedCell::active_count() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return active_count_;
}

void PackedCell::evaluate(PackedRequest& member, const parameter_set* individuals, int count,
                          const double* variance_estimates, double* functional) {
  check_batch_count(count);
  // An empty batch submits nothing, yet its member stays active, so the others still wait for its
  // next batch or its leaving.
  if (count == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  member.individuals = individuals;
  member.count = count;
  observable_weights(variance_estimates, member.weights);
  member.functional = functional;
  member.submitted = true;
  member.waiting = true;
  ++submitted_count_;
  run_ready_rounds(lock);
  round_finished_.wait(lock, [&member] { return !member.waiting; });
}

void PackedCell::leave(PackedRequest& member) {
  std::unique_lock<std::mutex> lock(mutex_);
  member.active = false;
  // With three active and two submitted, the count drops to two and the round runs on the leaving
  // thread.
  --active_count_;
  // The others may have been waiting only for this member.
  run_ready_rounds(lock);
}

void PackedCell::run_ready_rounds(std::unique_lock<std::mutex>& lock) {
  while (!running_ && round_ready()) {
    int participant_count = 0;
    for (const auto& m : members_) {
      if (!m->active || !m->submitted) continue;
      m->submitted = false;
      participants_[participant_count++] = m.get();
    }
    submitted_count_ = 0;
    running_ = true;
    // Unlocked, so that members can leave during the integration.
    lock.unlock();
    round_.pack(participants_.data(), participant_count);
    round_.integrate_share(0, 1, integrator_);
    round_.sum_functionals();
    lock.lock();
    running_ = false;
    for (int p = 0; p < participant_count; ++p) participants_[p]->waiting = false;
    round_finished_.notify_all();
  }
}

}  // namespace estimator
