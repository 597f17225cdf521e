#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "common/run_constants.h"
#include "estimation/least_squares_solver.h"
#include "estimation/model_estimation.h"
#include "estimation/model_genetic_search.h"
#include "estimation/search_hooks.h"
#include "experiment/estimator_choice.h"

namespace estimator {

// One experiment on a model file's model, in memory.
struct ModelExperimentInputs {
  std::vector<double> initial_state;     // one per state
  std::vector<double> exact_parameters;  // one per parameter
  SamplingPlan plan;
  // Rows 0 .. steps, one relative perturbation per measured component; empty:
  // the measurements equal the exact trajectory.
  std::vector<std::vector<double>> noise;
  // The search box, one bound per parameter on each side; both empty: 0.5
  // to 1.5 times each exact value. The genetic draws and every
  // least-squares fit keep inside it.
  std::vector<double> lower_bounds{}, upper_bounds{};
  // A cvodes model: the plan's times (plan.indices then run 1 .. N, noise
  // has one row per plan point), and whether the initial state is the
  // model's [initial_values], following the parameters tried.
  std::vector<double> plan_times{};
  bool model_initial_values = false;
};

struct ModelExperimentSettings {
  int32_t seed = 0;
  Estimator estimator = Estimator::multistart;
  int starts = default_start_count;
  // The genetic searches' worker threads; 0: one per available processor.
  // The result does not depend on it. A study running replicates side by
  // side gives each one thread.
  int thread_count = 1;
  LeastSquaresOptions fit_options;
  // Hears of every search, generation and solver iteration, as for the
  // built-in model; its variance estimates have one entry per observable.
  SearchObserver* observer = nullptr;
  // When set, makes the genetic searches' evaluator for the experiment's
  // context instead of the model's own batch evaluator on thread_count
  // threads (a study uses it to share integrations between replicates).
  // The evaluator must match the model's own bit for bit.
  std::function<std::unique_ptr<ModelIndividualEvaluator>(const ModelContext&)> make_evaluator;
};

struct ModelExperimentResult {
  std::vector<double> estimate;
  ModelErrors errors;
  double functional = 0.0;
  int ols_iteration = 0;
  std::vector<double> variance_estimates;  // after the last update (weighted: the scales c_k)
  // Weighted: the per-point variances after the last reweighting
  // (observable_count per point of the plan; +infinity: no weight), and the
  // most points any reweighting left without a weight.
  std::vector<double> point_variances;
  int points_without_weight = 0;
  // Genetic and refined: the generations of each search; multistart: the
  // solver iterations of each reweighting iteration, all its fits together.
  std::array<int, ols_iteration_limit> generations{};
  // Refined: the solver iterations of each search's polish.
  std::array<int, ols_iteration_limit> polish_iterations{};
  int searches_without_finite_result = 0;
  // Refined: the last search's functional before its polish minus the
  // final one; NaN for the other estimators.
  double search_gap = std::numeric_limits<double>::quiet_NaN();
  std::string failure_reason;  // empty unless the result is not meaningful
  bool failed() const { return !failure_reason.empty(); }
};

// The experiment's measurements and the estimate's trajectory, kept for the
// caller's result files.
struct ModelExperimentBuffers {
  ModelTrajectory measured;
  ModelScratch scratch;  // scratch.trajectory: the estimate's trajectory after a run
};

// The exact trajectory of `inputs` perturbed at the plan's indices: each
// measured component y becomes y * n + y. A cvodes model (`module` unused)
// is integrated at 0 and the plan's times; "" or the solver's reason.
std::string make_model_measurements(const ModelDefinition& model, const ModelModule* module,
                                    const ModelExperimentInputs& inputs, ModelTrajectory& measured);

inline void make_model_measurements(const ModelDefinition& model, const ModelModule& module,
                                    const ModelExperimentInputs& inputs, ModelTrajectory& measured) {
  make_model_measurements(model, &module, inputs, measured);
}

// The evaluation context of `inputs` on `measured` (`module` null for a
// cvodes model).
ModelContext model_experiment_context(const ModelDefinition& model, const ModelModule* module,
                                      const ModelExperimentInputs& inputs, const ModelTrajectory& measured);

// Makes the measurements, runs the ten reweighting iterations of the chosen
// estimator (the built-in model's algorithms, draws and tolerances: genetic
// searches, optionally polished by least squares, multistart, or the
// weighted estimator with its per-point variances linearised in the
// measured components as model_variance_functions says) and measures the
// estimate. Bad settings or inputs of the wrong length throw
// std::invalid_argument; a failed search or fit is a result with its reason.
ModelExperimentResult run_model_experiment(const ModelDefinition& model, const ModelModule* module,
                                           const ModelExperimentInputs& inputs,
                                           const ModelExperimentSettings& settings, ModelExperimentBuffers& buffers);

inline ModelExperimentResult run_model_experiment(const ModelDefinition& model, const ModelModule& module,
                                                  const ModelExperimentInputs& inputs,
                                                  const ModelExperimentSettings& settings,
                                                  ModelExperimentBuffers& buffers) {
  return run_model_experiment(model, &module, inputs, settings, buffers);
}

}  // namespace estimator
