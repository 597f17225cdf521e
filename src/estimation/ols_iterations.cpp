#include "estimation/ols_iterations.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "measurements/weighted_functional.h"

namespace estimator {

bool is_usable_variance(double v) { return std::isfinite(v) && v > 0.0 && std::isfinite(1.0 / v); }

void finish_point_reweighting(int observables, int points, const double* updated, const std::vector<char>& usable,
                              double* scales, double* point_variances) {
  constexpr double no_weight = std::numeric_limits<double>::infinity();
  // 1. A scale that is zero or not finite keeps its previous value.
  for (int k = 0; k < observables; ++k) {
    if (is_usable_variance(updated[k])) scales[k] = updated[k];
  }
  // 2. v = c_k phi, or no weight.
  for (int p = 0; p < points; ++p) {
    for (int k = 0; k < observables; ++k) {
      const size_t slot = static_cast<size_t>(observables * p + k);
      point_variances[slot] = usable[slot] ? scales[k] * point_variances[slot] : no_weight;
      if (!(point_variances[slot] > 0.0)) point_variances[slot] = no_weight;
    }
  }
}

namespace {

double sum_of_squares(const parameter_set& x) {
  double sum = 0.0;
  for (int j = 0; j < parameter_count; ++j) sum = sum + x[j] * x[j];
  return sum;
}

// The plain sum of squares is exact to rounding: finite, and either normal
// or zero because every value is zero. Parameters of ordinary size always
// take this path, so their errors keep their bits.
bool squares_in_range(const parameter_set& x, double sum) {
  if (!std::isfinite(sum)) return false;
  if (sum >= std::numeric_limits<double>::min()) return true;
  for (const double v : x) {
    if (v != 0.0) return false;
  }
  return true;
}

double largest_magnitude(const parameter_set& x) {
  double largest = 0.0;
  for (const double v : x) largest = std::max(largest, std::fabs(v));
  return largest;
}

// The norm of x / scale, for the largest magnitude `scale` of x (0 for a
// zero x).
double unit_norm(const parameter_set& x, double scale) {
  if (scale == 0.0) return 0.0;
  parameter_set unit;
  for (int j = 0; j < parameter_count; ++j) unit[j] = x[j] / scale;
  return std::sqrt(sum_of_squares(unit));
}

// |a| / |b| without the squares under- or overflowing: each norm is its
// largest magnitude m times the norm of the values divided by m. A zero b
// or a value beyond the doubles gives infinity or NaN, as the plain
// quotient does.
double scaled_norm_ratio(const parameter_set& a, const parameter_set& b) {
  const double a_scale = largest_magnitude(a), b_scale = largest_magnitude(b);
  if (b_scale == 0.0 || !std::isfinite(a_scale) || !std::isfinite(b_scale)) {
    return std::sqrt(sum_of_squares(a)) / std::sqrt(sum_of_squares(b));
  }
  return (unit_norm(a, a_scale) / unit_norm(b, b_scale)) * (a_scale / b_scale);
}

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
  run_search_iterations(
      result.variance_estimates.data(), observer, result.ols_iteration, result.generations,
      result.searches_without_finite_result,
      [&](const double* variances) {
        run_genetic_search(exact, variances, evaluator, random, search, hooks);
        return std::pair<int, double>{search.generation_count, search.population_functional[0]};
      },
      [&](int iteration, const double* variances) {
        if (polisher != nullptr) polisher->polish(iteration, variances, search.population[0], search.population_functional[0]);
      },
      [&](double* variances) { update_variance_estimates(context, search.population[0], buffers, variances); });
  return result;
}

std::string searches_failure_reason(int searches_without_finite_result) {
  if (searches_without_finite_result == 0) return "";
  return std::to_string(searches_without_finite_result) + " of " + std::to_string(ols_iteration_limit) +
         " searches found no parameter set with a finite functional";
}

ErrorMeasures relative_error_measures(const parameter_set& exact, const parameter_set& estimate) {
  ErrorMeasures e;
  for (int j = 0; j < parameter_count; ++j) {
    e.relative_errors[j] = std::fabs(exact[j] - estimate[j]) / exact[j];
  }
  // 1. The sums of squares in ascending order, each step rounded.
  parameter_set deviation;
  for (int j = 0; j < parameter_count; ++j) deviation[j] = exact[j] - estimate[j];
  const double deviation_sum = sum_of_squares(deviation);
  const double exact_sum = sum_of_squares(exact);
  // 2. Both square roots, then the quotient; when a sum has left the normal
  //    range, the norms of the values scaled by their largest magnitude.
  if (squares_in_range(deviation, deviation_sum) && squares_in_range(exact, exact_sum)) {
    e.common_relative_error = std::sqrt(deviation_sum) / std::sqrt(exact_sum);
  } else {
    e.common_relative_error = scaled_norm_ratio(deviation, exact);
  }
  return e;
}

ErrorMeasures compute_error_measures(const MeasurementContext& context, const parameter_set& exact,
                                     const parameter_set& estimate, EvaluationBuffers& buffers) {
  integrate_parameter_set(context, estimate, buffers);
  return relative_error_measures(exact, buffers.trial_parameters);
}

}  // namespace estimator
