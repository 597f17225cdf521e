#pragma once

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "estimation/batch_evaluator.h"
#include "estimation/evaluation_context.h"
#include "estimation/genetic_search.h"
#include "random/uniform_random.h"

namespace estimator {

// Every squared residual of the variance update is multiplied by
// 1 / (15 - 4) = 1/11, whatever the number of sampling points.
inline constexpr double variance_factor = 1.0 / static_cast<double>(variance_point_count - parameter_count);

// A variance estimate that can weigh a functional: positive, finite, and
// with a finite weight 1 / v.
bool is_usable_variance(double v);

// The close of one reweighting of the weighted estimator, for any number
// of observables: scales[k] becomes updated[k] where that is usable (else
// keeps its value), then each per-point variance (observables per point,
// holding the variance function phi where `usable`) becomes scales[k] * phi,
// or +infinity (no weight) where it is not usable or not positive.
void finish_point_reweighting(int observables, int points, const double* updated, const std::vector<char>& usable,
                              double* scales, double* point_variances);

struct OlsResult {
  std::array<double, observable_count> variance_estimates{};
  int ols_iteration = 0;
  // Searches whose result had no finite functional (no finite individual found).
  int searches_without_finite_result = 0;
  std::array<int, ols_iteration_limit> generations{};  // generations made by each search
};

// Re-estimates the variances from population slot 0: the sum over the plan
// of each observable's squared variance residual, times 1/11. An estimate
// that is zero or not finite, or whose weight 1/v would not be finite, would
// turn every later functional into NaN; it keeps its previous value. With an
// empty plan every estimate becomes 0.0 (no functional has any term then).
void update_variance_estimates(const MeasurementContext& context, const parameter_set& best,
                               EvaluationBuffers& buffers, double* variance_estimates);

// The genetic and refined estimators' ten reweighting iterations, once for
// every model: `search(variances)` runs one genetic search under them and
// returns its generation count and best functional; `polish(iteration,
// variances)` may then replace its best (the refined estimator's fit);
// `update(variances)` is the variance update from the best. Counts the
// iterations, each search's generations and the searches without a finite
// result.
template <class Search, class Polish, class Update>
void run_search_iterations(double* variances, SearchObserver* observer, int& ols_iteration,
                           std::array<int, ols_iteration_limit>& generations, int& searches_without_finite_result,
                           const Search& search, const Polish& polish, const Update& update) {
  while (ols_iteration < ols_iteration_limit) {
    if (observer != nullptr) observer->search_started(ols_iteration, variances);
    const auto [generation_count, best_functional] = search(variances);
    generations[static_cast<size_t>(ols_iteration)] = generation_count;
    if (!std::isfinite(best_functional)) ++searches_without_finite_result;
    polish(ols_iteration, variances);
    ++ols_iteration;
    update(variances);
  }
}

// Why a genetic estimate is not meaningful: "" when every search found a
// finite functional.
std::string searches_failure_reason(int searches_without_finite_result);

// Ten reweighting iterations: each runs one genetic search under the current
// variance estimates (1.0 each for the first) and then updates them.
// The observer, if any, hears of every search and generation. After each
// search its generation count is kept in `generations`; then the polisher,
// if any, may replace its result (slot 0) before the variance update.
OlsResult run_ols_iterations(const MeasurementContext& context, const parameter_set& exact_parameters,
                             BatchEvaluator& evaluator, UniformRandom& random,
                             GeneticSearchState& search, EvaluationBuffers& buffers,
                             SearchObserver* observer = nullptr, SearchPolisher* polisher = nullptr);

struct ErrorMeasures {
  std::array<double, parameter_count> relative_errors{};
  double common_relative_error = 0.0;
};

// |exact - estimate| / exact per parameter (the divisor keeps its sign), and
// the norm of exact - estimate over the norm of exact, finite for parameters
// as small as 1e-300 or as large as 1e300 (the norms are then taken of
// scaled values). A zero exact value gives an infinite or NaN error, as IEEE
// division does.
ErrorMeasures relative_error_measures(const parameter_set& exact, const parameter_set& estimate);

// Integrates the estimate (population slot 0) once more into the shared
// buffers, so that model_trajectory holds its trajectory, and measures it.
ErrorMeasures compute_error_measures(const MeasurementContext& context, const parameter_set& exact,
                                     const parameter_set& estimate, EvaluationBuffers& buffers);

}  // namespace estimator
