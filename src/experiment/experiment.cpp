#include "experiment/experiment.h"

#include <memory>

#include "estimation/parallel_evaluator.h"
#include "estimation/scalar_evaluator.h"
#include "model/integrate_trajectory.h"

namespace estimator {

ExperimentResult run_experiment_in_memory(const ExperimentInputs& inputs, const ExperimentSettings& settings,
                                          ExperimentBuffers& buffers) {
  UniformRandom random;
  random.set_random_seed(settings.seed);

  // The exact trajectory, turned into the measured one at the plan's indices.
  integrate_over_run_grid(inputs.initial_state, inputs.exact_parameters, buffers.evaluation.workspace,
                          buffers.measured);
  const SamplingPlan plan = sampling_plan(inputs.measurement_count);
  make_synthetic_measurements(inputs.noise, plan, buffers.measured.rows());

  // Estimation, then the error measures of the estimate.
  const MeasurementContext context{&inputs.initial_state, &buffers.measured, plan};
  std::unique_ptr<BatchEvaluator> evaluator;
  if (settings.make_evaluator) {
    evaluator = settings.make_evaluator(context);
  } else if (settings.engine == EvaluationEngine::scalar) {
    evaluator = std::make_unique<ScalarEvaluator>(context, buffers.evaluation);
  } else {
    evaluator = std::make_unique<ParallelEvaluator>(context, settings.thread_count, settings.simd_target);
  }
  const OlsResult ols = run_ols_iterations(context, inputs.exact_parameters, *evaluator, random, buffers.search,
                                           buffers.evaluation, settings.observer);
  evaluator.reset();

  ExperimentResult result;
  result.estimate = buffers.search.population[0];
  result.errors = compute_error_measures(context, inputs.exact_parameters, result.estimate, buffers.evaluation);
  result.functional = buffers.search.population_functional[0];
  result.ols_iteration = ols.ols_iteration;
  result.variance_estimates = ols.variance_estimates;
  result.generations = ols.generations;
  result.searches_without_finite_result = ols.searches_without_finite_result;
  return result;
}

}  // namespace estimator
