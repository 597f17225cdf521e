#include "estimation/parallel_evaluator.h"

#include <algorithm>

#include "estimation/lane_packing.h"

namespace estimator {

namespace {
// More threads than a batch has individuals would have nothing to do.
int evaluator_thread_count(int requested) { return std::clamp(resolve_thread_count(requested), 1, population_size); }
}  // namespace

ParallelEvaluator::ParallelEvaluator(const MeasurementContext& context, int thread_count,
                                     SimdTarget target)
    : initial_state_(*context.initial_state),
      plan_(context.plan),
      integrator_(chain_integrator_for(target)),
      target_(target),
      buffers_(static_cast<size_t>(evaluator_thread_count(thread_count))),
      pool_(evaluator_thread_count(thread_count)) {
  for (int s = 0; s < plan_.count; ++s) {
    measured_[s] = observed_at(context.measured_trajectory->rows(), plan_.indices[s]);
  }
}

void ParallelEvaluator::evaluate_batch(const parameter_set* individuals, int count,
                                       const double* variance_estimates, double* functional) {
  check_batch_count(count);
  individuals_ = individuals;
  count_ = count;
  functional_ = functional;
  observable_weights(variance_estimates, weights_);
  auto task = [this](int thread_index) noexcept { evaluate_share(thread_index); };
  pool_.run(task);
}

// Thread t takes a contiguous share of the batch, cuts it into chunks of up
// to eight lanes and integrates all its chunks in one call, as independent
// chains whose latencies overlap; each lane's functional is then summed in
// the reference order from its samples.
void ParallelEvaluator::evaluate_share(int t) {
  const int threads = pool_.thread_count();
  const int begin = count_ * t / threads;
  const int end = count_ * (t + 1) / threads;
  ThreadBuffers& buffers = buffers_[t];
  LaneChain chains[max_chunks];
  int chunk_count = 0;
  for (int chunk = begin; chunk < end; chunk += batch_lane_count, ++chunk_count) {
    const int lanes = std::min(batch_lane_count, end - chunk);
    LaneParameters& parameters = buffers.parameters[chunk_count];
    for (int lane = 0; lane < batch_lane_count; ++lane) {
      // Idle lanes repeat the chunk's first individual and are ignored.
      put_in_lane(parameters, lane, individuals_[chunk + (lane < lanes ? lane : 0)]);
    }
    chains[chunk_count] = {initial_state_.data(), &parameters, plan_.indices.data(), plan_.count,
                           buffers.samples[chunk_count]};
  }
  if (chunk_count > 0 && plan_.count > 0) integrator_(chains, chunk_count);
  for (int i = begin; i < end; ++i) {
    functional_[i] = lane_functional(buffers.samples[(i - begin) / batch_lane_count], (i - begin) % batch_lane_count,
                                     plan_.count, measured_.data(), weights_);
  }
}

}  // namespace estimator
