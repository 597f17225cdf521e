/*
 * Evaluates parameter sets one after another: each is integrated over the whole run grid into the
 * caller's buffers, then compared with the measurements at the plan's points.
 */
#include "estimation/scalar_evaluator.h"

#include "measurements/weighted_functional.h"

namespace estimator {

void integrate_parameter_set(const MeasurementContext& context, const parameter_set& genes,
                             EvaluationBuffers& buffers) {
  buffers.trial_parameters = genes;
  integrate_over_run_grid(*context.initial_state, buffers.trial_parameters, buffers.workspace,
                          buffers.model_trajectory);
}

double evaluate_parameter_set(const MeasurementContext& context, const parameter_set& genes,
                              const double* variance_estimates, EvaluationBuffers& buffers) {
  integrate_parameter_set(context, genes, buffers);
  return weighted_functional(buffers.model_trajectory.rows(), context.measured_trajectory->rows(),
                             variance_estimates, context.plan);
}

void ScalarEvaluator::evaluate_batch(const parameter_set* individuals, int count,
                                     const double* variance_estimates, double* functional) {
  check_batch_count(count);
  for (int i = 0; i < count; ++i) {
    // Each pass overwrites the same buffers, so after a batch they hold the last individual's
    // parameters and trajectory, not the best one's. Sharing them also rules out concurrent calls
    // on the same buffers.
    functional[i] = evaluate_parameter_set(context_, individuals[i], variance_estimates, buffers_);
  }
}

}  // namespace estimator
