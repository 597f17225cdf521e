/*
 * Carries out one inspect run: it checks the options, picks the run type by whether a model file
 * is named, and takes that type through loading, the experiment, the files, the report and the
 * pictures. The sequence is one template, and what differs between the run types is reached
 * through overloads chosen by the Run argument. InspectedRun holds the state the steps share, so
 * each step relies on the earlier ones having filled it. A run without an estimate is not stopped
 * early: the reason is kept as text and becomes status 1 after the pictures.
 */
#include "cli/inspect_command.h"

#include <cmath>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>

#include "cli/command_support.h"
#include "cli/inspect_files.h"
#include "cli/model_run_setup.h"
#include "common/message_text.h"
#include "estimation/least_squares_solver.h"
#include "pictures/inspect_figures.h"
#include "pictures/search_trace.h"
#include "random/uniform_random.h"
#include "runfiles/output_files.h"
#include "runfiles/run_report.h"

namespace estimator {

// The first problem found is the one returned. The estimator name is parsed before the rest
// because the start count's check depends on which estimator was chosen.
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
  // The parsed count is thrown away here, since a const check has nowhere to keep it;
  // inspect_command parses the text again to get the number.
  int count = 0;
  const std::string starts_problem = start_count_problem(*starts, count);
  return starts_problem.empty() ? "" : "--starts: " + starts_problem;
}

