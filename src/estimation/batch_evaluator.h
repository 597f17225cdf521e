#pragma once

#include <stdexcept>
#include <string>

#include "common/run_constants.h"

namespace estimator {

// Scores a batch of individuals against the measurements. The genetic search
// asks for its evaluations through this interface only, a batch at a time
// (the initial population, then each generation's offspring), so that the
// whole batch can be integrated together.
//
// Thread safety: an evaluator serves one search at a time; evaluators made
// by one PackedEvaluationGroup may be used from different threads at once.
class BatchEvaluator {
 public:
  virtual ~BatchEvaluator() = default;

  // Writes the weighted functional of individuals[i] under
  // variance_estimates into functional[i], for i < count. Throws
  // std::invalid_argument for a count outside 0..10 (check_batch_count),
  // which the evaluators' fixed buffers could not hold.
  virtual void evaluate_batch(const parameter_set* individuals, int count,
                              const double* variance_estimates, double* functional) = 0;
};

// The batch sizes every evaluator accepts: 0 to one population.
inline void check_batch_count(int count) {
  if (count < 0 || count > population_size) {
    throw std::invalid_argument("a batch holds 0 to " + std::to_string(population_size) + " individuals, not " +
                                std::to_string(count));
  }
}

}  // namespace estimator
