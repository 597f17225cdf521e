#pragma once

#include <stdexcept>
#include <string>

#include "common/run_constants.h"

namespace estimator {

// Scores a batch of individuals against the measurements. The genetic search
// asks for its evaluations through this interface only, a batch at a time
// (the initial population, then each generation's offspring), so that the
// whole batch can be integrated together. `Individual` is the model's
// parameter set: the built-in model's fixed-size one, or a model file's
// run-time-sized one.
//
// Thread safety: an evaluator serves one search at a time; evaluators made
// by one packed evaluation group may be used from different threads at once.
template <class Individual>
class BatchEvaluatorOf {
 public:
  virtual ~BatchEvaluatorOf() = default;

  // Writes the weighted functional of individuals[i] under
  // variance_estimates (one per observable) into functional[i], for
  // i < count. An evaluator with fixed buffers throws
  // std::invalid_argument for a count outside 0..10 (check_batch_count).
  virtual void evaluate_batch(const Individual* individuals, int count, const double* variance_estimates,
                              double* functional) = 0;
};

using BatchEvaluator = BatchEvaluatorOf<parameter_set>;

// The batch sizes every evaluator accepts: 0 to one population.
inline void check_batch_count(int count) {
  if (count < 0 || count > population_size) {
    throw std::invalid_argument("a batch holds 0 to " + std::to_string(population_size) + " individuals, not " +
                                std::to_string(count));
  }
}

}  // namespace estimator
