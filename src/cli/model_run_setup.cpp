#include "cli/model_run_setup.h"

#include "design/design_output.h"
#include "measurements/synthetic_measurements.h"
#include "runfiles/plan_file.h"
#include "runfiles/time_file.h"

namespace estimator {

namespace {

// A cvodes model's inputs: its plan file (times) first, since the noise
// table has one row per plan point; no module.
std::string load_adaptive_run(const std::filesystem::path& directory, const std::filesystem::path& plan_file,
                              ModelRun& run) {
  if (!plan_file.empty()) {
    std::string plan_problem;
    if (!read_plan_time_file(plan_file, run.model.final_time, run.in.experiment.plan_times, run.in.experiment.plan,
                             plan_problem)) {
      return plan_problem;
    }
  }
  InputError input_error;
  if (!read_model_run_inputs(directory, run.model, run.in, input_error, plan_file.empty())) {
    return (directory / input_error.file).string() + ": " + input_error.problem;
  }
  return "";
}

}  // namespace

std::string load_model_run(const std::filesystem::path& model_file, const std::filesystem::path& directory,
                           const std::filesystem::path& plan_file, ModelRun& run) {
  ModelFileError model_error;
  if (!read_model_file(model_file, run.model, model_error)) return model_error.message();
  if (run.model.integrator == ModelDefinition::Integrator::cvodes) return load_adaptive_run(directory, plan_file, run);
  InputError input_error;
  if (!read_model_run_inputs(directory, run.model, run.in, input_error, plan_file.empty())) {
    return (directory / input_error.file).string() + ": " + input_error.problem;
  }
  if (!plan_file.empty()) {
    std::string plan_problem;
    if (!read_plan_file(plan_file, run.in.experiment.plan, plan_problem)) return plan_problem;
    const int last = run.in.experiment.plan.indices[static_cast<size_t>(run.in.experiment.plan.count - 1)];
    if (last > run.model.steps) {
      return plan_file.string() + ": grid index " + std::to_string(last) + " is beyond the model's " +
             std::to_string(run.model.steps) + " steps";
    }
  }
  std::string problem;
  run.module = ModelModule::load(run.model, problem);
  if (!run.module) return model_file.string() + ": " + problem;
  return "";
}

std::string read_run_bounds(const std::filesystem::path& directory, ModelRun& run) {
  InputError error;
  if (read_model_bounds(directory, run.model, run.in.experiment, error)) return "";
  return (directory / error.file).string() + ": " + error.problem;
}

ModelContext model_context_of(const ModelRun& run, const ModelTrajectory& measured) {
  return model_experiment_context(run.model, run.module.get(), run.in.experiment, measured);
}

PredictedErrors model_run_prediction(const ModelRun& run, Estimator estimator) {
  const ModelExperimentInputs& experiment = run.in.experiment;
  const double level = noise_file_name(run.in.noise_level) != nullptr ? run.in.noise_level : 0.0;
  if (run.module == nullptr) {
    // A cvodes model: the sensitivities at the plan's times.
    const ModelTrajectory none;
    const ModelContext context = model_context_of(run, none);
    return predicted_errors_of_sensitivities(GridSensitivities(context, experiment.exact_parameters), experiment.plan,
                                             level, estimator);
  }
  return predicted_errors_of_model_run(run.model, *run.module, experiment.initial_state, experiment.exact_parameters,
                                       experiment.plan, level, estimator);
}

}  // namespace estimator
