/*
 * Adapts a finished experiment to compute_profiles: the estimate and last variances become the
 * problem, while the measurements in the buffers reach the evaluators through a context of
 * pointers.
 */
#include "profile/profile_run.h"

#include "estimation/parallel_evaluator.h"

namespace estimator {

ProfileProblem profile_problem_of(const ExperimentInputs& inputs, const ExperimentResult& result, int32_t seed) {
  return builtin_profile_problem(inputs.exact_parameters, result.estimate, result.variance_estimates,
                                 measurement_plan(inputs).count, seed);
}

Profiles profile_experiment(const ExperimentInputs& inputs, const ExperimentResult& result, int32_t seed,
                            const ExperimentBuffers& buffers, int points, int threads, SearchObserver* observer,
                            const std::function<std::unique_ptr<BatchEvaluator>(const MeasurementContext&)>&
                                make_evaluator) {
  const MeasurementContext context{&inputs.initial_state, &buffers.measured, measurement_plan(inputs)};
  ProfileSettings settings;
  settings.points = points;
  settings.threads = threads;
  settings.observer = observer;
  // The lambda holds context and make_evaluator by reference, so it must not be used after this
  // call returns. The default evaluator gets one thread because the workers already run side by
  // side: threads = 4 means four evaluators of one thread each.
  settings.make_evaluator = [&](int) -> std::unique_ptr<BatchEvaluator> {
    if (make_evaluator) return make_evaluator(context);
    return std::make_unique<ParallelEvaluator>(context, 1);
  };
  return compute_profiles(profile_problem_of(inputs, result, seed), settings);
}

}  // namespace estimator
