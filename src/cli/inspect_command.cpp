#include "cli/inspect_command.h"

#include <cmath>
#include <ctime>
#include <memory>
#include <optional>

#include "cli/command_support.h"
#include "cli/model_inspect_command.h"
#include "common/message_text.h"
#include "design/design_output.h"
#include "estimation/least_squares_solver.h"
#include "experiment/experiment.h"
#include "model/integrate_trajectory.h"
#include "pictures/fit_table.h"
#include "pictures/inspect_figures.h"
#include "pictures/search_trace.h"
#include "profile/fisher_information.h"
#include "random/uniform_random.h"
#include "runfiles/output_files.h"
#include "runfiles/plan_file.h"
#include "runfiles/run_inputs.h"
#include "runfiles/run_report.h"

namespace estimator {

std::string InspectOptions::validate() const {
  const std::optional<Estimator> chosen = parse_estimator(estimator);
  if (!chosen) return "--estimator: " + unknown_estimator(estimator);
  if (bounds && model_file.empty()) return "--bounds applies only with --model (the built-in model's box is 0.5 to 1.5 times exact)";
  const std::string threads_problem = thread_count_problem(threads);
  if (!threads_problem.empty()) return threads_problem;
  if (!starts) return "";
  if (*chosen != Estimator::multistart && *chosen != Estimator::weighted) {
    return std::string("--starts applies only to --estimator multistart or weighted, not ") + estimator_name(*chosen);
  }
  int count = 0;
  const std::string starts_problem = start_count_problem(*starts, count);
  return starts_problem.empty() ? "" : "--starts: " + starts_problem;
}

namespace {

// What the inspect steps pass on: the inputs, the run and its trace.
struct InspectRun {
  Estimator estimator = Estimator::genetic;
  int starts = default_start_count;
  int threads = 0;
  int32_t start_tick = 0;
  int32_t seed = 0;
  RunInputs in;
  SearchTrace trace;
  std::unique_ptr<ExperimentBuffers> buffers = std::make_unique<ExperimentBuffers>();
  ExperimentResult result;
  std::string failure;  // inspected_run_failure of the result
  std::vector<bool> log_axes;  // of the fit picture, from fit.csv
};

// 2. The run directory, the plan file and OUT: "" or what is wrong. A bad
//    run directory leaves OUT untouched.
std::string read_inspect_inputs(const InspectOptions& options, InspectRun& run) {
  InputError input_error;
  if (!read_run_inputs(options.directory, run.in, input_error, [&] { run.start_tick = steady_milliseconds(); })) {
    return (options.directory / input_error.file).string() + ": " + input_error.problem;
  }
  if (!options.plan_file.empty()) {
    SamplingPlan plan;
    std::string problem;
    if (!read_plan_file(options.plan_file, plan, problem)) return problem;
    run.in.experiment.plan = plan;
  }
  return prepare_output_directory(options.out);
}

// 3. The experiment exactly as estimator_with_seed runs it, watched, with
//    the warnings its result calls for.
void run_watched_experiment(InspectRun& run) {
  ExperimentSettings settings;
  settings.seed = run.seed;
  settings.estimator = run.estimator;
  settings.starts = run.starts;
  settings.thread_count = run.threads;
  settings.observer = &run.trace;
  run.result = run_experiment_in_memory(run.in.experiment, settings, *run.buffers);
  run.failure = inspected_run_failure(run.estimator, run.result.failed(), run.result.failure_reason,
                                      run.result.searches_without_finite_result, run.result.functional);
  warn_about_inspected_result(run.estimator, run.failure, run.result.searches_without_finite_result,
                              run.result.points_without_weight);
}

// 4. The estimator's two files, the trace, the fit and the Fisher
//    information into OUT: "" or what is wrong.
std::string write_inspect_files(const std::filesystem::path& out, InspectRun& run, const SamplingPlan& plan) {
  const ExperimentInputs& experiment = run.in.experiment;
  auto exact = std::make_unique<Trajectory>();
  Rk4Workspace workspace;
  integrate_over_run_grid(experiment.initial_state, experiment.exact_parameters, workspace, *exact);
  const PredictedErrors predicted =
      predicted_errors_of_run(experiment.initial_state, experiment.exact_parameters, plan,
                              noise_file_name(run.in.noise_level) != nullptr ? run.in.noise_level : 0.0, run.estimator);
  bool printed = true, ok = true;
  const std::string estimate_text = printed_text(
      [&](std::FILE* f) { return write_estimated_parameters(f, run.buffers->evaluation.trial_parameters); }, ok);
  printed = printed && ok;
  const std::string errors_text = printed_text(
      [&](std::FILE* f) {
        return write_relative_errors(f, run.result.errors.relative_errors, run.result.errors.common_relative_error);
      },
      ok);
  printed = printed && ok;
  if (!printed) return "cannot format the results (out of memory?)";
  const std::string fit_text = fit_csv(*exact, run.buffers->evaluation.model_trajectory, run.buffers->measured, plan);
  run.log_axes = decade_spanning_observables(fit_text, static_cast<size_t>(observable_count));
  const std::pair<const char*, std::string> files[] = {
      {estimated_parameters_file, estimate_text},
      {relative_error_file, errors_text},
      {"trace.csv", trace_csv(run.trace, builtin_trace_labels)},
      {"fit.csv", fit_text},
      {"fisher.csv", fisher_csv(estimate_information(run.estimator, {&experiment.initial_state, &run.buffers->measured, plan},
                                                     run.result, experiment.exact_parameters),
                                experiment.exact_parameters, &predicted)},
  };
  for (const auto& [name, content] : files) {
    const std::string problem = write_file_atomically(out / name, content);
    if (!problem.empty()) return problem;
  }
  return "";
}

// 6. What the two pictures say about the run.
InspectCaption caption_of(const InspectRun& run, const SamplingPlan& plan) {
  InspectCaption caption;
  caption.seed = run.seed;
  caption.noise_level = run.in.noise_level;
  caption.measurement_count = plan.count;
  caption.estimate = run.result.estimate;
  caption.relative_errors = run.result.errors.relative_errors;
  caption.generations = run.result.generations;
  caption.estimator = estimator_name(run.estimator);
  caption.starts = run.starts;
  take_steps_from_trace(run.trace.points(), caption);
  for (int j = 0; j < parameter_count; ++j) {
    const double exact = run.in.experiment.exact_parameters[j];
    caption.bound_sides.push_back(bound_side(run.result.estimate[j], box_low(exact), box_high(exact)));
  }
  caption.log_axes = run.log_axes;
  return caption;
}

}  // namespace

int inspect_command(const InspectOptions& options) {
  if (!options.model_file.empty()) return model_inspect_command(options);
  // 1. The options first: a mistyped one runs nothing.
  const std::string bad_option = options.validate();
  if (!bad_option.empty()) return report_failure(bad_option);
  InspectRun run;
  run.estimator = *parse_estimator(options.estimator);
  if (options.starts) start_count_problem(*options.starts, run.starts);  // valid: only fills `starts`
  run.threads = options.threads;

  // 2. The inputs, then the seed, announced before the run.
  const std::string input_problem = read_inspect_inputs(options, run);
  if (!input_problem.empty()) return report_failure(input_problem);
  run.seed = options.seed ? *options.seed : seed_from_calendar_time(static_cast<int64_t>(std::time(nullptr)));
  std::fprintf(options.report_stream, "Seed: %d\n", static_cast<int>(run.seed));
  std::fflush(options.report_stream);

  // 3. The experiment, watched.
  run_watched_experiment(run);

  // 4. The files.
  const SamplingPlan plan = measurement_plan(run.in.experiment);
  const std::string write_problem = write_inspect_files(options.out, run, plan);
  if (!write_problem.empty()) return report_failure(write_problem);

  // 5. The run's report.
  if (!print_run_report(options.report_stream, run_report_of(run.result), run.start_tick, steady_milliseconds)) {
    return report_failure("cannot write the report to standard output");
  }
  std::fflush(options.report_stream);

  // 6. The pictures.
  const InspectCaption caption = caption_of(run, plan);
  return draw_inspect_pictures({fit_picture(caption), convergence_picture(caption)}, options, run.failure);
}

std::string inspected_run_failure(Estimator estimator, bool failed, const std::string& failure_reason,
                                  int searches_without_finite_result, double functional) {
  if ((estimator == Estimator::multistart || estimator == Estimator::weighted) && failed) {
    return one_line(failure_reason);
  }
  if (searches_without_finite_result >= ols_iteration_limit) return one_line(failure_reason);
  if (!std::isfinite(functional)) return "the final functional is not finite";
  return "";
}

void warn_about_inspected_result(Estimator estimator, const std::string& run_failure,
                                 int searches_without_finite_result, int points_without_weight) {
  if (run_failure.empty()) warn_if_searches_found_nothing(stderr, "estimator-study", searches_without_finite_result);
  warn_if_points_without_weight(points_without_weight);
  if (estimator == Estimator::weighted) {
    std::fprintf(stderr, "estimator-study: the functional reported is the weighted estimator's own objective: each "
                         "point weighed by its own variance\n");
  }
}

int draw_inspect_pictures(const std::vector<Picture>& pictures, const InspectOptions& options,
                          const std::string& run_failure) {
  const GnuplotOutcome drawn = draw_pictures(pictures, options.out, options.path_variable);
  int status = 0;
  if (drawn.status != GnuplotOutcome::Status::ok) {
    status = report_failure(drawn.message + (drawn.status == GnuplotOutcome::Status::missing ? " (the CSVs are written)" : ""));
  }
  if (!run_failure.empty()) {
    status = report_failure("the run gave no estimate (" + run_failure +
                            "); its files are written, but their parameters are not an estimate");
  }
  return status;
}

}  // namespace estimator
