#include "cli/profile_command.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "cli/command_support.h"
#include "cli/model_profile_command.h"
#include "cli/profile_steps.h"
#include "common/message_text.h"
#include "common/number_text.h"
#include "design/design_output.h"
#include "estimation/packed_evaluation.h"
#include "estimation/worker_pool.h"
#include "pictures/picture_style.h"
#include "profile/fisher_information.h"
#include "profile/least_squares_refit.h"
#include "profile/profile_run.h"
#include "random/uniform_random.h"
#include "runfiles/plan_file.h"
#include "runfiles/run_inputs.h"

namespace estimator {

namespace {

// The run directory, with the plan file's plan in place of the even one.
std::string read_profile_inputs(const ProfileCommandOptions& options, RunInputs& in) {
  InputError error;
  if (!read_run_inputs(options.directory, in, error)) return (options.directory / error.file).string() + ": " + error.problem;
  if (!options.plan_file.empty()) {
    SamplingPlan plan;
    std::string problem;
    if (!read_plan_file(options.plan_file, plan, problem)) return problem;
    in.experiment.plan = plan;
  }
  return "";
}

// The estimate that is profiled, with its measurements in `buffers`.
struct ProfiledRun {
  Estimator estimator = Estimator::multistart;
  int32_t seed = 0;
  int threads = 1;
  std::unique_ptr<ExperimentBuffers> buffers = std::make_unique<ExperimentBuffers>();
  ExperimentResult result;
};

// Runs the estimator on the run's measurements; one line when it failed.
std::string run_profiled_estimate(const ProfileCommandOptions& options, const RunInputs& in, ProfiledRun& run) {
  std::fprintf(stderr, "estimator-study: profile of %s with seed %d: the %s run first\n",
               one_line(options.directory.string()).c_str(), static_cast<int>(run.seed), estimator_name(run.estimator));
  ExperimentSettings settings;
  settings.seed = run.seed;
  settings.estimator = run.estimator;
  settings.thread_count = run.threads;
  run.result = run_experiment_in_memory(in.experiment, settings, *run.buffers);
  return profiled_estimate_problem(run.estimator, run.result.failure_reason, run.result.points_without_weight);
}

// The profiles by continuation (each estimator's of its own objective) or
// by the genetic grid, whose four parameters share one evaluation group.
NotedProfiles builtin_profiles(const ProfileCommandOptions& options, const RunInputs& in, const ProfiledRun& run,
                               const ProfileProblem& problem, const MeasurementContext& context) {
  if (options.refit == "least-squares") {
    return walk_profiles(problem, run.threads, [&] {
      return run.estimator == Estimator::weighted
                 ? make_point_weighted_refit(context, run.result.point_variances, in.experiment.exact_parameters)
                 : make_least_squares_refit(context, run.result.variance_estimates, in.experiment.exact_parameters);
    });
  }
  PackedEvaluationGroup group(run.threads);
  const int points = options.points.value_or(ProfileSettings{}.points);
  return {profile_experiment(in.experiment, run.result, run.seed, *run.buffers, points, parameter_count, nullptr,
                             group.evaluator_factory()),
          std::vector<std::string>(parameter_count)};
}

// The information at the estimate and, in fisher.csv, the estimator's
// predicted errors at the exact parameters.
LocalView builtin_local_view(const RunInputs& in, const ProfiledRun& run, const MeasurementContext& context) {
  const FisherInformation fisher = estimate_information(run.estimator, context, run.result, in.experiment.exact_parameters);
  const PredictedErrors predicted =
      predicted_errors_of_run(in.experiment.initial_state, in.experiment.exact_parameters, context.plan,
                              noise_file_name(in.noise_level) != nullptr ? in.noise_level : 0.0, run.estimator);
  return {{fisher.standard_errors.begin(), fisher.standard_errors.end()},
          fisher.status,
          fisher.weakest_direction,
          fisher_csv(fisher, in.experiment.exact_parameters, &predicted)};
}

}  // namespace

std::string ProfileCommandOptions::validate() const {
  const std::optional<Estimator> chosen = parse_estimator(estimator);
  if (!chosen) return "--estimator: " + unknown_estimator(estimator);
  const bool continuation = refit == "least-squares";
  if (!continuation && refit != "genetic") {
    return "--refit: '" + one_line(refit) + "' is not one of least-squares, genetic";
  }
  if (bounds && model_file.empty()) return "--bounds applies only with --model (the built-in model's box is 0.5 to 1.5 times exact)";
  if (!model_file.empty() && !continuation) {
    return "--refit genetic is not offered with --model: a model's profile is the least-squares continuation";
  }
  if (!continuation && *chosen == Estimator::weighted) {
    return "--refit genetic profiles the functional; the weighted estimator's objective is profiled "
           "by --refit least-squares";
  }
  if (continuation && points) {
    return "--points applies only to --refit genetic: the least-squares re-fit chooses its own steps";
  }
  const int point_count = points.value_or(ProfileSettings{}.points);
  if (point_count < min_profile_points || point_count > max_profile_points) {
    return "--points must be from " + std::to_string(min_profile_points) + " to " +
           std::to_string(max_profile_points) + ", not " + std::to_string(point_count);
  }
  return thread_count_problem(threads);
}

int32_t ProfileCommandOptions::seed_or_calendar_time() const {
  return seed ? *seed : seed_from_calendar_time(static_cast<int64_t>(std::time(nullptr)));
}

int profile_command(const ProfileCommandOptions& options) {
  // 1. Options and inputs, before anything is written.
  const std::string bad_option = options.validate();
  if (!bad_option.empty()) return report_failure(bad_option);
  if (!options.model_file.empty()) return model_profile_command(options);
  RunInputs in;
  const std::string bad_input = read_profile_inputs(options, in);
  if (!bad_input.empty()) return report_failure(bad_input);
  const std::string unusable = prepare_output_directory(options.out);
  if (!unusable.empty()) return report_failure(unusable);

  // 2. The estimate profiled: each estimator's profile is of its own
  //    objective (for weighted, its per-point weights; else the functional).
  ProfiledRun run;
  run.estimator = *parse_estimator(options.estimator);
  run.seed = options.seed_or_calendar_time();
  run.threads = resolve_thread_count(options.threads);
  const std::string failed = run_profiled_estimate(options, in, run);
  if (!failed.empty()) return report_failure(failed);
  const ProfileProblem problem = profile_problem_of(in.experiment, run.result, run.seed);
  const MeasurementContext context{&in.experiment.initial_state, &run.buffers->measured,
                                   measurement_plan(in.experiment)};
  std::fprintf(stderr, "estimator-study: estimate %.8f %.8f %.8f %.8f; profiling by %s\n", run.result.estimate[0],
               run.result.estimate[1], run.result.estimate[2], run.result.estimate[3],
               options.refit == "least-squares"
                   ? "least-squares continuation"
                   : ("genetic re-fits, 4 x " + std::to_string(options.points.value_or(ProfileSettings{}.points)) +
                      " points").c_str());

  // 3. The profiles.
  const std::clock_t profile_start = std::clock();
  NotedProfiles walked;
  try {
    walked = builtin_profiles(options, in, run, problem, context);
  } catch (const std::runtime_error& e) {
    return report_failure(e.what());
  }
  std::fprintf(stderr, "estimator-study: the four profiles took %.2f s of processor time\n",
               static_cast<double>(std::clock() - profile_start) / CLOCKS_PER_SEC);

  // 4. The local view at the estimate, then the files, picture and lines.
  return finish_profile(options.out, problem, walked, builtin_local_view(in, run, context),
                        {run.seed, context.plan.count, {std::begin(parameter_labels), std::end(parameter_labels)}});
}

}  // namespace estimator
