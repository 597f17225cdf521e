#pragma once

#include <stdexcept>
#include <string>

#include "common/run_constants.h"
#include "estimation/least_squares_solver.h"
#include "experiment/estimator_choice.h"
#include "random/uniform_random.h"

namespace estimator {

// The steps of one experiment, the same for the built-in model
// (run_experiment_in_memory) and a model file's (run_model_experiment):
// the settings and inputs checked, the generator seeded, the measurements
// made, the chosen estimator run and the estimate measured, in this order.
// `Problem` supplies each step on its own buffers:
//   check_inputs()                 throws std::invalid_argument for inputs that do not fit;
//   make_measurements(result)      false, with `result` failed, when they cannot be made;
//   run_reweighted_fits(random, per_point, result)  multistart, or (per_point) weighted;
//   run_genetic_searches(random, result)            genetic, or refined;
//   measure_estimate(result)       the estimate's trajectory and error measures.
// Bad settings throw std::invalid_argument before anything runs; a failed
// search or fit is a result with its reason. Not thread-safe: one problem
// per experiment.
template <class Problem, class Settings, class Result>
void run_experiment_steps(Problem& problem, const Settings& settings, Result& result) {
  // 1. The settings and the inputs: a bad one runs nothing.
  if (settings.starts < 1 || settings.starts > max_start_count) {
    throw std::invalid_argument("starts must lie in 1 .. " + std::to_string(max_start_count));
  }
  if (settings.estimator != Estimator::genetic) throw_if_invalid(settings.fit_options);
  problem.check_inputs();
  UniformRandom random;
  random.set_random_seed(settings.seed);

  // 2. The measurements.
  if (!problem.make_measurements(result)) return;

  // 3. The estimator; a failed least-squares estimator counts as one search
  //    without a finite result, as the study's failed rows count it.
  if (settings.estimator == Estimator::multistart || settings.estimator == Estimator::weighted) {
    problem.run_reweighted_fits(random, settings.estimator == Estimator::weighted, result);
    if (!result.failure_reason.empty()) result.searches_without_finite_result = 1;
  } else {
    problem.run_genetic_searches(random, result);
  }

  // 4. The estimate measured.
  problem.measure_estimate(result);
}

}  // namespace estimator
