/*
 * Runs the inspect steps for a model file in one function: it loads and checks the inputs, runs
 * the experiment under a trace, writes five result files, prints the report and draws two
 * pictures. The helpers before the command only turn results into text. Option checks, the failure
 * reason, the warnings and the drawing are the functions that inspect_command.h declares, so those
 * parts behave as they do there. The order matters: inputs are settled before OUT is prepared, and
 * every file's text is built before the first file is written.
 */
#include "cli/model_inspect_command.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "cli/command_support.h"
#include "cli/model_run_setup.h"
#include "common/message_text.h"
#include "common/number_text.h"
#include "experiment/model_experiment.h"
#include "pictures/inspect_figures.h"
#include "pictures/search_trace.h"
#include "profile/fisher_information.h"
#include "random/uniform_random.h"
#include "runfiles/run_report.h"
#include "study/study_summary.h"

namespace estimator {

namespace {

// "NAME:" padded so that the values line up, as the built-in report has it.
std::string padded_label(const std::string& name, size_t width) {
  std::string label = name + ":";
  // Resizing to width + 1 leaves room for the colon, so for names "a" and "beta" (width 4) both
  // labels are 5 characters long.
  label.resize(std::max(label.size(), width + 1), ' ');
  return label;
}

// The report with 6 significant digits, so that parameters of any scale
// (1.593e-05 as well as 1200) keep their digits; the files hold them all.
bool print_model_report(std::FILE* out, const ModelDefinition& model, const ModelExperimentResult& r,
                        int32_t start_tick) {
  size_t width = 0;
  for (const std::string& name : model.parameters) width = std::max(width, name.size());
  std::fprintf(out, "\n");
  for (size_t j = 0; j < model.parameters.size(); ++j) {
    std::fprintf(out, "Parameter %s %.6g\n", padded_label(model.parameters[j], width).c_str(), r.estimate[j]);
  }
  std::fprintf(out, "\n");
  for (size_t j = 0; j < model.parameters.size(); ++j) {
    std::fprintf(out, "Relative error for %s %.6g\n", padded_label(model.parameters[j], width).c_str(),
                 r.errors.relative_errors[j]);
  }
  std::fprintf(out, "\n");
  std::fprintf(out, "Common relative error:  %.6g (norm of estimate - exact over norm of exact, all parameters "
                    "together: the largest decide it)\n",
               r.errors.common_relative_error);
  // quantile at 0.5 gives the median, so one badly fitted parameter out of many barely moves this
  // line, while it can dominate the common error above if its value is large.
  std::fprintf(out, "Median relative error:  %.6g (the median over the parameters: each counts alike)\n",
               quantile(r.errors.relative_errors, 0.5));
  std::fprintf(out, "\n");
  std::fprintf(out, "Functional:             %.6g\n", r.functional);
  std::fprintf(out, "\n");
  std::fprintf(out, "Number of iterations n for OLS method: %d\n", r.ols_iteration);
  std::fprintf(out, "\n");
  std::fprintf(out, "The time was: %.5f\n",
               static_cast<double>(elapsed_seconds(start_tick, steady_milliseconds())));
  // A write that failed anywhere above leaves the stream's error flag set, so one test at the end
  // covers all lines; flushing first makes buffered output fail here and not later.
  return std::fflush(out) == 0 && !std::ferror(out);
}

// One number a line at full precision ("%.17g" reads back to the same
// double), whatever the parameter's scale.
std::string number_lines(const std::vector<double>& values, const double* last) {
  std::string text;
  for (const double v : values) text += exact_number(v) + "\n";
  // Null means there is no closing value, as for the estimates; for the relative errors it points
  // to the common error, which becomes the last line.
  if (last != nullptr) text += exact_number(*last) + "\n";
  return text;
}

std::string model_fit_csv(const ModelContext& context, const ModelTrajectory& exact, const ModelTrajectory& estimate,
                          ModelScratch& scratch) {
  const ModelDefinition& model = *context.model;
  const size_t count = model.observables.size();
  // A cvodes model's rows are t = 0 and the plan's times (point 0 .. N).
  const bool adaptive = is_adaptive_model(context);
  // column_times starts with t = 0, so 8 plan times give 9 entries and rows 0 to 8. On the fixed
  // grid the rows are 0 to steps, one more than the number of steps.
  const int last_row = adaptive ? static_cast<int>(context.column_times.size()) - 1 : model.steps;
  std::string text = adaptive ? "point,time" : "grid_index,time";
  for (const char* kind : {"exact_", "estimate_", "measured_"}) {
    for (size_t k = 0; k < count; ++k) {
      text += ',';
      text += kind;
      text += model_observable_label(model, k);
    }
  }
  text += "\n";
  // Marks the rows that have measurements; plan entries are row numbers, so they must lie in 0 ..
  // last_row.
  std::vector<bool> sampled(static_cast<size_t>(last_row) + 1, false);
  for (const int i : context.plan) sampled[static_cast<size_t>(i)] = true;
  const double h = model.final_time / static_cast<double>(model.steps);
  std::vector<double> values(count);
  const auto append = [&](const ModelTrajectory& t, int i) {
    model_observables_at(context, t, i, values.data(), scratch);
    for (const double v : values) {
      text += ',';
      text += exact_number(v);
    }
  };
  for (int i = 0; i <= last_row; ++i) {
    text += std::to_string(i);
    text += ',';
    text += exact_number(adaptive ? context.column_times[static_cast<size_t>(i)] : static_cast<double>(i) * h);
    append(exact, i);
    append(estimate, i);
    // The measured trajectory is read only at planned rows. Elsewhere one comma per observable
    // leaves those fields empty, so every row has as many fields as the heading.
    if (sampled[static_cast<size_t>(i)]) {
      append(*context.measured, i);
    } else {
      text.append(count, ',');
    }
    text += "\n";
  }
  return text;
}

}  // namespace

int model_inspect_command(const InspectOptions& options) {
  // 1. The options, the model and the run directory: a fault runs nothing.
  const std::string bad_option = options.validate();
  if (!bad_option.empty()) return report_failure(bad_option);
  const Estimator estimator = *parse_estimator(options.estimator);
  int starts = default_start_count;
  if (options.starts) start_count_problem(*options.starts, starts);  // valid: only fills `starts`
  // Started before the inputs are loaded, so the time printed covers loading, the experiment and
  // the result files, but not the pictures.
  const int32_t start_tick = steady_milliseconds();
  ModelRun run;
  const std::string bad_input = load_model_run(options.model_file, options.directory, options.plan_file, run);
  if (!bad_input.empty()) return report_failure(bad_input);
  // Comes after load_model_run because the bounds files hold one number per parameter, and the
  // parameters are known only from the loaded model.
  if (options.bounds) {
    const std::string bad_bounds = read_run_bounds(options.directory, run);
    if (!bad_bounds.empty()) return report_failure(bad_bounds);
  }
  const ModelDefinition& model = run.model;
  const ModelModule* module = run.module.get();  // null for a cvodes model
  ModelRunInputs& in = run.in;
  const std::string out_problem = prepare_output_directory(options.out);
  if (!out_problem.empty()) return report_failure(out_problem);
  const int32_t seed = options.seed ? *options.seed : seed_from_calendar_time(static_cast<int64_t>(std::time(nullptr)));
  std::fprintf(options.report_stream, "Seed: %d\n", static_cast<int>(seed));
  std::fflush(options.report_stream);

  // 2. The experiment.
  ModelExperimentSettings settings;
  settings.seed = seed;
  settings.estimator = estimator;
  settings.starts = starts;
  settings.thread_count = options.threads;
  SearchTrace trace(static_cast<int>(model.observables.size()));
  // The settings hold only the trace's address, so the trace has to live until the run returns; it
  // is read later for trace.csv and the convergence picture.
  settings.observer = &trace;
  auto buffers = std::make_unique<ModelExperimentBuffers>();
  ModelExperimentResult result;
  // Inputs the experiment rejects with invalid_argument are reported under the model file's name;
  // other exceptions pass through to the caller.
  try {
    result = run_model_experiment(model, module, in.experiment, settings, *buffers);
  } catch (const std::invalid_argument& e) {
    return report_failure(options.model_file.string() + ": " + e.what());
  }
  // Only worked out here. The command goes on to write and draw everything, and
  // draw_inspect_pictures turns a non-empty reason into status 1 at the end.
  const std::string run_failure = inspected_run_failure(estimator, result.failed(), result.failure_reason,
                                                        result.searches_without_finite_result, result.functional);
  warn_about_inspected_result(estimator, run_failure, result.searches_without_finite_result,
                              result.points_without_weight);
  const bool weighted = estimator == Estimator::weighted;

  // 3. The result files, then the report.
  const ModelContext context = model_context_of(run, buffers->measured);
  ModelTrajectory exact;
  ModelExperimentInputs noise_free = in.experiment;
  // With the noise removed from a copy of the inputs, make_model_measurements yields the exact
  // curve.
  noise_free.noise.clear();
  if (const std::string failure = make_model_measurements(model, module, noise_free, exact); !failure.empty()) {
    return report_failure(options.model_file.string() + ": " + failure);
  }
  ModelScratch scratch;
  PredictedErrors predicted;
  // Done before any file is written, so a prediction that throws leaves no partial set of results
  // in OUT.
  try {
    predicted = model_run_prediction(run, estimator);
  } catch (const std::runtime_error& e) {
    return report_failure(options.model_file.string() + ": " + e.what());
  }
  std::vector<std::string> labels;
  for (size_t k = 0; k < model.observables.size(); ++k) labels.push_back(model_observable_label(model, k));
  const std::string fit_text = model_fit_csv(context, exact, buffers->scratch.trajectory, scratch);
  // The Fisher information can reuse scratch because fit_text is already finished. Per-point
  // variances go in only for the weighted estimator; for the others that pointer is null.
  const std::pair<const char*, std::string> files[] = {
      {"trace.csv", trace_csv(trace, labels)},
      {"estimated_parameters.txt", number_lines(result.estimate, nullptr)},
      {"relative_error.txt", number_lines(result.errors.relative_errors, &result.errors.common_relative_error)},
      {"fit.csv", fit_text},
      {"fisher.csv", model_fisher_csv(model_fisher_information(context, result.variance_estimates.data(),
                                                               result.estimate, in.experiment.exact_parameters, scratch,
                                                               weighted ? result.point_variances.data() : nullptr),
                                      model, in.experiment.exact_parameters, &predicted)},
  };
  for (const auto& [name, content] : files) {
    const std::string write_problem = write_file_atomically(options.out / name, content);
    if (!write_problem.empty()) return report_failure(write_problem);
  }
  if (!print_model_report(options.report_stream, model, result, start_tick)) {
    return report_failure("cannot write the report to standard output");
  }

  // 4. The fit and convergence pictures.
  FitCaption caption;
  caption.seed = seed;
  caption.noise_level = in.noise_level;
  caption.measurement_count = in.experiment.plan.count;
  caption.final_time = model.final_time;
  caption.parameters = model.parameters;
  caption.observables = labels;
  caption.estimate = result.estimate;
  caption.relative_errors = result.errors.relative_errors;
  for (size_t j = 0; j < model.parameters.size(); ++j) {
    const std::vector<double>& exact_value = in.experiment.exact_parameters;
    caption.bound_sides.push_back(bound_side(result.estimate[j], model_box_low(context, exact_value, j),
                                             model_box_high(context, exact_value, j)));
  }
  // The axes are judged from the text of fit.csv, so the picture follows the same numbers as the
  // file.
  caption.log_axes = decade_spanning_observables(fit_text, labels.size());
  if (is_adaptive_model(context)) {
    caption.curve_every = 1;
    const std::vector<double>& times = in.experiment.plan_times;
    // The ratio of last to first time decides: 1 to 5000 gets a logarithmic axis starting at 1,
    // while 1 to 500 leaves log_time_from unset here. It assumes ascending times and at least one
    // of them.
    if (times.back() > 1000.0 * times.front()) caption.log_time_from = times.front();
  }
  InspectCaption convergence;
  convergence.seed = seed;
  convergence.noise_level = in.noise_level;
  convergence.measurement_count = in.experiment.plan.count;
  convergence.generations = result.generations;
  convergence.estimator = estimator_name(estimator);
  convergence.starts = starts;
  take_steps_from_trace(trace.points(), convergence);
  return draw_inspect_pictures({fit_picture(caption), convergence_picture(convergence)}, options, run_failure);
}

}  // namespace estimator