namespace {

// What the inspect steps pass on, for either run type.
template <class Run>
struct InspectedRun {
  Estimator estimator = Estimator::genetic;
  int starts = default_start_count;
  int32_t seed = 0;
  Run run;
  std::vector<std::string> labels;  // the observables'
  SearchTrace trace;
  std::unique_ptr<typename Run::Buffers> buffers = std::make_unique<typename Run::Buffers>();
  typename Run::Result result;
  std::string fit_text;  // fit.csv, whose decades choose the picture's axes
};

// 4. The estimator's two files, the trace, the fit and the Fisher
//    information into OUT: "" or what is wrong.
template <class Run>
std::string write_inspect_files(const std::filesystem::path& out, InspectedRun<Run>& inspected,
                                const typename Run::Context& context) {
  // All five texts are built before the first file is written, so a formatting or solver failure
  // leaves none of them in OUT. A failed write stops the loop and leaves the files before it in
  // place.
  const Run& run = inspected.run;
  std::string estimate_text, errors_text;
  if (!estimate_texts(run, *inspected.buffers, inspected.result, estimate_text, errors_text)) {
    return "cannot format the results (out of memory?)";
  }
  const std::string fit_problem = fit_table(run, context, *inspected.buffers, inspected.fit_text);
  if (!fit_problem.empty()) return fit_problem;
  std::string fisher_text;
  try {
    fisher_text = local_view_of(run, context, inspected.result, inspected.estimator).fisher_csv;
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  const std::pair<const char*, std::string> files[] = {
      {estimated_parameters_file, estimate_text},
      {relative_error_file, errors_text},
      {"trace.csv", trace_csv(inspected.trace, inspected.labels)},
      {"fit.csv", inspected.fit_text},
      {"fisher.csv", fisher_text},
  };
  for (const auto& [name, content] : files) {
    const std::string problem = write_file_atomically(out / name, content);
    if (!problem.empty()) return problem;
  }
  return "";
}

// 6. The fit and convergence pictures, with what their titles say.
template <class Run>
std::vector<Picture> inspect_pictures(const InspectedRun<Run>& inspected, const typename Run::Context& context) {
  const typename Run::Result& result = inspected.result;
  FitCaption fit = fit_caption_of(inspected.run, context, result);
  fit.seed = inspected.seed;
  fit.noise_level = inspected.run.in.noise_level;
  fit.measurement_count = context.plan.count;
  fit.estimate.assign(result.estimate.begin(), result.estimate.end());
  fit.relative_errors.assign(result.errors.relative_errors.begin(), result.errors.relative_errors.end());
  // Needs write_inspect_files to have run first: until then fit_text is empty and holds no columns
  // to judge.
  fit.log_axes = decade_spanning_observables(inspected.fit_text, inspected.labels.size());
  InspectCaption convergence;
  convergence.seed = inspected.seed;
  convergence.noise_level = inspected.run.in.noise_level;
  convergence.measurement_count = context.plan.count;
  convergence.generations = result.generations;
  convergence.estimator = estimator_name(inspected.estimator);
  convergence.starts = inspected.starts;
  take_steps_from_trace(inspected.trace.points(), convergence);
  return {fit_picture(fit), convergence_picture(convergence)};
}

// Steps 2 to 6 of inspect_command on either run type, in one order.
template <class Run>
int inspect_run(const InspectOptions& options, Estimator estimator, int starts) {
  // 2. The inputs and OUT (a bad run directory leaves OUT untouched), then
  //    the seed, announced before the run.
  InspectedRun<Run> inspected;
  inspected.estimator = estimator;
  inspected.starts = starts;
  const std::string input_problem =
      load_run({options.directory, options.plan_file, options.model_file, options.bounds}, inspected.run);
  if (!input_problem.empty()) return report_failure(input_problem);
  const std::string out_problem = prepare_output_directory(options.out);
  if (!out_problem.empty()) return report_failure(out_problem);
  // The test is whether a seed was given, not its value, so a given seed of 0 is used and does not
  // fall back to the clock.
  inspected.seed = options.seed ? *options.seed : seed_from_calendar_time(static_cast<int64_t>(std::time(nullptr)));
  std::fprintf(options.report_stream, "Seed: %d\n", static_cast<int>(inspected.seed));
  // Without the flush a buffered stream could hold the seed back until the run ends, or lose it if
  // the run were cut short.
  std::fflush(options.report_stream);

  // 3. The experiment (genetic, on the built-in model: exactly as
  //    estimator_with_seed runs it), watched, with the warnings its result
  //    calls for.
  inspected.labels = observable_labels(inspected.run);
  // The trace is sized by the observables, so it can only be built once the run is loaded, and it
  // has to be in place before its address goes into the choice below.
  inspected.trace = SearchTrace(static_cast<int>(inspected.labels.size()));
  const typename Run::Result& result = inspected.result;
  const ExperimentChoice choice{estimator, starts, options.threads, inspected.seed, &inspected.trace};
  // A refusal ends the command with no result files. It differs from run_failure below, which is
  // carried along so that the files, report and pictures of a run without an estimate still come
  // out.
  const std::string refused = run_experiment(inspected.run, choice, *inspected.buffers, inspected.result);
  if (!refused.empty()) return report_failure(refused);
  const std::string run_failure = inspected_run_failure(estimator, result.failed(), result.failure_reason,
                                                        result.searches_without_finite_result, result.functional);
  warn_about_inspected_result(estimator, run_failure, result.searches_without_finite_result,
                              result.points_without_weight);

  // 4. The files.
  const typename Run::Context context = context_of(inspected.run, *inspected.buffers);
  const std::string write_problem = write_inspect_files(options.out, inspected, context);
  if (!write_problem.empty()) return report_failure(write_problem);

  // 5. The run's report.
  if (!print_inspect_report(options.report_stream, inspected.run, result)) {
    return report_failure("cannot write the report to standard output");
  }
  std::fflush(options.report_stream);

  // 6. The pictures.
  return draw_inspect_pictures(inspect_pictures(inspected, context), options, run_failure);
}

}  // namespace

int inspect_command(const InspectOptions& options) {
  // 1. The options first: a mistyped one runs nothing.
  const std::string bad_option = options.validate();
  if (!bad_option.empty()) return report_failure(bad_option);
  // validate has parsed this same name, so the optional holds a value here.
  const Estimator estimator = *parse_estimator(options.estimator);
  int starts = default_start_count;
  if (options.starts) start_count_problem(*options.starts, starts);  // valid: only fills `starts`
  // The bounds option can be set only on the ModelRun path, since validate refuses it without a
  // model file.
  return options.model_file.empty() ? inspect_run<BuiltinRun>(options, estimator, starts)
                                    : inspect_run<ModelRun>(options, estimator, starts);
}

std::string inspected_run_failure(Estimator estimator, bool failed, const std::string& failure_reason,
                                  int searches_without_finite_result, double functional) {
  // For genetic and refined runs the failed flag is not looked at; they are judged by the two
  // tests that follow.
  if ((estimator == Estimator::multistart || estimator == Estimator::weighted) && failed) {
    return one_line(failure_reason);
  }
  // A count below the limit is not a failure here but only a matter for
  // warn_about_inspected_result; at the limit or above, the run counts as having found nothing.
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
  // Both tests run whatever the first one finds, so a missing gnuplot and a failed run give two
  // lines, and the status is then that of the second.
  int status = 0;
  if (drawn.status != GnuplotOutcome::Status::ok) {
    // Only a missing gnuplot adds the note on the CSVs; other drawing failures show the message
    // alone. The note relies on the caller having written the files first.
    status = report_failure(drawn.message + (drawn.status == GnuplotOutcome::Status::missing ? " (the CSVs are written)" : ""));
  }
  if (!run_failure.empty()) {
    status = report_failure("the run gave no estimate (" + run_failure +
                            "); its files are written, but their parameters are not an estimate");
  }
  return status;
}

}  // namespace estimator
