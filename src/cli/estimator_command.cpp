#include "cli/estimator_command.h"

#include <cmath>
#include <memory>
#include <string>

#include "runfiles/output_files.h"
#include "runfiles/run_inputs.h"

namespace estimator {

namespace {

constexpr const char* program_name = "estimator";

int fail(const RunOptions& options, const std::string& file, const std::string& problem) {
  std::fprintf(options.error_stream, "%s: %s: %s\n", program_name, file.c_str(), problem.c_str());
  return 1;
}

}  // namespace

std::string RunOptions::validate() const {
  if (report_stream == nullptr || error_stream == nullptr) return "report_stream and error_stream must be set";
  if (clock == nullptr) return "clock must be set";
  if (experiment.starts < min_start_count || experiment.starts > max_start_count) {
    return "experiment.starts must lie in " + std::to_string(min_start_count) + " .. " +
           std::to_string(max_start_count) + ", not " + std::to_string(experiment.starts);
  }
  if (experiment.thread_count < 0) {
    return "experiment.thread_count must be 0 (one per processor) or more, not " +
           std::to_string(experiment.thread_count);
  }
  return experiment.fit_options.validate();
}

int run_experiment(const RunOptions& options) {
  const std::string bad_option = options.validate();
  if (!bad_option.empty()) {
    std::fprintf(options.error_stream != nullptr ? options.error_stream : stderr, "%s: %s\n", program_name,
                 bad_option.c_str());
    return 1;
  }
  // 1, 2, 3. The six inputs are opened and the clock starts, so that the
  // elapsed time covers the whole run; then the inputs are read, all of
  // them before any result file is created or emptied, so that a run that
  // fails on its inputs leaves earlier results as they were.
  int32_t start_tick = 0;
  RunInputs in;
  InputError input_error;
  if (!read_run_inputs(options.directory, in, input_error, [&] { start_tick = options.clock(); })) {
    return fail(options, input_error.file, input_error.problem);
  }
  const char* output_names[3] = {estimated_parameters_file, relative_error_file, fitted_trajectory_file};
  OutputFile outputs[3];
  for (int f = 0; f < 3; ++f) {
    const std::string problem = outputs[f].open(options.directory, output_names[f]);
    if (!problem.empty()) return fail(options, output_names[f], problem);
  }

  // 4 to 11. Buffers, measurements, estimation and error measures.
  const double step_size = final_time / static_cast<double>(step_count);
  auto buffers = std::make_unique<ExperimentBuffers>();
  const ExperimentResult result = run_experiment_in_memory(in.experiment, options.experiment, *buffers);
  noise_table().swap(in.experiment.noise);
  warn_if_searches_found_nothing(options.error_stream, program_name, result.searches_without_finite_result);

  // 12. Results, each file written and closed in turn.
  const EvaluationBuffers& evaluation = buffers->evaluation;
  std::string problem = outputs[0].finish(write_estimated_parameters(outputs[0].get(), evaluation.trial_parameters));
  if (!problem.empty()) return fail(options, output_names[0], problem);
  problem = outputs[1].finish(write_relative_errors(outputs[1].get(), result.errors.relative_errors,
                                                    result.errors.common_relative_error));
  if (!problem.empty()) return fail(options, output_names[1], problem);
  problem = outputs[2].finish(write_fitted_trajectory(outputs[2].get(), evaluation.model_trajectory, step_size));
  if (!problem.empty()) return fail(options, output_names[2], problem);

  // 13. Report.
  if (!print_run_report(options.report_stream, run_report_of(result), start_tick, options.clock)) {
    return fail(options, "standard output", "cannot write the report");
  }
  // 14.
  return 0;
}

}  // namespace estimator
