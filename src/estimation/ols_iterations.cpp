#include "estimation/ols_iterations.h"

#include <cmath>

#include "measurements/weighted_functional.h"

namespace estimator {

namespace {
bool is_usable_variance(double v) { return std::isfinite(v) && v > 0.0 && std::isfinite(1.0 / v); }
}  // namespace

void update_variance_estimates(const MeasurementContext& context, const parameter_set& best,
                               EvaluationBuffers& buffers, double* variance_estimates) {
  double updated[observable_count] = {0.0, 0.0, 0.0};
  integrate_parameter_set(context, best, buffers);
  const double* const* model = buffers.model_trajectory.rows();
  const double* const* measured = context.measured_trajectory->rows();
  for (const int i : context.plan) {
    const ObservedComponents m = observed_at(model, i);
    const ObservedComponents d = observed_at(measured, i);
    for (int k = 0; k < observable_count; ++k) {
      const double r = variance_residual(k, m, d);
      updated[k] = updated[k] + variance_factor * (r * r);
    }
  }
  for (int k = 0; k < observable_count; ++k) {
    if (context.plan.empty() || is_usable_variance(updated[k])) variance_estimates[k] = updated[k];
  }
}

OlsResult run_ols_iterations(const MeasurementContext& context, const parameter_set& exact,
                             BatchEvaluator& evaluator, UniformRandom& random,
                             GeneticSearchState& search, EvaluationBuffers& buffers,
                             SearchObserver* observer, SearchPolisher* polisher) {
  OlsResult result;
  result.variance_estimates.fill(1.0);
  result.ols_iteration = 0;
  SearchHooks hooks;
  hooks.observer = observer;
  while (result.ols_iteration < ols_iteration_limit) {
    if (observer != nullptr) observer->search_started(result.ols_iteration, result.variance_estimates.data());
    run_genetic_search(exact, result.variance_estimates.data(), evaluator, random, search, hooks);
    result.generations[result.ols_iteration] = search.generation_count;
    if (!std::isfinite(search.population_functional[0])) ++result.searches_without_finite_result;
    if (polisher != nullptr) {
      polisher->polish(result.ols_iteration, result.variance_estimates.data(), search.population[0],
                       search.population_functional[0]);
    }
    ++result.ols_iteration;
    update_variance_estimates(context, search.population[0], buffers, result.variance_estimates.data());
  }
  return result;
}

ErrorMeasures relative_error_measures(const parameter_set& exact, const parameter_set& estimate) {
  ErrorMeasures e;
  for (int j = 0; j < parameter_count; ++j) {
    e.relative_errors[j] = std::fabs(exact[j] - estimate[j]) / exact[j];
  }
  double deviation_sum = 0.0;
  for (int j = 0; j < parameter_count; ++j) {
    const double d = exact[j] - estimate[j];
    deviation_sum = deviation_sum + d * d;
  }
  double exact_sum = 0.0;
  for (int j = 0; j < parameter_count; ++j) exact_sum = exact_sum + exact[j] * exact[j];
  e.common_relative_error = std::sqrt(deviation_sum) / std::sqrt(exact_sum);
  return e;
}

ErrorMeasures compute_error_measures(const MeasurementContext& context, const parameter_set& exact,
                                     const parameter_set& estimate, EvaluationBuffers& buffers) {
  integrate_parameter_set(context, estimate, buffers);
  return relative_error_measures(exact, buffers.trial_parameters);
}

}  // namespace estimator
