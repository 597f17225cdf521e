/*
 * Runs one experiment on a model described by a ModelDefinition, with sizes known only at run
 * time. Inputs are checked first, then the measurements are made, and only then is the
 * ModelContext built that the estimators and the final integration use. Multistart and weighted
 * fits go through run_reweighted_fits with an adapter, while genetic and refined runs pass three
 * callbacks to run_search_iterations. Models with the cvodes integrator store time 0 and the
 * plan's points as columns; the others store a full grid of steps, and this difference decides how
 * plan indices and noise rows are matched.
 */
#include "experiment/model_experiment.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <utility>

#include "estimation/genetic_search.h"
#include "estimation/model_genetic_search.h"
#include "estimation/ols_iterations.h"
#include "experiment/experiment_steps.h"
#include "experiment/least_squares_estimators.h"
#include "experiment/reweighted_fits.h"
#include "random/uniform_random.h"

namespace estimator {

ModelContext model_experiment_context(const ModelDefinition& model, const ModelModule* module,
                                      const ModelExperimentInputs& inputs, const ModelTrajectory& measured) {
  ModelContext context;
  context.model = &model;
  context.module = module;
  context.initial_state = inputs.initial_state;
  // The context keeps pointers to the model and to the measured trajectory, so both must outlive
  // it.
  context.measured = &measured;
  context.plan = inputs.plan;
  context.lower_bounds = inputs.lower_bounds;
  context.upper_bounds = inputs.upper_bounds;
  if (model.integrator == ModelDefinition::Integrator::cvodes) {
    // Time 0 takes column 0, which shifts the plan's times by one: plan times 5 and 10 give
    // columns 0, 5 and 10, so plan index 2 means time 10.
    context.column_times.push_back(0.0);
    context.column_times.insert(context.column_times.end(), inputs.plan_times.begin(), inputs.plan_times.end());
    context.model_initial_values = inputs.model_initial_values;
  }
  return context;
}

// Returns an empty string on success and the reason on failure. Noise is applied in place on the
// exact trajectory, so the integration has to finish first.
std::string make_model_measurements(const ModelDefinition& model, const ModelModule* module,
                                    const ModelExperimentInputs& inputs, ModelTrajectory& measured) {
  const bool adaptive = model.integrator == ModelDefinition::Integrator::cvodes;
  if (adaptive) {
    // The trajectory is the output here, so the context points at measurements that do not exist
    // yet; this context serves the integration alone and is dropped afterwards.
    const ModelContext context = model_experiment_context(model, nullptr, inputs, measured);
    AdaptiveScratch scratch;
    if (std::string failure = integrate_adaptive_model(context, inputs.exact_parameters.data(), measured, scratch);
        !failure.empty()) {
      return "the measurements' integration at the exact parameters failed: " + failure;
    }
  } else {
    // The grid includes both ends, so 100 steps need 101 columns. The resize must precede the
    // integration, which writes through the raw row pointers.
    measured.resize(static_cast<int>(model.states.size()), model.steps + 1);
    module->integrate(inputs.initial_state.data(), inputs.exact_parameters.data(), model.steps, model.final_time,
                      measured.rows.data());
  }
  // Without noise the exact trajectory itself serves as the measurements.
  if (inputs.noise.empty()) return "";
  for (const int j : inputs.plan) {
    // A cvodes model's noise rows are the plan's points; column j is point j - 1.
    const std::vector<double>& n = inputs.noise[static_cast<size_t>(adaptive ? j - 1 : j)];
    // Noise columns follow the list of measured components, while trajectory rows follow the
    // states: with components 0 and 2, noise column 1 changes state row 2. Unmeasured states and
    // columns outside the plan keep their exact values.
    for (size_t c = 0; c < model.components.size(); ++c) {
      double& value = measured.rows[static_cast<size_t>(model.components[c])][j];
      value = value * n[c] + value;  // not value * (1 + n): that can differ in the last bit
    }
  }
  return "";
}

namespace {

// Throws std::invalid_argument at the first problem found. The indexing in make_model_measurements
// relies on these checks, so a new input that is indexed there needs its check here.
void check_model_inputs(const ModelDefinition& model, const ModelExperimentInputs& inputs) {
  // The sizes come first because the box check below goes on to use the exact parameters.
  if (inputs.initial_state.size() != model.states.size() || inputs.exact_parameters.size() != model.parameters.size()) {
    throw std::invalid_argument("the initial state or the exact parameters do not fit the model");
  }
  std::string key;
  size_t parameter = 0;
  // key and parameter are filled in by the call. An index within the parameter count is added to
  // the message, as in KEY[2]; an index past the end leaves the subscript out.
  const std::string box_problem =
      parameter_box_problem(inputs.lower_bounds, inputs.upper_bounds, inputs.exact_parameters, key, parameter);
  if (!box_problem.empty()) {
    throw std::invalid_argument(key + (parameter < inputs.exact_parameters.size() ? "[" + std::to_string(parameter) + "]" : "") +
                                ": " + box_problem);
  }
  const bool adaptive = model.integrator == ModelDefinition::Integrator::cvodes;
  // Eleven plan times make 12 columns but need only 11 noise rows, since time 0 carries no noise.
  // A fixed grid of 100 steps has 101 columns and needs 101 noise rows, although only those at
  // plan indices are used.
  const size_t columns = adaptive ? inputs.plan_times.size() + 1 : static_cast<size_t>(model.steps) + 1;
  if (!inputs.noise.empty()) {
    if (inputs.noise.size() != (adaptive ? inputs.plan_times.size() : columns)) {
      throw std::invalid_argument(adaptive ? "noise rows != plan points" : "noise rows != steps + 1");
    }
    for (const auto& row : inputs.noise) {
      if (row.size() != model.components.size()) throw std::invalid_argument("noise columns != measured components");
    }
  }
  for (const int j : inputs.plan) {
    // Column 0 is the initial state and cannot be measured; for a cvodes model, index 0 would also
    // ask for noise row -1. With 12 columns the valid indices are 1 to 11.
    if (j < 1 || static_cast<size_t>(j) >= columns) throw std::invalid_argument("a plan index lies outside the model's grid");
  }
}

// A model file's side of the reweighted fits.
class ModelFits {
 public:
  // Holds references only, so the context, exact parameters, generator and scratch must outlive
  // the fits.
  ModelFits(const ModelContext& context, const std::vector<double>& exact, UniformRandom& random, ModelScratch& scratch)
      : context_(context), exact_(exact), random_(random), scratch_(scratch) {}
  std::vector<double> draw_start() {
    std::vector<double> start(exact_.size());
    // One gene after another from the shared generator; the order is part of what makes a seed
    // reproducible.
    for (size_t j = 0; j < start.size(); ++j) start[j] = draw_model_gene(context_, exact_, j, random_);
    return start;
  }
  ModelFit fit(const std::vector<double>& start, const LeastSquaresOptions& how, bool point_weights,
               const double* variances, const double* point_variances, FitObserver* observer) {
    // The flag decides which variance array is used; the other one is ignored for that fit.
    return point_weights
               ? fit_model_least_squares_point_weighted(context_, point_variances, exact_, start, how, scratch_, observer)
               : fit_model_least_squares(context_, variances, exact_, start, how, scratch_, observer);
  }
  void update_variances(const std::vector<double>& estimate, double* variances) {
    update_model_variances(context_, estimate.data(), scratch_, variances);
  }
  int update_point_variances(const std::vector<double>& estimate, double* scales, double* point_variances) {
    return update_model_point_variances(context_, estimate.data(), scratch_, scales, point_variances);
  }

