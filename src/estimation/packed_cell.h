#pragma once

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "common/run_constants.h"
#include "estimation/batch_evaluator.h"

namespace estimator {

// What every member of a packed cell has, whatever its model: its pending
// batch and where the round put each individual. A packing's request
// derives from it and adds what the member scores against.
//
// Invariants (the owning PackedCell's mutex is "the lock"):
// - active, submitted and waiting are read and written only under the lock.
// - individuals, count and functional (and the request's own copy of the
//   variances) are written by the member's own thread under the lock when
//   it submits; from then until `waiting` is cleared they belong to the
//   round: the member's thread only waits.
// - chain and lane are written and read only by the one thread that runs
//   the round, outside the lock; no other thread touches them, since a
//   round runs only while the cell's `running` is set and join() waits for
//   it to clear before it may reuse a slot.
// - functional[i] is written by that round's thread; the member reads it
//   only after seeing `waiting` cleared under the lock.
template <class Individual>
struct PackedBatch {
  bool active = false;
  const Individual* individuals = nullptr;
  int count = 0;
  double* functional = nullptr;
  bool submitted = false;
  bool waiting = false;
  // Where each individual was integrated: chain and lane of the round.
  std::array<int, population_size> chain{};
  std::array<int, population_size> lane{};
};

// Members whose integrations are done together, in rounds, on one
// processor: once every member still in the cell has submitted its batch,
// the last to arrive (or to leave) has the packing's round pack them into
// chains, integrate them on its own thread and score them, and wakes the
// others with their functionals written. A member that leaves is never
// waited on again.
//
// `Packing` names the model's side (see BuiltinPacking, ModelPacking):
// Context (what a member scores against), Individual, Request (a
// PackedBatch<Individual> with set_up(context) and
// take_variances(variance_estimates)), Round (reserve(member_count,
// context) and run(participants, count)) and Option (the round's
// constructor argument).
//
// Thread safety: every public function may be called from any thread at
// once; each member's evaluate() comes from one thread at a time.
template <class Packing>
class PackedCell {
 public:
  using Context = typename Packing::Context;
  using Individual = typename Packing::Individual;
  using Request = typename Packing::Request;

  explicit PackedCell(typename Packing::Option option) : round_(option) {}
  PackedCell(const PackedCell&) = delete;
  PackedCell& operator=(const PackedCell&) = delete;

  // A new member scoring against `context` (copied as the packing says).
  Request& join(const Context& context) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The round's buffers may grow below: never while a round reads them.
    round_finished_.wait(lock, [this] { return !running_; });
    auto slot = std::find_if(members_.begin(), members_.end(), [](const auto& m) { return !m->active; });
    if (slot == members_.end()) {
      members_.push_back(std::make_unique<Request>());
      slot = members_.end() - 1;
      participants_.resize(members_.size());
    }
    round_.reserve(static_cast<int>(members_.size()), context);
    Request& member = **slot;
    member.set_up(context);
    member.submitted = false;
    member.waiting = false;
    member.active = true;
    ++active_count_;
    return member;
  }

  void leave(Request& member) {
    std::unique_lock<std::mutex> lock(mutex_);
    member.active = false;
    --active_count_;
    // The others may have been waiting only for this member.
    run_ready_rounds(lock);
  }

  // Blocks until the member's round has written `functional`.
  void evaluate(Request& member, const Individual* individuals, int count, const double* variance_estimates,
                double* functional) {
    check_batch_count(count);
    if (count == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    member.individuals = individuals;
    member.count = count;
    member.take_variances(variance_estimates);
    member.functional = functional;
    member.submitted = true;
    member.waiting = true;
    ++submitted_count_;
    run_ready_rounds(lock);
    round_finished_.wait(lock, [&member] { return !member.waiting; });
  }

  int active_count() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return active_count_;
  }

 private:
  bool round_ready() const { return active_count_ > 0 && submitted_count_ == active_count_; }

  // Runs rounds while every member has submitted; called and returns with
  // the lock held, releases it while the round runs.
  void run_ready_rounds(std::unique_lock<std::mutex>& lock) {
    while (!running_ && round_ready()) {
      int participant_count = 0;
      for (const auto& m : members_) {
        if (!m->active || !m->submitted) continue;
        m->submitted = false;
        participants_[participant_count++] = m.get();
      }
      submitted_count_ = 0;
      running_ = true;
      lock.unlock();
      round_.run(participants_.data(), participant_count);
      lock.lock();
      running_ = false;
      for (int p = 0; p < participant_count; ++p) participants_[p]->waiting = false;
      round_finished_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable round_finished_;
  std::vector<std::unique_ptr<Request>> members_;  // slots, reused after a member leaves
  std::vector<Request*> participants_;             // of the current round
  int active_count_ = 0;
  int submitted_count_ = 0;
  bool running_ = false;
  typename Packing::Round round_;
};

}  // namespace estimator
