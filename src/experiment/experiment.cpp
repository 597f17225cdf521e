#include "experiment/experiment.h"

#include <memory>
#include <stdexcept>

#include "estimation/parallel_evaluator.h"
#include "estimation/scalar_evaluator.h"
#include "experiment/least_squares_estimators.h"
#include "model/integrate_trajectory.h"

namespace estimator {

SamplingPlan measurement_plan(const ExperimentInputs& inputs) {
  return inputs.plan ? *inputs.plan : sampling_plan(inputs.measurement_count);
}

ExperimentResult run_experiment_in_memory(const ExperimentInputs& inputs, const ExperimentSettings& settings,
                                          ExperimentBuffers& buffers) {
  if (settings.starts < 1 || settings.starts > max_start_count) {
    throw std::invalid_argument("starts must lie in 1 .. " + std::to_string(max_start_count));
  }
  if (settings.estimator != Estimator::genetic) throw_if_invalid(settings.fit_options);
  UniformRandom random;
  random.set_random_seed(settings.seed);

  // The exact trajectory, turned into the measured one at the plan's indices.
  integrate_over_run_grid(inputs.initial_state, inputs.exact_parameters, buffers.evaluation.workspace,
                          buffers.measured);
  const SamplingPlan plan = measurement_plan(inputs);
  make_synthetic_measurements(inputs.noise, plan, buffers.measured.rows());

  // Estimation, then the error measures of the estimate.
  const MeasurementContext context{&inputs.initial_state, &buffers.measured, plan};
  ExperimentResult result;
  if (settings.estimator == Estimator::multistart || settings.estimator == Estimator::weighted) {
    const MultistartResult fitted =
        settings.estimator == Estimator::multistart
            ? run_multistart_iterations(context, inputs.exact_parameters, settings.starts, settings.fit_options,
                                        random, buffers.evaluation, settings.observer)
            : run_weighted_iterations(context, inputs.exact_parameters, settings.starts, settings.fit_options, random,
                                      buffers.evaluation, settings.observer);
    result.estimate = fitted.estimate;
    result.functional = fitted.functional;
    result.ols_iteration = fitted.ols_iteration;
    result.variance_estimates = fitted.variance_estimates;
    result.generations = fitted.solver_iterations;
    result.point_variances = fitted.point_variances;
    result.points_without_weight = fitted.points_without_weight;
    if (fitted.failed) {
      result.searches_without_finite_result = 1;
      result.failure_reason = fitted.failure_reason;
    }
  } else {
    std::unique_ptr<BatchEvaluator> evaluator;
    if (settings.make_evaluator) {
      evaluator = settings.make_evaluator(context);
    } else if (settings.engine == EvaluationEngine::scalar) {
      evaluator = std::make_unique<ScalarEvaluator>(context, buffers.evaluation);
    } else {
      evaluator = std::make_unique<ParallelEvaluator>(context, settings.thread_count, settings.simd_target);
    }
    std::unique_ptr<RefinedPolisher> polisher;
    if (settings.estimator == Estimator::refined) {
      polisher = std::make_unique<RefinedPolisher>(context, inputs.exact_parameters, settings.fit_options,
                                                   buffers.evaluation, settings.observer);
    }
    const OlsResult ols = run_ols_iterations(context, inputs.exact_parameters, *evaluator, random, buffers.search,
                                             buffers.evaluation, settings.observer, polisher.get());
    evaluator.reset();
    result.estimate = buffers.search.population[0];
    result.functional = buffers.search.population_functional[0];
    result.ols_iteration = ols.ols_iteration;
    result.variance_estimates = ols.variance_estimates;
    result.generations = ols.generations;
    result.searches_without_finite_result = ols.searches_without_finite_result;
    if (polisher) {
      result.polish_iterations = polisher->fit_iterations();
      result.search_gap = polisher->last_search_functional() - result.functional;
    }
    result.failure_reason = searches_failure_reason(ols.searches_without_finite_result);
  }
  result.errors = compute_error_measures(context, inputs.exact_parameters, result.estimate, buffers.evaluation);
  return result;
}

}  // namespace estimator
