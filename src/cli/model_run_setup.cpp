/*
 * Gives the built-in model and a model file's model the same set of overloads, so that one command
 * template can drive either. load_run fills the run, run_experiment turns it into a result and
 * buffers, and context_of ties run and buffers together for the local view and the re-fits. For a
 * model file the integrator picks the loading path, and from then on a null module marks a cvodes
 * run.
 */
#include "cli/model_run_setup.h"

#include <stdexcept>

#include "cli/command_support.h"
#include "design/design_output.h"
#include "measurements/synthetic_measurements.h"
#include "profile/least_squares_refit.h"
#include "profile/profile_run.h"
#include "runfiles/plan_file.h"
#include "runfiles/run_report.h"
#include "runfiles/time_file.h"

namespace estimator {

namespace {

// The reader names its file relative to the run directory, so the directory is put in front to
// give a path the user can open.
std::string input_problem(const std::filesystem::path& directory, const InputError& error) {
  return (directory / error.file).string() + ": " + error.problem;
}

// A cvodes model's inputs: its plan file (times) first, since the noise
// table has one row per plan point; no module.
std::string load_adaptive_run(const RunSource& source, ModelRun& run) {
  // The times are checked against the model's final time, so the model must already be read.
  if (!source.plan_file.empty()) {
    std::string plan_problem;
    if (!read_plan_time_file(source.plan_file, run.model.final_time, run.in.experiment.plan_times,
                             run.in.experiment.plan, plan_problem)) {
      return plan_problem;
    }
  }
  InputError input_error;
  // The last argument is true only without a plan file. With one, the plan stored above is kept
  // and the inputs are read to fit it.
  if (!read_model_run_inputs(source.directory, run.model, run.in, input_error, source.plan_file.empty())) {
    return input_problem(source.directory, input_error);
  }
  return "";
}

// An rk4 model's inputs, its plan file's grid indices within the model's
// steps, then its module.
std::string load_grid_run(const RunSource& source, ModelRun& run) {
  InputError input_error;
  // Here the inputs come first, and a plan file then replaces the plan they left in the run.
  if (!read_model_run_inputs(source.directory, run.model, run.in, input_error, source.plan_file.empty())) {
    return input_problem(source.directory, input_error);
  }
  if (!source.plan_file.empty()) {
    std::string plan_problem;
    if (!read_plan_file(source.plan_file, run.in.experiment.plan, plan_problem)) return plan_problem;
    // Only the last index is compared, which covers the whole plan as long as its indices ascend;
    // the plan must also hold at least one point. With 100 steps a last index of 100 is accepted
    // and 101 is refused.
    const int last = run.in.experiment.plan.indices[static_cast<size_t>(run.in.experiment.plan.count - 1)];
    if (last > run.model.steps) {
      return source.plan_file.string() + ": grid index " + std::to_string(last) + " is beyond the model's " +
             std::to_string(run.model.steps) + " steps";
    }
  }
  std::string problem;
  // The module comes last because loading may compile it, so faulty inputs or plans are reported
  // before that cost. A null module means failure, with the reason in problem.
  run.module = ModelModule::load(run.model, problem);
  if (!run.module) return source.model_file.string() + ": " + problem;
  return "";
}

// The context refers to the run and to the measurements passed in, so both must outlive it.
ModelContext model_context_of(const ModelRun& run, const ModelTrajectory& measured) {
  return model_experiment_context(run.model, run.module.get(), run.in.experiment, measured);
}

// Either model's experiment settings: both name their fields alike.
template <class Settings>
Settings settings_of(const ExperimentChoice& choice) {
  // Settings not named in ExperimentChoice keep the defaults of their own type.
  Settings settings;
  settings.seed = choice.seed;
  settings.estimator = choice.estimator;
  settings.starts = choice.starts;
  settings.thread_count = choice.threads;
  settings.observer = choice.observer;
  return settings;
}

// A level without a noise file name counts as 0, meaning no noise. Any other level is used as its
// own number, so 2 becomes 2.0.
double noise_level_of(int level) { return noise_file_name(level) != nullptr ? level : 0.0; }

// The module decides the route: without one the sensitivities come from the solver at the plan's
// times, with one from the compiled model. Both evaluate at the exact parameters, not at the
// estimate.
PredictedErrors model_run_prediction(const ModelRun& run, Estimator estimator) {
  const ModelExperimentInputs& experiment = run.in.experiment;
  const double level = noise_level_of(run.in.noise_level);
  if (run.module == nullptr) {
    // A cvodes model: the sensitivities at the plan's times.
    const ModelTrajectory none;
    // The context needs a trajectory to refer to, but a prediction uses no measurements, so an
    // empty one serves. It is local, so the context must not leave this block.
    const ModelContext context = model_context_of(run, none);
    return predicted_errors_of_sensitivities(GridSensitivities(context, experiment.exact_parameters), experiment.plan,
                                             level, estimator);
  }
  return predicted_errors_of_model_run(run.model, *run.module, experiment.initial_state, experiment.exact_parameters,
                                       experiment.plan, level, estimator);
}

}  // namespace

std::string load_run(const RunSource& source, BuiltinRun& run) {
  InputError input_error;
  // The reader calls the lambda back to start the clock, so the tick is set during the reading and
  // not before it.
  if (!read_run_inputs(source.directory, run.in, input_error, [&] { run.start_tick = steady_milliseconds(); })) {
    return input_problem(source.directory, input_error);
  }
  if (!source.plan_file.empty()) {
    // The plan is read into a local first, so a faulty file leaves the run's plan as it was.
    SamplingPlan plan;
    std::string problem;
    if (!read_plan_file(source.plan_file, plan, problem)) return problem;
    run.in.experiment.plan = plan;
  }
  return "";
}

std::string load_run(const RunSource& source, ModelRun& run) {
  run.start_tick = steady_milliseconds();
  run.model_file = source.model_file;
  ModelFileError model_error;
  if (!read_model_file(source.model_file, run.model, model_error)) return model_error.message();
  // Both paths need the model just read: its integrator selects the path, and its final time or
  // step count limits the plan.
  const std::string problem = run.model.integrator == ModelDefinition::Integrator::cvodes
                                  ? load_adaptive_run(source, run)
                                  : load_grid_run(source, run);
  // The search box is read last, and only when asked for and when everything before it succeeded.
  if (!problem.empty() || !source.bounds) return problem;
  InputError error;
  if (read_model_bounds(source.directory, run.model, run.in.experiment, error)) return "";
  return input_problem(source.directory, error);
}

std::string run_experiment(const BuiltinRun& run, const ExperimentChoice& choice, ExperimentBuffers& buffers,
                           ExperimentResult& result) {
  // Nothing is caught here, so the text is always empty; it is returned to match the model
  // overload.
  result = run_experiment_in_memory(run.in.experiment, settings_of<ExperimentSettings>(choice), buffers);
  return "";
}

std::string run_experiment(const ModelRun& run, const ExperimentChoice& choice, ModelExperimentBuffers& buffers,
                           ModelExperimentResult& result) {
  // Only std::invalid_argument, a refusal of the inputs, becomes a message. Other exceptions pass
  // on to the caller.
  try {
    result = run_model_experiment(run.model, run.module.get(), run.in.experiment,
                                  settings_of<ModelExperimentSettings>(choice), buffers);
  } catch (const std::invalid_argument& e) {
    return run.model_file.string() + ": " + e.what();
  }
  return "";
}

// The context holds pointers into the run and the buffers, so neither may be moved or destroyed
// while it is in use.
MeasurementContext context_of(const BuiltinRun& run, const ExperimentBuffers& buffers) {
  return {&run.in.experiment.initial_state, &buffers.measured, measurement_plan(run.in.experiment)};
}

ModelContext context_of(const ModelRun& run, const ModelExperimentBuffers& buffers) {
  return model_context_of(run, buffers.measured);
}

LocalView local_view_of(const BuiltinRun& run, const MeasurementContext& context, const ExperimentResult& result,
                        Estimator estimator) {
  const ExperimentInputs& experiment = run.in.experiment;
  const FisherInformation fisher = estimate_information(estimator, context, result, experiment.exact_parameters);
  const PredictedErrors predicted =
      predicted_errors_of_run(experiment.initial_state, experiment.exact_parameters, context.plan,
                              noise_level_of(run.in.noise_level), estimator);
  // The built-in model's standard errors are copied into the form LocalView shares with models of
  // any size.
  return {{fisher.standard_errors.begin(), fisher.standard_errors.end()},
          fisher.status,
          fisher.weakest_direction,
          fisher_csv(fisher, experiment.exact_parameters, &predicted)};
}

LocalView local_view_of(const ModelRun& run, const ModelContext& context, const ModelExperimentResult& result,
                        Estimator estimator) {
  ModelScratch scratch;
  PredictedErrors predicted;
  try {
    predicted = model_run_prediction(run, estimator);
  } catch (const std::runtime_error& e) {
    // The solver's message does not say which model failed, so the exception is thrown again with
    // the model file in front.
    throw std::runtime_error(run.model_file.string() + ": " + e.what());
  }
  const ModelFisher fisher = model_fisher_information(
      context, result.variance_estimates.data(), result.estimate, run.in.experiment.exact_parameters, scratch,
      estimator == Estimator::weighted ? result.point_variances.data() : nullptr);
  return {fisher.standard_errors, fisher.status, fisher.weakest_direction,
          model_fisher_csv(fisher, run.model, run.in.experiment.exact_parameters, &predicted)};
}

ProfileProblem profile_problem_of(const BuiltinRun& run, const ExperimentResult& result, int32_t seed) {
  // This is not a recursion: the first argument is the experiment's inputs, not the run, so
  // another overload is chosen.
  return profile_problem_of(run.in.experiment, result, seed);
}

ProfileProblem profile_problem_of(const ModelRun& run, const ModelExperimentResult& result, int32_t seed) {
  return model_profile_problem(run.model, run.in.experiment, result, seed);
}

// The weighted estimator is re-fitted with its per-point variances and the others with the
// variance estimates. Mixing them would profile a different objective from the one the estimate
// came from.
std::unique_ptr<ConstrainedFitter> make_refit(const BuiltinRun& run, const MeasurementContext& context,
                                              const ExperimentResult& result, Estimator estimator) {
  const parameter_set& exact = run.in.experiment.exact_parameters;
  return estimator == Estimator::weighted ? make_point_weighted_refit(context, result.point_variances, exact)
                                          : make_least_squares_refit(context, result.variance_estimates, exact);
}

// The same choice as for the built-in model. The fitter is built on the context, so run and
// buffers must outlive it.
std::unique_ptr<ConstrainedFitter> make_refit(const ModelRun& run, const ModelContext& context,
                                              const ModelExperimentResult& result, Estimator estimator) {
  const std::vector<double>& exact = run.in.experiment.exact_parameters;
  return estimator == Estimator::weighted ? make_model_point_weighted_refit(context, result.point_variances, exact)
                                          : make_model_least_squares_refit(context, result.variance_estimates, exact);
}

}  // namespace estimator
