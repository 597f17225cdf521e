#pragma once

#include "estimation/batch_evaluator.h"
#include "estimation/evaluation_context.h"

namespace estimator {

// The reference evaluation: one individual at a time, the whole trajectory
// integrated into the shared buffers. Every faster path must match it bit
// for bit.
double evaluate_parameter_set(const MeasurementContext& context, const parameter_set& genes,
                              const double* variance_estimates, EvaluationBuffers& buffers);

class ScalarEvaluator final : public BatchEvaluator {
 public:
  ScalarEvaluator(const MeasurementContext& context, EvaluationBuffers& buffers)
      : context_(context), buffers_(buffers) {}

  void evaluate_batch(const parameter_set* individuals, int count,
                      const double* variance_estimates, double* functional) override;

 private:
  MeasurementContext context_;
  EvaluationBuffers& buffers_;
};

}  // namespace estimator
