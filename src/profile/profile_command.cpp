/*
 * Runs one experiment in memory, profiles its parameters around the estimate and writes the curves
 * and their 95 % intervals as CSV files. The point count, inputs and output directory are checked
 * before the run starts, and the profile then takes over that run's result, seed and buffers.
 * Progress and errors go to stderr and the final summary to stdout; the first failure reported
 * ends the command with 1.
 */
#include "profile/profile_command.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include "common/number_text.h"
#include "estimation/worker_pool.h"
#include "profile/profile_output.h"
#include "profile/profile_run.h"
#include "random/uniform_random.h"
#include "run/run_inputs.h"
#include "study/study_commands.h"

namespace {
int fail(const std::string& message) {
  std::fprintf(stderr, "estimator-study: %s\n", message.c_str());
  return 1;
}
}  // namespace

int profile_command(const ProfileCommandOptions& options) {
  if (options.points < 3 || options.points > 1001) {
    return fail("--points must be from 3 to 1001, not " + std::to_string(options.points));
  }
  RunInputs in;
  InputError error;
  if (!read_run_inputs(options.directory, in, error)) return fail((options.directory / error.file).string() + ": " + error.problem);
  std::error_code ignored;
  // The error code only keeps the call from throwing; the is_directory test below decides, so a
  // directory that already exists is accepted.
  std::filesystem::create_directories(options.out, ignored);
  if (!std::filesystem::is_directory(options.out, ignored)) return fail(options.out.string() + ": cannot create the directory");

  const int32_t seed = options.seed ? *options.seed : seed_from_calendar_time(static_cast<int64_t>(std::time(nullptr)));
  const int threads = options.threads > 0 ? options.threads : available_processor_count();
  std::fprintf(stderr, "estimator-study: profile of %s with seed %d: the run first\n", options.directory.string().c_str(),
               static_cast<int>(seed));
  auto buffers = std::make_unique<ExperimentBuffers>();
  ExperimentSettings settings;
  settings.seed = seed;
  settings.thread_count = threads;
  const ExperimentResult result = run_experiment_in_memory(in.experiment, settings, *buffers);
  std::fprintf(stderr, "estimator-study: estimate %.8f %.8f %.8f %.8f; profiling 4 x %d points\n", result.estimate[0],
               result.estimate[1], result.estimate[2], result.estimate[3], options.points);
  const Profiles profiles = profile_experiment(in.experiment, result, seed, *buffers, options.points, threads);
  const ProfileProblem problem = profile_problem_of(in.experiment, result, seed);
  const auto intervals = profile_intervals(profiles);

  // Both texts are built before the first write. An empty return means the file was written, and a
  // failure on the second leaves the first in place.
  for (const auto& [name, content] : {std::pair<const char*, std::string>{"profile.csv", profile_csv(problem, profiles)},
                                      {"intervals.csv", intervals_csv(problem, intervals)}}) {
    const std::string problem_text = write_file_atomically(options.out / name, content);
    if (!problem_text.empty()) return fail(problem_text);
  }
  for (int j = 0; j < parameter_count; ++j) {
    // A NaN bound means that no crossing was found on that side, and it prints as open. The
    // temporary strings behind c_str() live until the printf call has ended.
    std::printf("%-9s estimate %.8f  95%% interval %s .. %s  %s\n", parameter_names[j], result.estimate[j],
                std::isnan(intervals[j].lower) ? "open" : exact_number(intervals[j].lower).c_str(),
                std::isnan(intervals[j].upper) ? "open" : exact_number(intervals[j].upper).c_str(),
                verdict_name(intervals[j].verdict));
  }
  return 0;
}
