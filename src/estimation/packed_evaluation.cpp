#include "estimation/packed_evaluation.h"

#include <algorithm>

// A member's evaluator: forwards its batches to the group and leaves the
// group when destroyed.
class PackedMember final : public BatchEvaluator {
 public:
  PackedMember(PackedEvaluationGroup& group, PackedRequest& request) : group_(group), request_(request) {}
  ~PackedMember() override { group_.leave(request_); }
  PackedMember(const PackedMember&) = delete;
  PackedMember& operator=(const PackedMember&) = delete;

  void evaluate_batch(const parameter_set* individuals, int count, const double* variance_estimates,
                      double* functional) override {
    group_.evaluate(request_, individuals, count, variance_estimates, functional);
  }

 private:
  PackedEvaluationGroup& group_;
  PackedRequest& request_;
};

namespace {
int resolved_thread_count(int requested) { return std::max(1, requested > 0 ? requested : available_processor_count()); }
}  // namespace

PackedEvaluationGroup::PackedEvaluationGroup(int thread_count, SimdTarget target)
    : integrator_(chain_integrator_for(target)), pool_(resolved_thread_count(thread_count)) {}

PackedEvaluationGroup::~PackedEvaluationGroup() = default;

std::unique_ptr<BatchEvaluator> PackedEvaluationGroup::join(const MeasurementContext& context) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The round's buffers may grow below: never while a round reads them.
  round_finished_.wait(lock, [this] { return !running_; });
  auto slot = std::find_if(members_.begin(), members_.end(), [](const auto& m) { return !m->active; });
  if (slot == members_.end()) {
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
  auto evaluator = std::make_unique<PackedMember>(*this, member);
  member.active = true;
  ++active_count_;
  return evaluator;
}

std::function<std::unique_ptr<BatchEvaluator>(const MeasurementContext&)> PackedEvaluationGroup::evaluator_factory() {
  return [this](const MeasurementContext& context) { return join(context); };
}

void PackedEvaluationGroup::evaluate(PackedRequest& member, const parameter_set* individuals, int count,
                                     const double* variance_estimates, double* functional) {
  if (count <= 0) return;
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

void PackedEvaluationGroup::leave(PackedRequest& member) {
  std::unique_lock<std::mutex> lock(mutex_);
  member.active = false;
  --active_count_;
  // The others may have been waiting only for this member.
  run_ready_rounds(lock);
}

bool PackedEvaluationGroup::round_ready() const { return active_count_ > 0 && submitted_count_ == active_count_; }

void PackedEvaluationGroup::run_ready_rounds(std::unique_lock<std::mutex>& lock) {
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
    round_.pack(participants_.data(), participant_count);
    if (round_.chain_count() > 0) {
      auto task = [this](int t) { round_.integrate_share(t, pool_.thread_count(), integrator_); };
      pool_.run(task);
    }
    round_.sum_functionals();
    lock.lock();
    running_ = false;
    for (int p = 0; p < participant_count; ++p) participants_[p]->waiting = false;
    round_finished_.notify_all();
  }
}
