/*
 * Carries out one whole estimation run, from input files to result files and a printed report, and
 * returns 0 on success or 1 at the first failure. Inputs are opened and read before outputs are
 * opened, and outputs are opened before the computation starts. The exact trajectory is
 * integrated, turned into synthetic measurements in place, and handed by pointer to the evaluator
 * that the search uses. The error measures then work on the best member of the final population,
 * and the shared buffers supply part of what is written.
 */
#include "run/run_experiment.h"

#include <cmath>
#include <memory>
#include <string>

#include "estimation/ols_iterations.h"
#include "estimation/parallel_evaluator.h"
#include "estimation/scalar_evaluator.h"
#include "measurements/synthetic_measurements.h"
#include "model/integrate_trajectory.h"
#include "run/input_files.h"
#include "run/output_files.h"

namespace {

constexpr const char* program_name = "estimator";
constexpr int noise_file_count = 3;
// Entry f belongs to the stream OpenInputs::noise[f], so level 10 is read from noise[1].
constexpr int noise_file_levels[noise_file_count] = {5, 10, 15};

// Returns the exit status as well as printing, so callers can report and leave in one statement.
int fail(const RunOptions& options, const std::string& file, const std::string& problem) {
  std::fprintf(options.error_stream, "%s: %s: %s\n", program_name, file.c_str(), problem.c_str());
  return 1;
}

struct RunInputs {
  state_vector initial_state{};
  parameter_set exact_parameters{};
  int noise_level = 0;
  int measurement_count = 0;
  noise_table noise;  // empty unless the level selects a file
};

// The six input streams, open until each is read.
struct OpenInputs {
  InputStream initial, exact, settings, noise[noise_file_count];
};

// The first file that cannot be opened ends the run, so this order decides which one is reported.
// All three noise files must open, even though at most one of them is read.
bool open_run_inputs(const std::filesystem::path& directory, OpenInputs& files, InputError& error) {
  if (!open_input(directory, initial_data_file, files.initial, error)) return false;
  if (!open_input(directory, exact_parameters_file, files.exact, error)) return false;
  if (!open_input(directory, noise_settings_file, files.settings, error)) return false;
  for (int f = 0; f < noise_file_count; ++f) {
    if (!open_input(directory, noise_file_name(noise_file_levels[f]), files.noise[f], error)) return false;
  }
  return true;
}

// Reads all six inputs before any result file is touched, so a run that
// fails on its inputs leaves earlier results as they were.
bool read_run_inputs(OpenInputs& files, RunInputs& in, InputError& error) {
  if (!read_initial_state(files.initial.get(), in.initial_state, error)) return false;
  files.initial.close();
  if (!read_exact_parameters(files.exact.get(), in.exact_parameters, error)) return false;
  files.exact.close();
  if (!read_noise_settings(files.settings.get(), in.noise_level, in.measurement_count, error)) return false;
  files.settings.close();
  for (int f = 0; f < noise_file_count; ++f) {
    // Only the table of the chosen level is read: level 10 skips f = 0 and reads f = 1. A level
    // outside 5, 10 and 15 matches nothing and leaves in.noise empty, which is not an error here.
    if (noise_file_levels[f] == in.noise_level && !read_noise_table(files.noise[f].get(), in.noise, error)) {
      // The reader is handed a stream and not which of the three files it came from, so the name
      // for the message is set here.
      error.file = noise_file_name(noise_file_levels[f]);
      return false;
    }
  }
  for (auto& stream : files.noise) stream.close();  // Noise_5, Noise_10, Noise_15, in this order
  return true;
}

}  // namespace

