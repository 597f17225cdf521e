/*
 * Runs one experiment on the built-in model in memory, by giving run_experiment_steps an object
 * that carries out each step on the caller's buffers. The measurement context is built first and
 * points at buffers.measured, which is filled only when the measurements are made; the searches
 * and fits then read them through that context. One generator, seeded by the step driver, is
 * handed to the chosen estimator, so the order of draws affects the result. Whichever estimator
 * runs, its outcome is copied into the same ExperimentResult before the estimate is measured.
 */
#include "experiment/experiment.h"

#include <memory>

#include "estimation/parallel_evaluator.h"
#include "estimation/scalar_evaluator.h"
#include "experiment/experiment_steps.h"
#include "experiment/least_squares_estimators.h"
#include "model/integrate_trajectory.h"

namespace estimator {

SamplingPlan measurement_plan(const ExperimentInputs& inputs) {
  return inputs.plan ? *inputs.plan : sampling_plan(inputs.measurement_count);
}

namespace {

// The built-in model's steps of run_experiment_steps: fixed-size buffers,
// the packed or scalar evaluators of the genetic searches.
class BuiltinExperiment {
 public:
  // The context takes the addresses of inputs.initial_state and buffers.measured, so both must
  // outlive this object; the measured rows need not be filled yet.
  BuiltinExperiment(const ExperimentInputs& inputs, const ExperimentSettings& settings, ExperimentBuffers& buffers)
      : inputs_(inputs),
        settings_(settings),
        buffers_(buffers),
        context_{&inputs.initial_state, &buffers.measured, measurement_plan(inputs)} {}

  void check_inputs() const {}  // fixed-size: every input fits

  // The exact trajectory, turned into the measured one at the plan's indices.
  bool make_measurements(ExperimentResult&) {
    integrate_over_run_grid(inputs_.initial_state, inputs_.exact_parameters, buffers_.evaluation.workspace,
                            buffers_.measured);
    // The noise goes onto the rows just integrated, so it must come second: integrating afterwards
    // would overwrite it.
    make_synthetic_measurements(inputs_.noise, context_.plan, buffers_.measured.rows());
    return true;
  }

  void run_reweighted_fits(UniformRandom& random, bool per_point, ExperimentResult& result) {
    const MultistartResult fitted =
        per_point ? run_weighted_iterations(context_, inputs_.exact_parameters, settings_.starts,
                                            settings_.fit_options, random, buffers_.evaluation, settings_.observer)
                  : run_multistart_iterations(context_, inputs_.exact_parameters, settings_.starts,
                                              settings_.fit_options, random, buffers_.evaluation, settings_.observer);
    result.estimate = fitted.estimate;
    result.functional = fitted.functional;
    result.ols_iteration = fitted.ols_iteration;
    result.variance_estimates = fitted.variance_estimates;
    result.generations = fitted.solver_iterations;
    result.point_variances = fitted.point_variances;
    result.points_without_weight = fitted.points_without_weight;
    result.failure_reason = fitted.failure_reason;
  }

  // A make_evaluator from the settings wins over the engine setting, and thread_count and
  // simd_target matter only when the parallel evaluator is built here.
  void run_genetic_searches(UniformRandom& random, ExperimentResult& result) {
    std::unique_ptr<BatchEvaluator> evaluator;
    if (settings_.make_evaluator) {
      evaluator = settings_.make_evaluator(context_);
    } else if (settings_.engine == EvaluationEngine::scalar) {
      evaluator = std::make_unique<ScalarEvaluator>(context_, buffers_.evaluation);
    } else {
      evaluator = std::make_unique<ParallelEvaluator>(context_, settings_.thread_count, settings_.simd_target);
    }
    std::unique_ptr<RefinedPolisher> polisher;
    if (settings_.estimator == Estimator::refined) {
      polisher = std::make_unique<RefinedPolisher>(context_, inputs_.exact_parameters, settings_.fit_options,
                                                   buffers_.evaluation, settings_.observer);
    }
    // The polisher pointer is null for the genetic estimator. For the refined one the polisher
    // shares buffers_.evaluation with this call, so the two cannot run at the same time.
    const OlsResult ols = run_ols_iterations(context_, inputs_.exact_parameters, *evaluator, random, buffers_.search,
                                             buffers_.evaluation, settings_.observer, polisher.get());
    // The searches are over, so the evaluator and what it owns are released before the results are
    // copied and measured.
    evaluator.reset();
    result.estimate = buffers_.search.population[0];
    result.functional = buffers_.search.population_functional[0];
    result.ols_iteration = ols.ols_iteration;
    result.variance_estimates = ols.variance_estimates;
    result.generations = ols.generations;
    result.searches_without_finite_result = ols.searches_without_finite_result;
    if (polisher) {
      result.polish_iterations = polisher->fit_iterations();
      // result.functional must already be set here. If the last search reached 2.5 and its polish
      // 2.0, the gap is 0.5; a polish that was not kept gives 0.
      result.search_gap = polisher->last_search_functional() - result.functional;
    }
    result.failure_reason = searches_failure_reason(ols.searches_without_finite_result);
  }

  // Runs last because it leaves the estimate's trajectory in buffers_.evaluation, which a later
  // fit would overwrite.
  void measure_estimate(ExperimentResult& result) {
    result.errors = compute_error_measures(context_, inputs_.exact_parameters, result.estimate, buffers_.evaluation);
  }

 private:
  const ExperimentInputs& inputs_;
  const ExperimentSettings& settings_;
  ExperimentBuffers& buffers_;
  const MeasurementContext context_;
};

}  // namespace

ExperimentResult run_experiment_in_memory(const ExperimentInputs& inputs, const ExperimentSettings& settings,
                                          ExperimentBuffers& buffers) {
  BuiltinExperiment problem(inputs, settings, buffers);
  ExperimentResult result;
  run_experiment_steps(problem, settings, result);
  return result;
}

}  // namespace estimator
