#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/run_constants.h"
#include "estimation/evaluation_context.h"
#include "estimation/genetic_search.h"
#include "estimation/least_squares_solver.h"
#include "estimation/ols_iterations.h"
#include "estimation/search_hooks.h"
#include "experiment/estimator_choice.h"
#include "measurements/synthetic_measurements.h"
#include "model/batch_integration.h"
#include "model/trajectory.h"

namespace estimator {

// One experiment in memory: inputs in, results out, no file I/O. The run
// driver reads its inputs from files and writes its results; a study makes
// its inputs and stores its results.

enum class EvaluationEngine {
  parallel,  // batches over SIMD lanes and worker threads (the default)
  scalar,    // the reference: one full integration per evaluation
};

struct ExperimentInputs {
  state_vector initial_state{};
  parameter_set exact_parameters{};
  int measurement_count = 0;  // selects an even plan unless `plan` is set
  std::optional<SamplingPlan> plan;  // a plan of its own (a study's named plan, a plan file)
  noise_table noise;  // empty: the measurements equal the exact trajectory
};

// The plan the experiment measures at: its own, or the even plan of its count.
SamplingPlan measurement_plan(const ExperimentInputs& inputs);

struct ExperimentSettings {
  int32_t seed = 0;  // the generator's seed
  Estimator estimator = Estimator::genetic;
  int starts = default_start_count;  // multistart: the first iteration's starts, 1 .. 10000
  LeastSquaresOptions fit_options;   // refined and multistart
  EvaluationEngine engine = EvaluationEngine::parallel;
  int thread_count = 0;  // 0: one per available processor
  SimdTarget simd_target = best_simd_target();
  SearchObserver* observer = nullptr;
  // When set, makes the evaluator for the experiment's measurements instead
  // of `engine` (a study uses it to share integration calls between
  // replicates). The evaluator must match the scalar reference bit for bit.
  std::function<std::unique_ptr<BatchEvaluator>(const MeasurementContext&)> make_evaluator;
};

struct ExperimentResult {
  parameter_set estimate{};  // population slot 0 after the last search (or the last fit)
  ErrorMeasures errors;
  double functional = 0.0;  // population_functional[0] of the last search (or the last fit's)
  int ols_iteration = 0;
  std::array<double, observable_count> variance_estimates{};  // after the last update
  // Genetic and refined: the generations of each search; multistart: the
  // solver iterations of each reweighting iteration, all its fits together.
  std::array<int, ols_iteration_limit> generations{};
  // Refined: the solver iterations of each search's polish.
  std::array<int, ols_iteration_limit> polish_iterations{};
  int searches_without_finite_result = 0;
  // Refined only: the last search's functional before polishing minus the
  // final functional (0 or more); NaN for the other estimators.
  double search_gap = std::numeric_limits<double>::quiet_NaN();
  // Weighted only: the per-point variances after the last update (3 per
  // point, +infinity for no weight) and the most points an update left
  // without weight (their variance function was zero or not finite).
  std::vector<double> point_variances;
  int points_without_weight = 0;
  // Empty, or why the result is not meaningful (the row is then failed).
  std::string failure_reason;
  bool failed() const { return searches_without_finite_result > 0 || !failure_reason.empty(); }
};

// Every buffer of an experiment, owned by the caller and reusable from one
// experiment to the next. After a run, `measured` holds the measurements and
// evaluation.model_trajectory the estimate's trajectory.
struct ExperimentBuffers {
  Trajectory measured;
  EvaluationBuffers evaluation;
  GeneticSearchState search;
};

// Makes the synthetic measurements, runs the ten reweighting iterations of
// the chosen estimator and measures the estimate. Invalid settings throw
// std::invalid_argument; a failed search or fit is a result with its
// reason, never an exception. Exceptions from the observer pass through.
ExperimentResult run_experiment_in_memory(const ExperimentInputs& inputs, const ExperimentSettings& settings,
                                          ExperimentBuffers& buffers);

}  // namespace estimator
