#pragma once

#include <filesystem>
#include <functional>

#include "experiment/experiment.h"
#include "experiment/model_experiment.h"
#include "runfiles/input_files.h"
#include "usermodel/model_definition.h"

namespace estimator {

// The one reader of a run directory, for the built-in model and for a
// model file's: both read the start (initial state, exact parameters), the
// noise settings, the plan and the level's noise table in this order, and
// differ only in each file's shape and messages (see model_run_inputs.h
// for a model's). Nothing is written either way.

// The six inputs of a run directory, read into an experiment's inputs.
struct RunInputs {
  ExperimentInputs experiment;
  int noise_level = 0;  // selects the noise file and nothing else
};

// Opens all six inputs of `directory`, calls `after_open` (the run starts
// its clock there), then reads them all. On failure returns false with the
// file and what is wrong in `error`.
bool read_run_inputs(const std::filesystem::path& directory, RunInputs& inputs, InputError& error,
                     const std::function<void()>& after_open = {});

// A run directory read for a model file's model.
struct ModelRunInputs {
  ModelExperimentInputs experiment;
  int noise_level = 0;
  int measurement_count = 0;
};

// Reads initial_data.txt (exactly one number per state),
// exact_parameters.txt (one per parameter), Noise_measurements.txt (level
// and count) and, for a level of 5, 10 or 15, Noise_LEVEL.txt: exactly
// steps + 1 rows of one number per measured component. Each file is opened
// when it is read. The plan is the even plan of the count on the model's
// grid, unless `even_plan_wanted` is false (a plan file replaces it; the
// count is then not checked). On failure returns false with the file and
// what is wrong.
//
// A cvodes model: a run directory without exact_parameters.txt or
// initial_data.txt takes the model's [parameter_values] or
// [initial_values] (the initial state then follows the parameters tried);
// the even plan is of times, k * final_time / count; the noise table has
// one row per plan point (a plan file's plan must be in
// inputs.experiment.plan and plan_times before the call).
bool read_model_run_inputs(const std::filesystem::path& directory, const ModelDefinition& model,
                           ModelRunInputs& inputs, InputError& error, bool even_plan_wanted = true);

}  // namespace estimator
