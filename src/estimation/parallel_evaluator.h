#pragma once

#include <array>
#include <memory>
#include <vector>

#include "estimation/batch_evaluator.h"
#include "estimation/evaluation_context.h"
#include "estimation/worker_pool.h"
#include "measurements/weighted_functional.h"
#include "model/batch_integration.h"

namespace estimator {

// The fast evaluation: a batch is split over persistent worker threads, and
// each thread integrates its individuals together, one per SIMD lane, in
// one kernel call (eight lanes to a chain, its chains interleaved), keeping
// only the sampled states. Results equal ScalarEvaluator's bit for
// bit, whatever the thread count and instruction set.
class ParallelEvaluator final : public BatchEvaluator {
 public:
  // thread_count 0 means one per available processor (at most one per
  // individual of a batch).
  ParallelEvaluator(const MeasurementContext& context, int thread_count = 0,
                    SimdTarget target = best_simd_target());

  void evaluate_batch(const parameter_set* individuals, int count,
                      const double* variance_estimates, double* functional) override;

  int thread_count() const { return pool_.thread_count(); }
  SimdTarget simd_target() const { return target_; }

 private:
  void evaluate_share(int thread_index);

  state_vector initial_state_;
  SamplingPlan plan_;
  std::array<ObservedComponents, SamplingPlan::max_points> measured_{};
  ChainIntegrator integrator_;
  SimdTarget target_;
  // A thread's share of a batch fills at most this many chains.
  static constexpr int max_chunks = (population_size + batch_lane_count - 1) / batch_lane_count;
  struct ThreadBuffers {
    LaneParameters parameters[max_chunks];
    LaneSamples samples[max_chunks][SamplingPlan::max_points];
  };
  // Per-thread buffers, allocated once.
  std::vector<ThreadBuffers> buffers_;
  // The batch being evaluated.
  const parameter_set* individuals_ = nullptr;
  int count_ = 0;
  double weights_[observable_count] = {};
  double* functional_ = nullptr;
  WorkerPool pool_;
};

}  // namespace estimator
