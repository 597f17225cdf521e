#include "experiment/least_squares_estimators.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "estimation/genetic_search.h"
#include "estimation/ols_iterations.h"
#include "estimation/residual_jacobian.h"
#include "estimation/scalar_evaluator.h"
#include "measurements/weighted_functional.h"

namespace estimator {

namespace {

// Passes a search's fits on to its observer as one sequence: solver
// iterations counted across the search's fits, and the lowest functional
// the search has reached so far.
class FitRelay final : public FitObserver {
 public:
  FitRelay(SearchObserver* observer, double best_so_far) : observer_(observer), best_(best_so_far) {}
  void begin_fit(int start) { start_ = start; }
  void end_fit(int evaluations) { earlier_evaluations_ += evaluations; }
  void fit_iteration(int iteration, double functional, int evaluations) override {
    // A later fit's starting point is no step of the search.
    if (iteration == 0 && reported_ > 0) return;
    if (std::isfinite(functional) && functional < best_) best_ = functional;
    observer_->fit_iteration(start_, reported_, best_, earlier_evaluations_ + evaluations);
    ++reported_;
  }

 private:
  SearchObserver* observer_;
  double best_;
  int start_ = 1;
  int reported_ = 0;
  int earlier_evaluations_ = 0;
};

}  // namespace

RefinedPolisher::RefinedPolisher(const MeasurementContext& context, const parameter_set& exact_parameters,
                                 const LeastSquaresOptions& options, EvaluationBuffers& buffers,
                                 SearchObserver* observer)
    : context_(context), exact_(exact_parameters), options_(options), buffers_(buffers), observer_(observer) {}

void RefinedPolisher::polish(int search_index, const double* variance_estimates, parameter_set& best,
                             double& best_functional) {
  last_search_functional_ = best_functional;
  // 1. A fit from the search's best, under the weights the search ran under.
  FitRelay relay(observer_, best_functional);
  const LeastSquaresFit fit = fit_least_squares(context_, variance_estimates, exact_, best, options_, buffers_,
                                                observer_ != nullptr ? &relay : nullptr);
  relay.end_fit(fit.evaluations);
  fit_iterations_[search_index] = fit.iterations;
  // 2. Kept only when it is better than what the search found.
  if (fit.usable && fit.functional < best_functional) {
    best = fit.estimate;
    best_functional = fit.functional;
  }
}

LeastSquaresOptions screening_options(const LeastSquaresOptions& options) {
  LeastSquaresOptions screening = options;
  screening.function_tolerance = std::max(options.function_tolerance, screening_function_tolerance);
  screening.parameter_tolerance = std::max(options.parameter_tolerance, screening_parameter_tolerance);
  return screening;
}

namespace {

bool usable_scale(double c) { return std::isfinite(c) && c > 0.0 && std::isfinite(1.0 / c); }

// The variance function of observable k at the model's components.
double variance_function(int k, const ObservedComponents& m) {
  switch (k) {
    case 0: return m.y0 * m.y0 + m.y2 * m.y2;
    case 1: return m.y4 * m.y4;
    default: return m.y5 * m.y5;
  }
}

MultistartResult run_least_squares_iterations(const MeasurementContext& context, const parameter_set& exact,
                                              int start_count, const LeastSquaresOptions& options,
                                              UniformRandom& random, EvaluationBuffers& buffers,
                                              SearchObserver* observer, bool per_point) {
  MultistartResult result;
  result.variance_estimates.fill(1.0);
  bool point_weights = false;  // the first iteration weighs as the functional does
  if (per_point) result.point_variances.assign(static_cast<size_t>(weighted_residual_count(context.plan)), 1.0);
  const LeastSquaresOptions screening = screening_options(options);
  for (int iteration = 0; iteration < ols_iteration_limit; ++iteration) {
    if (observer != nullptr) observer->search_started(iteration, result.variance_estimates.data());
    FitRelay relay(observer, std::numeric_limits<double>::infinity());
    const auto fit_from = [&](int start_number, const parameter_set& start, const LeastSquaresOptions& how) {
      relay.begin_fit(start_number);
      const LeastSquaresFit fit =
          point_weights ? fit_least_squares_point_weighted(context, result.point_variances.data(), exact, start, how,
                                                           buffers, observer != nullptr ? &relay : nullptr)
                        : fit_least_squares(context, result.variance_estimates.data(), exact, start, how, buffers,
                                            observer != nullptr ? &relay : nullptr);
      relay.end_fit(fit.evaluations);
      result.solver_iterations[iteration] += fit.iterations;
      return fit;
    };
    bool found = false;
    std::string last_reason;
    if (iteration == 0) {
      // 1. Every start screened; the lowest functional wins, the earliest on a tie.
      for (int s = 0; s < start_count; ++s) {
        parameter_set start{};
        for (int j = 0; j < parameter_count; ++j) start[j] = draw_gene(exact[j], random);
        if (s == 0) result.estimate = start;  // the estimate of a failed search
        const LeastSquaresFit fit = fit_from(s + 1, start, screening);
        if (!fit.usable) {
          last_reason = fit.failure_reason;
        } else if (!found || fit.functional < result.functional) {
          result.estimate = fit.estimate;
          result.functional = fit.functional;
          found = true;
        }
      }
    }
    // 2. The winner (or the previous estimate) converged tightly.
    if (found || iteration > 0) {
      const LeastSquaresFit fit = fit_from(iteration == 0 ? start_count + 1 : 1, result.estimate, options);
      found = fit.usable;
      if (fit.usable) {
        result.estimate = fit.estimate;
        result.functional = fit.functional;
      } else {
        last_reason = fit.failure_reason;
      }
    }
    if (!found) {
      result.failed = true;
      result.failure_reason = "reweighting iteration " + std::to_string(iteration + 1) +
                              ": no start gave a usable fit (" + last_reason + ")";
      return result;
    }
    // 3. The variance update from the estimate's residuals, as the genetic
    // estimator makes it, or the weighted estimator's per-point reweighting.
    ++result.ols_iteration;
    if (per_point) {
      const int without = update_point_variances(context, result.estimate, buffers, result.variance_estimates.data(),
                                                 result.point_variances.data());
      result.points_without_weight = std::max(result.points_without_weight, without);
      point_weights = true;
    } else {
      update_variance_estimates(context, result.estimate, buffers, result.variance_estimates.data());
    }
  }
  // As with the variance estimates, the per-point variances are those of
  // the update after the last fit; the functional is the last fit's own.
  return result;
}

}  // namespace

int update_point_variances(const MeasurementContext& context, const parameter_set& estimate,
                           EvaluationBuffers& buffers, double* scales, double* point_variances) {
  integrate_parameter_set(context, estimate, buffers);
  const double* const* model = buffers.model_trajectory.rows();
  const double* const* measured = context.measured_trajectory->rows();
  constexpr double no_weight = std::numeric_limits<double>::infinity();
  // 1. The variance function at the estimate's trajectory, point by point;
  // the scale of each observable from its residuals relative to it.
  double updated[observable_count] = {0.0, 0.0, 0.0};
  int without = 0;
  std::vector<char> usable(static_cast<size_t>(observable_count * context.plan.count), 0);
  for (int p = 0; p < context.plan.count; ++p) {
    const int i = context.plan.indices[static_cast<size_t>(p)];
    const ObservedComponents m = observed_at(model, i);
    const ObservedComponents d = observed_at(measured, i);
    bool any_missing = false;
    for (int k = 0; k < observable_count; ++k) {
      const double phi = variance_function(k, m);
      const size_t slot = static_cast<size_t>(observable_count * p + k);
      if (!(phi > 0.0) || !std::isfinite(phi)) {
        any_missing = true;
        point_variances[slot] = phi;  // marked below
        continue;
      }
      usable[slot] = 1;
      point_variances[slot] = phi;
      const double r = variance_residual(k, m, d);
      updated[k] = updated[k] + variance_factor * ((r * r) / phi);
    }
    without += any_missing ? 1 : 0;
  }
  // 2. A scale that is zero or not finite keeps its previous value.
  for (int k = 0; k < observable_count; ++k) {
    if (usable_scale(updated[k])) scales[k] = updated[k];
  }
  // 3. v = c_k phi, or no weight.
  for (int p = 0; p < context.plan.count; ++p) {
    for (int k = 0; k < observable_count; ++k) {
      const size_t slot = static_cast<size_t>(observable_count * p + k);
      point_variances[slot] = usable[slot] ? scales[k] * point_variances[slot] : no_weight;
      if (!(point_variances[slot] > 0.0)) point_variances[slot] = no_weight;
    }
  }
  return without;
}

MultistartResult run_multistart_iterations(const MeasurementContext& context, const parameter_set& exact,
                                           int start_count, const LeastSquaresOptions& options,
                                           UniformRandom& random, EvaluationBuffers& buffers,
                                           SearchObserver* observer) {
  return run_least_squares_iterations(context, exact, start_count, options, random, buffers, observer, false);
}

MultistartResult run_weighted_iterations(const MeasurementContext& context, const parameter_set& exact,
                                         int start_count, const LeastSquaresOptions& options, UniformRandom& random,
                                         EvaluationBuffers& buffers, SearchObserver* observer) {
  return run_least_squares_iterations(context, exact, start_count, options, random, buffers, observer, true);
}

}  // namespace estimator
