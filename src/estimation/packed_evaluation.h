#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "estimation/batch_evaluator.h"
#include "estimation/evaluation_context.h"
#include "estimation/packed_cell.h"
#include "estimation/packed_rounds.h"
#include "estimation/worker_pool.h"

namespace estimator {

// Several searches, each on its own thread, share their integrations: a
// member joins the cell (one per processor) with the fewest members, and
// each evaluate_batch waits for its cell's round, in which every member's
// batch is packed eight lanes to a chain and integrated as the packing's
// chains; cells run side by side. A member leaves when its evaluator is
// destroyed, so the others never wait on a finished search. Every
// functional equals the one-at-a-time evaluator's bit for bit; the group
// must outlive its members (destroying it with members left is a fault).
// `Packing` is the model's side of the cells (see PackedCell).
//
// Thread safety: join() may be called from any thread at once; each
// evaluator it returns serves one thread at a time, and evaluators of
// one group may be used from different threads at once.
template <class Packing>
class PackedGroup {
 public:
  using Context = typename Packing::Context;
  using Evaluator = BatchEvaluatorOf<typename Packing::Individual>;

  // thread_count 0: one cell per available processor.
  explicit PackedGroup(int thread_count = 0, typename Packing::Option option = Packing::default_option()) {
    for (int c = 0; c < std::max(1, resolve_thread_count(thread_count)); ++c) {
      cells_.push_back(std::make_unique<PackedCell<Packing>>(option));
    }
  }
  PackedGroup(const PackedGroup&) = delete;
  PackedGroup& operator=(const PackedGroup&) = delete;

  // A new member scoring against `context` (copied as the packing says).
  std::unique_ptr<Evaluator> join(const Context& context) {
    const std::lock_guard<std::mutex> lock(join_mutex_);
    PackedCell<Packing>* emptiest = cells_[0].get();
    int fewest = emptiest->active_count();
    for (size_t c = 1; c < cells_.size(); ++c) {
      const int members = cells_[c]->active_count();
      if (members < fewest) {
        fewest = members;
        emptiest = cells_[c].get();
      }
    }
    auto& request = emptiest->join(context);
    try {
      return std::make_unique<Member>(*emptiest, request);
    } catch (...) {
      emptiest->leave(request);  // a member without an evaluator would be waited on forever
      throw;
    }
  }

  // join as a factory for the experiment settings' make_evaluator.
  std::function<std::unique_ptr<Evaluator>(const Context&)> evaluator_factory() {
    return [this](const Context& context) { return join(context); };
  }

  int thread_count() const { return static_cast<int>(cells_.size()); }

 private:
  // A member's evaluator: forwards its batches to its cell and leaves the
  // cell when destroyed.
  class Member final : public Evaluator {
   public:
    using Request = typename Packing::Request;
    Member(PackedCell<Packing>& cell, Request& request) : cell_(cell), request_(request) {}
    ~Member() override { cell_.leave(request_); }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    void evaluate_batch(const typename Packing::Individual* individuals, int count, const double* variance_estimates,
                        double* functional) override {
      cell_.evaluate(request_, individuals, count, variance_estimates, functional);
    }

   private:
    PackedCell<Packing>& cell_;
    Request& request_;
  };

  std::mutex join_mutex_;  // one join at a time, so that cells fill evenly
  std::vector<std::unique_ptr<PackedCell<Packing>>> cells_;
};

// The built-in model's group: a member scores against a MeasurementContext
// (copied; the context's objects need not outlive the join).
using PackedEvaluationGroup = PackedGroup<BuiltinPacking>;
extern template class PackedGroup<BuiltinPacking>;

}  // namespace estimator
