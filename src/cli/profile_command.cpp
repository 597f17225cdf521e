#include "cli/profile_command.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include "cli/command_support.h"
#include "common/message_text.h"
#include "common/number_text.h"
#include "estimation/packed_evaluation.h"
#include "estimation/worker_pool.h"
#include "pictures/profile_figures.h"
#include "profile/profile_output.h"
#include "profile/profile_run.h"
#include "random/uniform_random.h"
#include "runfiles/run_inputs.h"

namespace estimator {

int profile_command(const ProfileCommandOptions& options) {
  if (options.points < min_profile_points || options.points > max_profile_points) {
    return report_failure("--points must be from " + std::to_string(min_profile_points) + " to " +
                          std::to_string(max_profile_points) + ", not " + std::to_string(options.points));
  }
  RunInputs in;
  InputError error;
  if (!read_run_inputs(options.directory, in, error)) return report_failure((options.directory / error.file).string() + ": " + error.problem);
  const std::string unusable = prepare_output_directory(options.out);
  if (!unusable.empty()) return report_failure(unusable);

  const int32_t seed = options.seed ? *options.seed : seed_from_calendar_time(static_cast<int64_t>(std::time(nullptr)));
  const int threads = resolve_thread_count(options.threads);
  std::fprintf(stderr, "estimator-study: profile of %s with seed %d: the run first\n", one_line(options.directory.string()).c_str(),
               static_cast<int>(seed));
  auto buffers = std::make_unique<ExperimentBuffers>();
  ExperimentSettings settings;
  settings.seed = seed;
  settings.thread_count = threads;
  const ExperimentResult result = run_experiment_in_memory(in.experiment, settings, *buffers);
  std::fprintf(stderr, "estimator-study: estimate %.8f %.8f %.8f %.8f; profiling 4 x %d points\n", result.estimate[0],
               result.estimate[1], result.estimate[2], result.estimate[3], options.points);
  // The four parameters run side by side, each on its own thread, and one
  // evaluation group integrates their batches together.
  PackedEvaluationGroup group(threads);
  const Profiles profiles = profile_experiment(in.experiment, result, seed, *buffers, options.points, parameter_count,
                                               nullptr, group.evaluator_factory());
  const ProfileProblem problem = profile_problem_of(in.experiment, result, seed);
  const auto intervals = profile_intervals(profiles);

  for (const auto& [name, content] : {std::pair<const char*, std::string>{"profile.csv", profile_csv(problem, profiles)},
                                      {"intervals.csv", intervals_csv(problem, intervals)}}) {
    const std::string problem_text = write_file_atomically(options.out / name, content);
    if (!problem_text.empty()) return report_failure(problem_text);
  }
  ProfileCaption caption;
  caption.seed = seed;
  caption.measurement_count = in.experiment.measurement_count;
  caption.exact = in.experiment.exact_parameters;
  caption.estimate = result.estimate;
  for (int j = 0; j < parameter_count; ++j) {
    // Up to a little above the largest difference, but never beyond 25
    // (the crossings of 3.84 are what matters) nor below twice 3.84.
    double largest = 0.0;
    for (const double delta : profile_deltas(profiles, j)) {
      if (std::isfinite(delta)) largest = std::max(largest, delta);
    }
    caption.delta_ceiling[j] = std::clamp(1.1 * largest, 2.0 * chi_square_95_one_parameter, 25.0);
  }
  const GnuplotOutcome drawn = draw_pictures({profile_picture(caption)}, options.out, current_path_variable());

  for (int j = 0; j < parameter_count; ++j) {
    std::printf("%-9s estimate %.8f  95%% interval %s .. %s  %s\n", parameter_names[j], result.estimate[j],
                interval_bound_text(intervals[j].lower).c_str(), interval_bound_text(intervals[j].upper).c_str(),
                verdict_name(intervals[j].verdict));
  }
  if (drawn.status != GnuplotOutcome::Status::ok) {
    return report_failure(drawn.message + (drawn.status == GnuplotOutcome::Status::missing ? " (the CSVs are written)" : ""));
  }
  return 0;
}

}  // namespace estimator