 private:
  const ModelContext& context_;
  const std::vector<double>& exact_;
  UniformRandom& random_;
  ModelScratch& scratch_;
};

// The multistart estimator on a model, or (`per_point`) the weighted one.
void run_model_multistart(const ModelContext& context, const std::vector<double>& exact, int start_count,
                          const LeastSquaresOptions& options, UniformRandom& random, ModelScratch& scratch,
                          SearchObserver* observer, bool per_point, ModelExperimentResult& result) {
  // Starts from unit weights, with one variance per observable. The size comes from the context,
  // so the context must be complete before this call.
  result.variance_estimates.assign(static_cast<size_t>(context.observable_count()), 1.0);
  // One entry per observable and point: 2 observables at 11 points need 22. Multistart leaves the
  // vector as it is.
  if (per_point) result.point_variances.assign(static_cast<size_t>(context.observable_count() * context.plan.count), 1.0);
  ModelFits problem(context, exact, random, scratch);
  // The solver iteration counts go into result.generations, the field that holds generation counts
  // for the genetic estimators.
  run_reweighted_fits(problem, start_count, options, observer, per_point, result, result.generations,
                      result.failure_reason);
}

// Ten genetic searches, each (refined) polished by a least-squares fit from
// its best under the weights it ran under, kept when lower, then the
// variance update.
void run_model_genetic(const ModelContext& context, const std::vector<double>& exact,
                       const ModelExperimentSettings& settings, UniformRandom& random, ModelScratch& scratch,
                       ModelExperimentResult& result) {
  result.variance_estimates.assign(static_cast<size_t>(context.observable_count()), 1.0);
  // A custom evaluator replaces the batch evaluator, and settings.thread_count then has no effect
  // here. The evaluator is made once and reused by all the searches.
  const std::unique_ptr<ModelIndividualEvaluator> evaluator =
      settings.make_evaluator ? settings.make_evaluator(context)
                              : std::make_unique<ModelBatchEvaluator>(context, settings.thread_count);
  auto search = std::make_unique<ModelSearchState>();
  // These references stay bound to slot 0 of the search state, so they show each search's new best
  // and let the polish replace it in place. They are valid only while search lives.
  std::vector<double>& best = search->population[0];
  double& best_functional = search->ranks.population_functional[0];
  double last_search_functional = 0.0;  // refined: the last search's best before its polish
  // The three callbacks run a search, polish its best and update the variances. They share slot 0
  // and the scratch buffers, so the polish must come before the update for the new weights to
  // reflect the polished estimate.
  run_search_iterations(
      result.variance_estimates.data(), settings.observer, result.ols_iteration, result.generations,
      result.searches_without_finite_result,
      [&](const double* variances) {
        run_model_genetic_search(context, exact, variances, *evaluator, random, *search, settings.observer);
        return std::pair<int, double>{search->ranks.generation_count, best_functional};
      },
      [&](int iteration, const double* variances) {
        // The genetic estimator skips the polish here, so its best stays as the search left it and
        // its polish iteration counts are untouched.
        if (settings.estimator != Estimator::refined) return;
        // Overwritten at each polish, so after the loop it holds the value of the last search. It
        // must be read before polish_best can lower best_functional.
        last_search_functional = best_functional;
        const auto fit_from = [&](const std::vector<double>& from, FitObserver* relay) {
          return fit_model_least_squares(context, variances, exact, from, settings.fit_options, scratch, relay);
        };
        result.polish_iterations[static_cast<size_t>(iteration)] =
            polish_best(settings.observer, best, best_functional, fit_from);
      },
      [&](double* variances) { update_model_variances(context, best.data(), scratch, variances); });
  // Copied out because the search state is destroyed when this function returns.
  result.estimate = best;
  result.functional = best_functional;
  // A drop from 4.0 to 3.5 in the last polish gives a gap of 0.5, and a fit that was not kept
  // gives 0.
  if (settings.estimator == Estimator::refined) result.search_gap = last_search_functional - best_functional;
  result.failure_reason = searches_failure_reason(result.searches_without_finite_result);
}

// A model file's steps of run_experiment_steps: run-time-sized buffers, the
// model's batch evaluator for the genetic searches.
class ModelExperiment {
 public:
  ModelExperiment(const ModelDefinition& model, const ModelModule* module, const ModelExperimentInputs& inputs,
                  const ModelExperimentSettings& settings, ModelExperimentBuffers& buffers)
      : model_(model), module_(module), inputs_(inputs), settings_(settings), buffers_(buffers) {}

