#include "cli/profile_command.h"

#include <cstdio>
#include <ctime>
#include <memory>
#include <stdexcept>

#include "cli/command_support.h"
#include "cli/model_run_setup.h"
#include "cli/profile_steps.h"
#include "common/message_text.h"
#include "common/number_text.h"
#include "estimation/packed_evaluation.h"
#include "estimation/worker_pool.h"
#include "pictures/picture_style.h"
#include "profile/profile_run.h"
#include "random/uniform_random.h"
#include "runfiles/input_files.h"

namespace estimator {

namespace {

// The estimate that is profiled, on either run type.
template <class Run>
struct ProfiledRun {
  Run run;
  Estimator estimator = Estimator::multistart;
  int32_t seed = 0;
  int threads = 1;
  std::unique_ptr<typename Run::Buffers> buffers = std::make_unique<typename Run::Buffers>();
  typename Run::Result result;
};

// How the estimate line prints a parameter: the built-in model's four at
// fixed precision, a model's of any scale with 6 significant digits.
const char* estimate_number_format(const BuiltinRun&) { return " %.8f"; }
const char* estimate_number_format(const ModelRun&) { return " %.6g"; }

// How the closing line counts the profiles: the built-in model's in words.
std::string profile_count_text(const BuiltinRun&, const ProfileProblem&) { return "four"; }
std::string profile_count_text(const ModelRun&, const ProfileProblem& problem) {
  return std::to_string(problem.parameter_count());
}

// The panels' titles: the built-in model's in gnuplot's enhanced text, a
// model's names as written.
ProfileCaption profile_labels_of(const BuiltinRun&) {
  ProfileCaption labels;
  labels.labels.assign(std::begin(parameter_labels), std::end(parameter_labels));
  return labels;
}
ProfileCaption profile_labels_of(const ModelRun& run) {
  ProfileCaption labels;
  labels.labels = run.model.parameters;
  labels.plain_labels = true;
  return labels;
}

// The genetic grid's profiles: the built-in model's four parameters
// sharing one evaluation group; a model file's side by side on up to
// --threads workers, each with its own evaluator.
int grid_points(const ProfileCommandOptions& options) { return options.points.value_or(ProfileSettings{}.points); }
NotedProfiles grid_profiles(const ProfileCommandOptions& options, ProfiledRun<BuiltinRun>& profiled,
                            const ProfileProblem&, const MeasurementContext&) {
  PackedEvaluationGroup group(profiled.threads);
  return {profile_experiment(profiled.run.in.experiment, profiled.result, profiled.seed, *profiled.buffers,
                             grid_points(options), parameter_count, nullptr, group.evaluator_factory()),
          std::vector<std::string>(parameter_count)};
}
NotedProfiles grid_profiles(const ProfileCommandOptions& options, ProfiledRun<ModelRun>& profiled,
                            const ProfileProblem& problem, const ModelContext& context) {
  // Only an exact value of 0 without bounds leaves a box without width.
  const std::string point_box = grid_box_problem(problem);
  if (!point_box.empty()) throw std::runtime_error((options.directory / exact_parameters_file).string() + ": " + point_box);
  return {profile_model_grid(context, problem, grid_points(options), profiled.threads),
          std::vector<std::string>(static_cast<size_t>(problem.parameter_count()))};
}

// The profiles by continuation (each estimator's of its own objective) or
// by the genetic grid.
template <class Run>
NotedProfiles walk_run_profiles(const ProfileCommandOptions& options, ProfiledRun<Run>& profiled,
                                const ProfileProblem& problem, const typename Run::Context& context) {
  if (options.refit != "least-squares") return grid_profiles(options, profiled, problem, context);
  return walk_profiles(problem, profiled.threads,
                       [&] { return make_refit(profiled.run, context, profiled.result, profiled.estimator); });
}

// Steps 1 to 4 of profile_command on either run type, in one order.
template <class Run>
int profile_run(const ProfileCommandOptions& options) {
  // 1. The inputs and OUT, before anything is written.
  ProfiledRun<Run> profiled;
  const std::string bad_input =
      load_run({options.directory, options.plan_file, options.model_file, options.bounds}, profiled.run);
  if (!bad_input.empty()) return report_failure(bad_input);
  const std::string unusable = prepare_output_directory(options.out);
  if (!unusable.empty()) return report_failure(unusable);

  // 2. The estimate profiled: each estimator's profile is of its own
  //    objective (for weighted, its per-point weights; else the functional).
  profiled.estimator = *parse_estimator(options.estimator);
  profiled.seed = options.seed_or_calendar_time();
  profiled.threads = resolve_thread_count(options.threads);
  const std::string on_model = options.model_file.empty() ? "" : " on " + one_line(options.model_file.string());
  std::fprintf(stderr, "estimator-study: profile of %s%s with seed %d: the %s run first\n",
               one_line(options.directory.string()).c_str(), on_model.c_str(), static_cast<int>(profiled.seed),
               estimator_name(profiled.estimator));
  ExperimentChoice choice;
  choice.estimator = profiled.estimator;
  choice.seed = profiled.seed;
  choice.threads = profiled.threads;
  std::string failed = run_experiment(profiled.run, choice, *profiled.buffers, profiled.result);
  if (failed.empty()) {
    failed = profiled_estimate_problem(profiled.estimator, profiled.result.failure_reason,
                                       profiled.result.points_without_weight);
  }
  if (!failed.empty()) return report_failure(failed);
  const ProfileProblem problem = profile_problem_of(profiled.run, profiled.result, profiled.seed);
  const typename Run::Context context = context_of(profiled.run, *profiled.buffers);
  std::string estimate_text;
  for (const double value : profiled.result.estimate) {
    estimate_text += format_number(estimate_number_format(profiled.run), value);
  }
  const std::string refit_text =
      options.refit == "least-squares"
          ? "least-squares continuation"
          : "genetic re-fits, " + std::to_string(problem.parameter_count()) + " x " +
                std::to_string(grid_points(options)) + " points";
  std::fprintf(stderr, "estimator-study: estimate%s; profiling by %s\n", estimate_text.c_str(), refit_text.c_str());

  // 3. The profiles.
  const std::clock_t profile_start = std::clock();
  NotedProfiles walked;
  try {
    walked = walk_run_profiles(options, profiled, problem, context);
  } catch (const std::runtime_error& e) {
    return report_failure(e.what());
  }
  std::fprintf(stderr, "estimator-study: the %s profiles took %.2f s of processor time\n",
               profile_count_text(profiled.run, problem).c_str(),
               static_cast<double>(std::clock() - profile_start) / CLOCKS_PER_SEC);

  // 4. The local view at the estimate, then the files, picture and lines.
  LocalView view;
  try {
    view = local_view_of(profiled.run, context, profiled.result, profiled.estimator);
  } catch (const std::runtime_error& e) {
    return report_failure(e.what());
  }
  ProfileCaption labels = profile_labels_of(profiled.run);
  labels.seed = profiled.seed;
  labels.measurement_count = context.plan.count;
  return finish_profile(options.out, problem, walked, view, labels);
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

// Tests whether a seed is present, not its value, so a given seed of 0 is kept. Without one, two
// calls may return different seeds as the clock moves on, so callers take it once and reuse it for
// the run, the messages and the output.
int32_t ProfileCommandOptions::seed_or_calendar_time() const {
  return seed ? *seed : seed_from_calendar_time(static_cast<int64_t>(std::time(nullptr)));
}

int profile_command(const ProfileCommandOptions& options) {
  const std::string bad_option = options.validate();
  if (!bad_option.empty()) return report_failure(bad_option);
  return options.model_file.empty() ? profile_run<BuiltinRun>(options) : profile_run<ModelRun>(options);
}

}  // namespace estimator
