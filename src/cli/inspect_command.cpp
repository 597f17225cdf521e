#include "cli/inspect_command.h"

#include <cmath>
#include <ctime>
#include <memory>
#include <optional>

#include "cli/command_support.h"
#include "cli/model_inspect_command.h"
#include "common/message_text.h"
#include "design/design_output.h"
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
  if (!starts) return "";
  if (*chosen != Estimator::multistart && *chosen != Estimator::weighted) {
    return std::string("--starts applies only to --estimator multistart or weighted, not ") + estimator_name(*chosen);
  }
  int count = 0;
  const std::string starts_problem = start_count_problem(*starts, count);
  return starts_problem.empty() ? "" : "--starts: " + starts_problem;
}

int inspect_command(const InspectOptions& options) {
  if (!options.model_file.empty()) return model_inspect_command(options);
  // The options first: a mistyped one runs nothing.
  const std::string bad_option = options.validate();
  if (!bad_option.empty()) return report_failure(bad_option);
  const std::optional<Estimator> estimator = parse_estimator(options.estimator);
  int starts = default_start_count;
  if (options.starts) start_count_problem(*options.starts, starts);  // valid: only fills `starts`

  // The inputs first: a bad run directory leaves OUT untouched.
  int32_t start_tick = 0;
  RunInputs in;
  InputError input_error;
  if (!read_run_inputs(options.directory, in, input_error, [&] { start_tick = steady_milliseconds(); })) {
    return report_failure((options.directory / input_error.file).string() + ": " + input_error.problem);
  }
  if (!options.plan_file.empty()) {
    SamplingPlan plan;
    std::string problem;
    if (!read_plan_file(options.plan_file, plan, problem)) return report_failure(problem);
    in.experiment.plan = plan;
  }
  const std::string out_problem = prepare_output_directory(options.out);
  if (!out_problem.empty()) return report_failure(out_problem);
  const int32_t seed = options.seed ? *options.seed : seed_from_calendar_time(static_cast<int64_t>(std::time(nullptr)));
  std::fprintf(options.report_stream, "Seed: %d\n", static_cast<int>(seed));
  std::fflush(options.report_stream);

  // The experiment exactly as estimator_with_seed runs it, watched.
  auto buffers = std::make_unique<ExperimentBuffers>();
  SearchTrace trace;
  ExperimentSettings settings;
  settings.seed = seed;
  settings.estimator = *estimator;
  settings.starts = starts;
  settings.observer = &trace;
  const ExperimentResult result = run_experiment_in_memory(in.experiment, settings, *buffers);
  if ((*estimator == Estimator::multistart || *estimator == Estimator::weighted) && result.failed()) {
    std::fprintf(stderr, "estimator-study: warning: %s; the result is not meaningful\n",
                 one_line(result.failure_reason).c_str());
  } else {
    warn_if_searches_found_nothing(stderr, "estimator-study", result.searches_without_finite_result);
  }

  warn_if_points_without_weight(result.points_without_weight);
  if (*estimator == Estimator::weighted) {
    std::fprintf(stderr, "estimator-study: the functional reported is the weighted estimator's own objective: each "
                         "point weighed by its own variance\n");
  }

  auto exact = std::make_unique<Trajectory>();
  Rk4Workspace workspace;
  integrate_over_run_grid(in.experiment.initial_state, in.experiment.exact_parameters, workspace, *exact);
  const SamplingPlan plan = measurement_plan(in.experiment);

  const PredictedErrors predicted =
      predicted_errors_of_run(in.experiment.initial_state, in.experiment.exact_parameters, plan,
                              noise_file_name(in.noise_level) != nullptr ? in.noise_level : 0.0, *estimator);
  bool printed = true, ok = true;
  const std::string estimate_text = printed_text(
      [&](std::FILE* f) { return write_estimated_parameters(f, buffers->evaluation.trial_parameters); }, ok);
  printed = printed && ok;
  const std::string errors_text = printed_text(
      [&](std::FILE* f) {
        return write_relative_errors(f, result.errors.relative_errors, result.errors.common_relative_error);
      },
      ok);
  printed = printed && ok;
  if (!printed) return report_failure("cannot format the results (out of memory?)");
  const std::pair<const char*, std::string> files[] = {
      {estimated_parameters_file, estimate_text},
      {relative_error_file, errors_text},
      {"trace.csv", trace_csv(trace.points())},
      {"fit.csv", fit_csv(*exact, buffers->evaluation.model_trajectory, buffers->measured, plan)},
      {"fisher.csv", fisher_csv(estimate_information(*estimator, {&in.experiment.initial_state, &buffers->measured, plan},
                                                     result, in.experiment.exact_parameters),
                                in.experiment.exact_parameters, &predicted)},
  };
  for (const auto& [name, content] : files) {
    const std::string problem = write_file_atomically(options.out / name, content);
    if (!problem.empty()) return report_failure(problem);
  }

  if (!print_run_report(options.report_stream, run_report_of(result), start_tick, steady_milliseconds)) {
    return report_failure("cannot write the report to standard output");
  }
  std::fflush(options.report_stream);

  InspectCaption caption;
  caption.seed = seed;
  caption.noise_level = in.noise_level;
  caption.measurement_count = plan.count;
  caption.estimate = result.estimate;
  caption.relative_errors = result.errors.relative_errors;
  caption.generations = result.generations;
  caption.estimator = estimator_name(*estimator);
  caption.starts = starts;
  for (const TracePoint& p : trace.points()) {
    if (p.search >= 1 && p.search <= ols_iteration_limit) caption.last_step[p.search - 1] = p.generation;
  }
  caption.any_positive_functional = false;
  for (const TracePoint& p : trace.points()) {
    if (p.best_functional > 0.0 && std::isfinite(p.best_functional)) caption.any_positive_functional = true;
  }
  const GnuplotOutcome drawn =
      draw_pictures({fit_picture(caption), convergence_picture(caption)}, options.out, options.path_variable);
  if (drawn.status != GnuplotOutcome::Status::ok) {
    return report_failure(drawn.message + (drawn.status == GnuplotOutcome::Status::missing ? " (the CSVs are written)" : ""));
  }
  return 0;
}

}  // namespace estimator