  void check_inputs() const { check_model_inputs(model_, inputs_); }

  // On failure the result gets the exact parameters as its estimate and one failed search, and
  // returning false ends the experiment before an estimator or measure_estimate runs.
  bool make_measurements(ModelExperimentResult& result) {
    result.failure_reason = make_model_measurements(model_, module_, inputs_, buffers_.measured);
    if (result.failed()) {
      result.estimate = inputs_.exact_parameters;
      result.searches_without_finite_result = 1;
      return false;
    }
    // The estimators and measure_estimate read context_, so it must be set before this returns
    // true.
    context_ = model_experiment_context(model_, module_, inputs_, buffers_.measured);
    return true;
  }

  void run_reweighted_fits(UniformRandom& random, bool per_point, ModelExperimentResult& result) {
    run_model_multistart(context_, inputs_.exact_parameters, settings_.starts, settings_.fit_options, random,
                         buffers_.scratch, settings_.observer, per_point, result);
  }

  void run_genetic_searches(UniformRandom& random, ModelExperimentResult& result) {
    run_model_genetic(context_, inputs_.exact_parameters, settings_, random, buffers_.scratch, result);
  }

  void measure_estimate(ModelExperimentResult& result) {
    // The error measures compare only the two parameter vectors; the integration is there for the
    // estimate's trajectory, which it leaves in buffers_.scratch for the caller.
    integrate_model(context_, result.estimate.data(), buffers_.scratch);
    result.errors = model_error_measures(inputs_.exact_parameters, result.estimate);
  }

 private:
  const ModelDefinition& model_;
  const ModelModule* module_;
  const ModelExperimentInputs& inputs_;
  const ModelExperimentSettings& settings_;
  ModelExperimentBuffers& buffers_;
  ModelContext context_;  // after the measurements
};

}  // namespace

// The caller owns the buffers and can read the measurements and the estimate's trajectory from
// them afterwards. Invalid settings or inputs throw, while a failed integration of the
// measurements comes back as a result with its reason.
ModelExperimentResult run_model_experiment(const ModelDefinition& model, const ModelModule* module,
                                           const ModelExperimentInputs& inputs,
                                           const ModelExperimentSettings& settings, ModelExperimentBuffers& buffers) {
  ModelExperiment problem(model, module, inputs, settings, buffers);
  ModelExperimentResult result;
  run_experiment_steps(problem, settings, result);
  return result;
}

}  // namespace estimator
