#pragma once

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

}  // namespace estimator
