#pragma once

#include <filesystem>
#include <vector>

#include "experiment/model_experiment.h"
#include "runfiles/input_files.h"
#include "runfiles/run_inputs.h"

namespace estimator {

// The single files of a run directory as a model file's model reads them,
// sized by the model; read_model_run_inputs (run_inputs.h) reads the whole
// directory with them.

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