int run_experiment(const RunOptions& options) {
  // 1. Seed.
  UniformRandom random;
  random.set_random_seed(options.seed);

  // 2. The six inputs are opened, and the clock starts, so that the elapsed
  // time covers the whole run; then the inputs are read, and only then are
  // the three outputs created or emptied.
  OpenInputs input_files;
  InputError input_error;
  if (!open_run_inputs(options.directory, input_files, input_error)) {
    return fail(options, input_error.file, input_error.problem);
  }
  // 3. Clock.
  const int32_t start_tick = options.clock();
  // Must live until the evaluator and the error measures are done, because the measurement context
  // points at its initial_state.
  RunInputs in;
  if (!read_run_inputs(input_files, in, input_error)) {
    return fail(options, input_error.file, input_error.problem);
  }
  const char* output_names[3] = {estimated_parameters_file, relative_error_file, fitted_trajectory_file};
  OutputFile outputs[3];
  // Opening all three now makes an output that cannot be opened end the run before the search
  // rather than after it.
  for (int f = 0; f < 3; ++f) {
    const std::string problem = outputs[f].open(options.directory, output_names[f]);
    if (!problem.empty()) return fail(options, output_names[f], problem);
  }

  // 4, 5. Constants and buffers.
  const double step_size = final_time / static_cast<double>(step_count);
  // Holds the exact trajectory first and the measurements later, in the same rows; the context
  // keeps a pointer to it.
  auto measured_trajectory = std::make_unique<Trajectory>();
  auto buffers = std::make_unique<EvaluationBuffers>();
  auto search = std::make_unique<GeneticSearchState>();

  // 7. The exact trajectory.
  integrate_over_run_grid(in.initial_state, in.exact_parameters, buffers->workspace, *measured_trajectory);

  // 9. Synthetic measurements; the noise table is released afterwards.
  const SamplingPlan plan = sampling_plan(in.measurement_count);
  make_synthetic_measurements(in.noise, plan, measured_trajectory->rows());
  // The empty temporary takes over the table and is destroyed at the end of this statement, so the
  // table is gone before the search begins.
  noise_table().swap(in.noise);

  // 11. Estimation and error measures.
  const MeasurementContext context{&in.initial_state, measured_trajectory.get(), plan};
  std::unique_ptr<BatchEvaluator> evaluator;
  // The scalar engine works in the run's shared buffers, whereas the parallel one is given only
  // the context, a thread count and a SIMD target.
  if (options.engine == EvaluationEngine::scalar) {
    evaluator = std::make_unique<ScalarEvaluator>(context, *buffers);
  } else {
    evaluator = std::make_unique<ParallelEvaluator>(context, options.thread_count, options.simd_target);
  }
  const OlsResult ols = run_ols_iterations(context, in.exact_parameters, *evaluator, random, *search, *buffers);
  evaluator.reset();
  // This must come after the search, whose best parameter set is population[0]. The first and
  // third result files are written from buffers, so nothing that reuses the buffers may be put
  // between this call and those writes.
  const ErrorMeasures errors = compute_error_measures(context, in.exact_parameters, search->population[0], *buffers);
  // This is a warning only: the results are still written and the exit status does not change.
  if (ols.searches_without_finite_result > 0) {
    std::fprintf(options.error_stream,
                 "%s: warning: %d of %d searches found no parameter set with a finite functional; "
                 "their results are not meaningful\n",
                 program_name, ols.searches_without_finite_result, ols_iteration_limit);
  }

  // 12. Results, each file written and closed in turn.
  std::string problem = outputs[0].finish(write_estimated_parameters(outputs[0].get(), buffers->trial_parameters));
  if (!problem.empty()) return fail(options, output_names[0], problem);
  // Each finish must succeed before the next file is written, so a failure here leaves the first
  // file complete and the third without its results.
  problem = outputs[1].finish(write_relative_errors(outputs[1].get(), errors.relative_errors,
                                                    errors.common_relative_error));
  if (!problem.empty()) return fail(options, output_names[1], problem);
  problem = outputs[2].finish(write_fitted_trajectory(outputs[2].get(), buffers->model_trajectory, step_size));
  if (!problem.empty()) return fail(options, output_names[2], problem);

  // 13. Report.
  RunReport report;
  report.estimate = search->population[0];
  report.relative_errors = errors.relative_errors;
  report.common_relative_error = errors.common_relative_error;
  report.functional = search->population_functional[0];
  report.ols_iteration = ols.ols_iteration;
  // The clock itself is passed instead of a reading, so the end time need not be taken before the
  // call. A report that cannot be printed still gives status 1, although the result files are
  // already complete.
  if (!print_run_report(options.report_stream, report, start_tick, options.clock)) {
    return fail(options, "standard output", "cannot write the report");
  }
  // 14.
  return 0;
}
