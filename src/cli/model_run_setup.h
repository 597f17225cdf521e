#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "experiment/estimator_choice.h"
#include "profile/fisher_information.h"
#include "runfiles/model_run_inputs.h"
#include "usermodel/model_definition.h"
#include "usermodel/model_module.h"

namespace estimator {

// A model file's model, its compiled module and a run directory read for it.
struct ModelRun {
  ModelDefinition model;
  std::unique_ptr<ModelModule> module;
  ModelRunInputs in;
};

// Reads the model file, the run directory sized by the model and, when
// `plan_file` is not empty, the plan file whose plan replaces the even one
// (its indices must lie within the model's steps), then loads the module
// (compiling it on first use). Empty on success, otherwise one line naming
// the file and what is wrong.
std::string load_model_run(const std::filesystem::path& model_file, const std::filesystem::path& directory,
                           const std::filesystem::path& plan_file, ModelRun& run);


// Replaces the run's search box (0.5 to 1.5 times exact) by the run
// directory's lower_bounds.txt and upper_bounds.txt, as --bounds asks.
// Empty on success, otherwise one line naming the file and what is wrong.
std::string read_run_bounds(const std::filesystem::path& directory, ModelRun& run);

// The evaluation context of `run` on `measured`, in the run's search box.
ModelContext model_context_of(const ModelRun& run, const ModelTrajectory& measured);

// What fisher.csv closes with for `run`: `estimator`'s own predicted
// errors at the exact parameters on the run's plan, at the run's noise
// level (0 when the run has no noise file).
PredictedErrors model_run_prediction(const ModelRun& run, Estimator estimator);

}  // namespace estimator
