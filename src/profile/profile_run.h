#pragma once

#include "experiment/experiment.h"
#include "profile/profile_likelihood.h"

// The profile problem of a finished experiment: its estimate, its last
// variance estimates and its seed.
ProfileProblem profile_problem_of(const ExperimentInputs& inputs, const ExperimentResult& result, int32_t seed);

// Profiles a finished experiment on its own measurements (in `buffers`),
// evaluating with the fast engine on `threads` workers.
Profiles profile_experiment(const ExperimentInputs& inputs, const ExperimentResult& result, int32_t seed,
                            const ExperimentBuffers& buffers, int points, int threads,
                            SearchObserver* observer = nullptr);
