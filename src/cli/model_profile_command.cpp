/*
 * Runs the experiment once to get an estimate, then walks one profile per parameter away from it.
 * The run, the result and the buffers are filled in that order, and the profile problem, the
 * evaluation context and the re-fits are all built from them, so they stay alive until the output
 * is finished. Faults caught along the way end the command through report_failure.
 */
#include "cli/model_profile_command.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "cli/command_support.h"
#include "cli/model_run_setup.h"
#include "cli/profile_steps.h"
#include "common/message_text.h"
#include "estimation/worker_pool.h"
#include "experiment/model_experiment.h"
#include "pictures/picture_style.h"
#include "profile/fisher_information.h"
#include "profile/least_squares_refit.h"

namespace estimator {

namespace {

// The information at the estimate and, in fisher.csv, the estimator's
// predicted errors at the exact parameters.
LocalView model_local_view(const ModelRun& run, const ModelContext& context, const ModelExperimentResult& result,
                           Estimator estimator) {
  ModelScratch scratch;
  const PredictedErrors predicted = model_run_prediction(run, estimator);
  // Only the weighted estimator has per-point variances to hand over. A null pointer leaves the
  // information on the variance estimates, so it describes the same objective that the re-fits
  // minimise.
  const ModelFisher fisher = model_fisher_information(
      context, result.variance_estimates.data(), result.estimate, run.in.experiment.exact_parameters, scratch,
      estimator == Estimator::weighted ? result.point_variances.data() : nullptr);
  return {fisher.standard_errors, fisher.status, fisher.weakest_direction,
          model_fisher_csv(fisher, run.model, run.in.experiment.exact_parameters, &predicted)};
}

}  // namespace

int model_profile_command(const ProfileCommandOptions& options) {
  // 1. The model, the run directory and OUT: a fault runs nothing.
  ModelRun run;
  const std::string bad_input = load_model_run(options.model_file, options.directory, options.plan_file, run);
  if (!bad_input.empty()) return report_failure(bad_input);
  // The bounds go into the run that was just loaded, so this has to follow load_model_run and come
  // before the experiment.
  if (options.bounds) {
    const std::string bad_bounds = read_run_bounds(options.directory, run);
    if (!bad_bounds.empty()) return report_failure(bad_bounds);
  }
  // OUT is prepared before the experiment, so an unusable directory is reported without spending
  // the computing time first.
  const std::string unusable = prepare_output_directory(options.out);
  if (!unusable.empty()) return report_failure(unusable);

  // 2. The estimate profiled.
  const Estimator estimator = *parse_estimator(options.estimator);
  // The seed is settled once here. The same value goes to the message, the experiment, the profile
  // problem and the final report, so a run seeded from the clock can be repeated.
  const int32_t seed = options.seed_or_calendar_time();
  std::fprintf(stderr, "estimator-study: profile of %s on %s with seed %d: the %s run first\n",
               one_line(options.directory.string()).c_str(), one_line(options.model_file.string()).c_str(),
               static_cast<int>(seed), estimator_name(estimator));
  ModelExperimentSettings settings;
  settings.seed = seed;
  settings.estimator = estimator;
  auto buffers = std::make_unique<ModelExperimentBuffers>();
  ModelExperimentResult result;
  try {
    result = run_model_experiment(run.model, run.module.get(), run.in.experiment, settings, *buffers);
  } catch (const std::invalid_argument& e) {
    return report_failure(options.model_file.string() + ": " + e.what());
  }
  const std::string failed = profiled_estimate_problem(estimator, result.failure_reason, result.points_without_weight);
  if (!failed.empty()) return report_failure(failed);
  const ProfileProblem problem = model_profile_problem(run.model, run.in.experiment, result, seed);
  const ModelContext context = model_context_of(run, buffers->measured);
  std::string estimate_text;
  // Each number brings its own leading space, so 1.5 and 2 print as "estimate 1.5 2;".
  for (const double value : result.estimate) estimate_text += format_number(" %.6g", value);
  std::fprintf(stderr, "estimator-study: estimate%s; profiling by least-squares continuation\n", estimate_text.c_str());

  // 3. The profiles, each parameter's re-fits by the model's least squares.
  const std::clock_t profile_start = std::clock();
  NotedProfiles walked;
  try {
    // The re-fit is passed as a factory, not as one object: each call builds a separate fitter
    // over the shared, read-only context. Its objective follows the estimator, as in
    // model_local_view.
    walked = walk_profiles(problem, resolve_thread_count(options.threads), [&] {
      return estimator == Estimator::weighted
                 ? make_model_point_weighted_refit(context, result.point_variances, run.in.experiment.exact_parameters)
                 : make_model_least_squares_refit(context, result.variance_estimates,
                                                  run.in.experiment.exact_parameters);
    });
  } catch (const std::runtime_error& e) {
    return report_failure(e.what());
  }
  // std::clock counts processor time, so with several threads this figure can exceed the time that
  // passed.
  std::fprintf(stderr, "estimator-study: the %d profiles took %.2f s of processor time\n", problem.parameter_count(),
               static_cast<double>(std::clock() - profile_start) / CLOCKS_PER_SEC);

  // 4. The local view at the estimate, then the files, picture and lines.
  return finish_profile(options.out, problem, walked, model_local_view(run, context, result, estimator),
                        {seed, context.plan.count, run.model.parameters, true});
}

}  // namespace estimator
