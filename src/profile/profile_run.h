#pragma once

#include <string>

#include "estimation/model_estimation.h"
#include "experiment/experiment.h"
#include "profile/profile_likelihood.h"

namespace estimator {

// The profile problem of a finished experiment: its estimate, its last
// variance estimates and its seed.
ProfileProblem profile_problem_of(const ExperimentInputs& inputs, const ExperimentResult& result, int32_t seed);

// Profiles a finished experiment on its own measurements (in `buffers`) on
// `threads` workers, each evaluating through `make_evaluator` (by default
// the fast engine on the worker's own thread).
Profiles profile_experiment(const ExperimentInputs& inputs, const ExperimentResult& result, int32_t seed,
                            const ExperimentBuffers& buffers, int points, int threads,
                            SearchObserver* observer = nullptr,
                            const std::function<std::unique_ptr<BatchEvaluator>(const MeasurementContext&)>&
                                make_evaluator = {});

// What makes `problem` unfit for a grid profile: "" when nothing does, else
// one line naming the parameter whose search box is a single value (an
// exact value of 0 without bounds).
std::string grid_box_problem(const ProfileProblem& problem);

// The grid profiles of a model file's `problem` (its estimate, last
// variance estimates, seed and search box) on the measurements of
// `context`, `points` values per parameter on up to `threads` workers,
// each with its own evaluator, as compute_grid_profiles makes them. A
// problem of another size than the model's, or one that grid_box_problem
// refuses, throws std::invalid_argument.
Profiles profile_model_grid(const ModelContext& context, const ProfileProblem& problem, int points, int threads);

}  // namespace estimator
