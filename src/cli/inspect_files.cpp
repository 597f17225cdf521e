/*
 * Turns a finished run into text: labels, the parameter and error files, fit.csv, the printed
 * report and the fit picture's caption. Each step has one overload for the built-in model and one
 * for a model file, so callers need no branch of their own. The estimate's curve is not computed
 * again but read from the buffers the experiment left behind, so these functions must see them
 * before another run reuses them; only the exact curve is integrated anew, without noise.
 */
#include "cli/inspect_files.h"

#include <algorithm>
#include <memory>

#include "cli/command_support.h"
#include "common/number_text.h"
#include "estimation/adaptive_model_evaluation.h"
#include "estimation/least_squares_solver.h"
#include "model/integrate_trajectory.h"
#include "pictures/fit_table.h"
#include "pictures/picture_style.h"
#include "pictures/search_trace.h"
#include "runfiles/output_files.h"
#include "runfiles/run_report.h"
#include "study/study_summary.h"

namespace estimator {

namespace {

// "NAME:" padded so that the values line up, as the built-in report has it.
std::string padded_label(const std::string& name, size_t width) {
  std::string label = name + ":";
  // The extra 1 is for the colon: with a width of 5, "k1" becomes "k1:" and three spaces. The max
  // keeps resize from cutting a name longer than the width.
  label.resize(std::max(label.size(), width + 1), ' ');
  return label;
}

// One number a line at full precision ("%.17g" reads back to the same
// double), whatever the parameter's scale.
std::string number_lines(const std::vector<double>& values, const double* last) {
  std::string text;
  for (const double v : values) text += exact_number(v) + "\n";
  if (last != nullptr) text += exact_number(*last) + "\n";
  return text;
}

// A model's fit.csv: grid index (a cvodes model: plan point) and time,
// then each observable exact, estimated and measured, every number exact.
std::string model_fit_csv(const ModelContext& context, const ModelTrajectory& exact, const ModelTrajectory& estimate,
                          ModelScratch& scratch) {
  // With 2 observables a row has 2 + 3 * 2 = 8 fields. The heading loop goes by kind first and
  // observable second, and the rows below append in the same order, which is all that ties a
  // number to its heading.
  const ModelDefinition& model = *context.model;
  const size_t count = model.observables.size();
  // A cvodes model's rows are t = 0 and the plan's times (point 0 .. N).
  const bool adaptive = is_adaptive_model(context);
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
  // One flag per row, from 0 to last_row. The plan's entries are used directly as row indices, so
  // each must lie in that range; a repeated entry just sets its flag twice.
  std::vector<bool> sampled(static_cast<size_t>(last_row) + 1, false);
  for (const int i : context.plan) sampled[static_cast<size_t>(i)] = true;
  // Used only for rows on the fixed grid. Row i's time is i * h and not a running sum, so rounding
  // does not build up: a final time of 10 in 100 steps puts row 25 at 2.5.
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
    // Rows outside the plan get empty measured fields, not zeros; with 2 observables the two
    // commas keep the row at 8 fields.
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

std::vector<std::string> observable_labels(const BuiltinRun&) { return builtin_trace_labels; }

std::vector<std::string> observable_labels(const ModelRun& run) {
  std::vector<std::string> labels;
  for (size_t k = 0; k < run.model.observables.size(); ++k) labels.push_back(model_observable_label(run.model, k));
  return labels;
}

// The estimate is taken from the trial parameters in the buffers, not from the result, so the
// buffers must still be as the run left them.
bool estimate_texts(const BuiltinRun&, const ExperimentBuffers& buffers, const ExperimentResult& result,
                    std::string& estimate, std::string& errors) {
  bool ok = true, printed = true;
  estimate = printed_text(
      [&](std::FILE* f) { return write_estimated_parameters(f, buffers.evaluation.trial_parameters); }, ok);
  // The second call reuses ok, so the first outcome is saved before it can be overwritten.
  printed = printed && ok;
  errors = printed_text(
      [&](std::FILE* f) {
        return write_relative_errors(f, result.errors.relative_errors, result.errors.common_relative_error);
      },
      ok);
  return printed && ok;
}

bool estimate_texts(const ModelRun&, const ModelExperimentBuffers&, const ModelExperimentResult& result,
                    std::string& estimate, std::string& errors) {
  estimate = number_lines(result.estimate, nullptr);
  errors = number_lines(result.errors.relative_errors, &result.errors.common_relative_error);
  return true;
}

std::string fit_table(const BuiltinRun& run, const MeasurementContext& context, const ExperimentBuffers& buffers,
                      std::string& text) {
  const ExperimentInputs& experiment = run.in.experiment;
  auto exact = std::make_unique<Trajectory>();
  Rk4Workspace workspace;
  integrate_over_run_grid(experiment.initial_state, experiment.exact_parameters, workspace, *exact);
  text = fit_csv(*exact, buffers.evaluation.model_trajectory, buffers.measured, context.plan);
  return "";
}

std::string fit_table(const ModelRun& run, const ModelContext& context, const ModelExperimentBuffers& buffers,
                      std::string& text) {
  ModelTrajectory exact;
  ModelExperimentInputs noise_free = run.in.experiment;
  // Cleared in a copy, so the run's own inputs keep their noise. Without this the curve labelled
  // exact would carry the noise of the measurements.
  noise_free.noise.clear();
  if (const std::string failure = make_model_measurements(run.model, run.module.get(), noise_free, exact);
      !failure.empty()) {
    return run.model_file.string() + ": " + failure;
  }
  // A scratch of its own: the estimate's trajectory lies in the run's scratch and is still being
  // read while this one is in use.
  ModelScratch scratch;
  text = model_fit_csv(context, exact, buffers.scratch.trajectory, scratch);
  return "";
}

bool print_inspect_report(std::FILE* out, const BuiltinRun& run, const ExperimentResult& result) {
  return print_run_report(out, run_report_of(result), run.start_tick, steady_milliseconds);
}

// The report with 6 significant digits, so that parameters of any scale
// (1.593e-05 as well as 1200) keep their digits; the files hold them all.
bool print_inspect_report(std::FILE* out, const ModelRun& run, const ModelExperimentResult& r) {
  const std::vector<std::string>& names = run.model.parameters;
  size_t width = 0;
  for (const std::string& name : names) width = std::max(width, name.size());
  std::fprintf(out, "\n");
  for (size_t j = 0; j < names.size(); ++j) {
    std::fprintf(out, "Parameter %s %.6g\n", padded_label(names[j], width).c_str(), r.estimate[j]);
  }
  std::fprintf(out, "\n");
  for (size_t j = 0; j < names.size(); ++j) {
    std::fprintf(out, "Relative error for %s %.6g\n", padded_label(names[j], width).c_str(),
                 r.errors.relative_errors[j]);
  }
  std::fprintf(out, "\n");
  // The two summaries can differ widely. For exact values 1000, 1, 1 and estimates 1000, 2, 2 the
  // relative errors are 0, 1, 1, so the median is 1, while the common error is about 1.414 / 1000
  // = 0.0014.
  std::fprintf(out, "Common relative error:  %.6g (norm of estimate - exact over norm of exact, all parameters "
                    "together: the largest decide it)\n",
               r.errors.common_relative_error);
  std::fprintf(out, "Median relative error:  %.6g (the median over the parameters: each counts alike)\n",
               quantile(r.errors.relative_errors, 0.5));
  std::fprintf(out, "\n");
  std::fprintf(out, "Functional:             %.6g\n", r.functional);
  std::fprintf(out, "\n");
  std::fprintf(out, "Number of iterations n for OLS method: %d\n", r.ols_iteration);
  std::fprintf(out, "\n");
  std::fprintf(out, "The time was: %.5f\n",
               static_cast<double>(elapsed_seconds(run.start_tick, steady_milliseconds())));
  // The fprintf results above are not checked one by one: a failed write sets the stream's error
  // flag, and the flush brings out errors that buffering had put off.
  return std::fflush(out) == 0 && !std::ferror(out);
}

FitCaption fit_caption_of(const BuiltinRun& run, const MeasurementContext&, const ExperimentResult& result) {
  FitCaption caption;
  caption.parameters.assign(std::begin(parameter_labels), std::end(parameter_labels));
  caption.observables = {"y_0 + y_2", "y_4", "y_5"};
  caption.enhanced_labels = true;
  for (int j = 0; j < parameter_count; ++j) {
    const double exact = run.in.experiment.exact_parameters[j];
    caption.bound_sides.push_back(bound_side(result.estimate[j], box_low(exact), box_high(exact)));
  }
  return caption;
}

FitCaption fit_caption_of(const ModelRun& run, const ModelContext& context, const ModelExperimentResult& result) {
  FitCaption caption;
  caption.final_time = run.model.final_time;
  caption.parameters = run.model.parameters;
  caption.observables = observable_labels(run);
  const std::vector<double>& exact = run.in.experiment.exact_parameters;
  for (size_t j = 0; j < run.model.parameters.size(); ++j) {
    caption.bound_sides.push_back(
        bound_side(result.estimate[j], model_box_low(context, exact, j), model_box_high(context, exact, j)));
  }
  if (is_adaptive_model(context)) {
    // A cvodes model's few plan times: every one drawn, on a logarithmic
    // axis when they span decades.
    caption.curve_every = 1;
    const std::vector<double>& times = run.in.experiment.plan_times;
    // Needs at least one plan time, in ascending order. Times from 0.1 to 200 exceed the factor of
    // 1000 and get the logarithmic axis, starting at 0.1; times from 0.1 to 50 do not.
    if (times.back() > 1000.0 * times.front()) caption.log_time_from = times.front();
  }
  return caption;
}

}  // namespace estimator
