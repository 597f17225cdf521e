#include "cli/profile_command.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>

#include "cli/command_support.h"
#include "runfiles/plan_file.h"
#include "common/message_text.h"
#include "common/number_text.h"
#include "design/design_output.h"
#include "estimation/packed_evaluation.h"
#include "estimation/worker_pool.h"
#include "pictures/profile_figures.h"
#include "profile/fisher_information.h"
#include "profile/least_squares_refit.h"
#include "profile/profile_continuation.h"
#include "profile/profile_output.h"
#include "profile/profile_run.h"
#include "random/uniform_random.h"
#include "runfiles/run_inputs.h"

namespace estimator {

namespace {

// The panel's x range in value / exact: the profile interval, the Wald
// interval, the estimate and the exact value, with a margin, inside the
// box (an open side reaches its bound).
std::pair<double, double> panel_range(const ProfileInterval95& interval, const WaldInterval& wald, double estimate,
                                      double exact) {
  const double box_lo = 0.5, box_hi = 1.5;
  double lo = std::min(1.0, estimate / exact), hi = std::max(1.0, estimate / exact);
  const auto include = [&](double value, double bound_if_open) {
    const double ratio = std::isfinite(value) ? value / exact : bound_if_open;
    lo = std::min(lo, ratio);
    hi = std::max(hi, ratio);
  };
  include(interval.lower, box_lo);
  include(interval.upper, box_hi);
  include(std::max(wald.lower, box_lo * exact), box_lo);
  include(std::min(wald.upper, box_hi * exact), box_hi);
  const double pad = std::max(0.12 * (hi - lo), 0.002);
  return {std::max(box_lo - 0.02, lo - pad), std::min(box_hi + 0.02, hi + pad)};
}

}  // namespace

std::string ProfileCommandOptions::validate() const {
  const std::optional<Estimator> chosen = parse_estimator(estimator);
  if (!chosen) return "--estimator: " + unknown_estimator(estimator);
  const bool continuation = refit == "least-squares";
  if (!continuation && refit != "genetic") {
    return "--refit: '" + one_line(refit) + "' is not one of least-squares, genetic";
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

int profile_command(const ProfileCommandOptions& options) {
  const std::string bad_option = options.validate();
  if (!bad_option.empty()) return report_failure(bad_option);
  const std::optional<Estimator> estimator = parse_estimator(options.estimator);
  const bool continuation = options.refit == "least-squares";
  const int points = options.points.value_or(ProfileSettings{}.points);
  RunInputs in;
  InputError error;
  if (!read_run_inputs(options.directory, in, error)) return report_failure((options.directory / error.file).string() + ": " + error.problem);
  if (!options.plan_file.empty()) {
    SamplingPlan plan;
    std::string problem;
    if (!read_plan_file(options.plan_file, plan, problem)) return report_failure(problem);
    in.experiment.plan = plan;
  }
  const std::string unusable = prepare_output_directory(options.out);
  if (!unusable.empty()) return report_failure(unusable);

  const int32_t seed = options.seed ? *options.seed : seed_from_calendar_time(static_cast<int64_t>(std::time(nullptr)));
  const int threads = resolve_thread_count(options.threads);
  std::fprintf(stderr, "estimator-study: profile of %s with seed %d: the %s run first\n",
               one_line(options.directory.string()).c_str(), static_cast<int>(seed), estimator_name(*estimator));
  auto buffers = std::make_unique<ExperimentBuffers>();
  // (The profiles below measure the estimator's own objective: for
  // weighted, its per-point weights; for the others, the functional.)
  ExperimentSettings settings;
  settings.seed = seed;
  settings.estimator = *estimator;
  settings.thread_count = threads;
  const ExperimentResult result = run_experiment_in_memory(in.experiment, settings, *buffers);
  if (!result.failure_reason.empty()) {
    return report_failure("the " + std::string(estimator_name(*estimator)) + " estimate failed" +
                          (result.failure_reason.empty() ? std::string() : ": " + result.failure_reason));
  }
  warn_if_points_without_weight(result.points_without_weight);
  if (*estimator == Estimator::weighted) {
    std::fprintf(stderr, "estimator-study: the misfit profiled is the weighted estimator's own objective: each "
                         "point weighed by its own variance\n");
  }
  const ProfileProblem problem = profile_problem_of(in.experiment, result, seed);
  const MeasurementContext context{&in.experiment.initial_state, &buffers->measured,
                                   measurement_plan(in.experiment)};
  std::fprintf(stderr, "estimator-study: estimate %.8f %.8f %.8f %.8f; profiling by %s\n", result.estimate[0],
               result.estimate[1], result.estimate[2], result.estimate[3],
               continuation ? "least-squares continuation" : ("genetic re-fits, 4 x " + std::to_string(points) + " points").c_str());

  // 1. The profiles: continuation, each parameter on its own thread, or the
  // genetic grid, whose four parameters share one evaluation group.
  const std::clock_t profile_start = std::clock();
  Profiles profiles;
  std::array<std::string, parameter_count> notes;
  if (continuation) {
    ContinuationSettings walk;
    walk.threads = std::min(threads, parameter_count);
    // Each estimator's profile is of its own objective.
    const ContinuationProfiles walked = compute_continuation_profiles(problem, walk, [&] {
      return *estimator == Estimator::weighted
                 ? make_point_weighted_refit(context, result.point_variances, problem.exact_parameters)
                 : make_least_squares_refit(context, problem.variance_estimates, problem.exact_parameters);
    });
    profiles = walked.profiles;
    for (int j = 0; j < parameter_count; ++j) {
      notes[j] = walked.details[j].note;
      std::fprintf(stderr, "estimator-study: %s: %zu points, %d fits%s%s\n", parameter_names[j],
                   walked.details[j].profile.points.size(), walked.details[j].fits, notes[j].empty() ? "" : "; ",
                   notes[j].c_str());
    }
  } else {
    PackedEvaluationGroup group(threads);
    profiles = profile_experiment(in.experiment, result, seed, *buffers, points, parameter_count, nullptr,
                                  group.evaluator_factory());
  }
  const auto intervals = profile_intervals(profiles);
  std::fprintf(stderr, "estimator-study: the four profiles took %.2f s of processor time\n",
               static_cast<double>(std::clock() - profile_start) / CLOCKS_PER_SEC);

  // 2. The local view at the estimate.
  const FisherInformation fisher = estimate_information(*estimator, context, result, problem.exact_parameters);
  const PredictedErrors predicted =
      predicted_errors_of_run(in.experiment.initial_state, in.experiment.exact_parameters, context.plan,
                              noise_file_name(in.noise_level) != nullptr ? in.noise_level : 0.0, *estimator);

  for (const auto& [name, content] :
       {std::pair<const char*, std::string>{"profile.csv", profile_csv(problem, profiles)},
        {"intervals.csv", intervals_csv(problem, intervals, fisher.standard_errors, notes)},
        {"fisher.csv", fisher_csv(fisher, problem.exact_parameters, &predicted)}}) {
    const std::string problem_text = write_file_atomically(options.out / name, content);
    if (!problem_text.empty()) return report_failure(problem_text);
  }
  ProfileCaption caption;
  caption.seed = seed;
  caption.measurement_count = context.plan.count;
  caption.exact = in.experiment.exact_parameters;
  caption.estimate = result.estimate;
  caption.standard_errors = fisher.standard_errors;
  for (int j = 0; j < parameter_count; ++j) {
    // Up to a little above the largest difference, but never beyond 25
    // (the crossings of 3.84 are what matters) nor below twice 3.84.
    double largest = 0.0;
    for (const double delta : profile_deltas(profiles, j)) {
      if (std::isfinite(delta)) largest = std::max(largest, delta);
    }
    caption.delta_ceiling[j] = std::clamp(1.1 * largest, 2.0 * chi_square_95_one_parameter, 25.0);
    const auto [lo, hi] = panel_range(intervals[j], wald_interval_95(result.estimate[j], fisher.standard_errors[j]),
                                      result.estimate[j], in.experiment.exact_parameters[j]);
    caption.x_low[j] = lo;
    caption.x_high[j] = hi;
  }
  const GnuplotOutcome drawn = draw_pictures({profile_picture(caption)}, options.out, current_path_variable());

  for (int j = 0; j < parameter_count; ++j) {
    const WaldInterval wald = wald_interval_95(result.estimate[j], fisher.standard_errors[j]);
    std::printf("%-9s estimate %.8f  95%% interval %s .. %s  %s;  Wald %s .. %s (SE %s)\n", parameter_names[j],
                result.estimate[j], interval_bound_text(intervals[j].lower).c_str(),
                interval_bound_text(intervals[j].upper).c_str(), verdict_name(intervals[j].verdict),
                exact_number(wald.lower).c_str(), exact_number(wald.upper).c_str(),
                exact_number(fisher.standard_errors[j]).c_str());
    if (!notes[j].empty()) std::printf("%-9s note: %s\n", parameter_names[j], notes[j].c_str());
  }
  std::printf("Fisher information: %s; weakest direction %s\n", fisher.status.c_str(), fisher.weakest_direction.c_str());
  if (drawn.status != GnuplotOutcome::Status::ok) {
    return report_failure(drawn.message + (drawn.status == GnuplotOutcome::Status::missing ? " (the CSVs are written)" : ""));
  }
  return 0;
}

}  // namespace estimator
