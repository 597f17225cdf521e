#pragma once

#include "common/run_constants.h"

namespace estimator {

// Scores a batch of individuals against the measurements. The genetic search
// asks for its evaluations through this interface only, a batch at a time
// (the initial population, then each generation's offspring), so that the
// whole batch can be integrated together.
class BatchEvaluator {
 public:
  virtual ~BatchEvaluator() = default;

  // Writes the weighted functional of individuals[i] under
  // variance_estimates into functional[i], for i < count (count <= 10).
  virtual void evaluate_batch(const parameter_set* individuals, int count,
                              const double* variance_estimates, double* functional) = 0;
};

}  // namespace estimator
