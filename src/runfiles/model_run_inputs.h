#pragma once

#include <filesystem>
#include <vector>

#include "experiment/model_experiment.h"
#include "runfiles/input_files.h"

namespace estimator {

// A run directory read for a model file's model.
struct ModelRunInputs {
  ModelExperimentInputs experiment;
  int noise_level = 0;
  int measurement_count = 0;
};

// Reads initial_data.txt (exactly one number per state),
// exact_parameters.txt (one per parameter), Noise_measurements.txt (level
// and count) and, for a level of 5, 10 or 15, Noise_LEVEL.txt: steps + 1
// rows of one number per measured component (a file that ends early leaves
// the rest 0.0). The plan is the even plan of the count on the model's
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

// Reads only initial_data.txt (exactly one number per state) and
// exact_parameters.txt (one per parameter), as read_model_run_inputs does.
bool read_model_start(const std::filesystem::path& directory, const ModelDefinition& model,
                      std::vector<double>& initial_state, std::vector<double>& exact_parameters, InputError& error);

// A cvodes model's start: exact_parameters.txt and initial_data.txt as
// read_model_start reads them, or, for a file left out, the model's own
// [parameter_values] / [initial_values] (inputs.model_initial_values: the
// initial state then follows the parameters tried). False with the file
// and what is wrong (a file left out whose values the model lacks too).
bool read_adaptive_model_start(const std::filesystem::path& directory, const ModelDefinition& model,
                               ModelExperimentInputs& inputs, InputError& error);

// Reads lower_bounds.txt and upper_bounds.txt (exactly one number per
// parameter each) into inputs.lower_bounds and inputs.upper_bounds and
// checks them as a study's bounds are (parameter_box_problem) against
// inputs.exact_parameters. On failure returns false with the file and what
// is wrong.
bool read_model_bounds(const std::filesystem::path& directory, const ModelDefinition& model,
                       ModelExperimentInputs& inputs, InputError& error);

// Reads a noise table of exactly `rows` rows of `columns` numbers from
// `stream`; a table that ends early or goes on is refused, the problem
// saying the rows found and those needed.
bool read_model_noise_table(std::FILE* stream, int rows, int columns, std::vector<std::vector<double>>& table,
                            InputError& error);

}  // namespace estimator
