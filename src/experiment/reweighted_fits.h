#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "common/run_constants.h"
#include "estimation/least_squares_solver.h"
#include "estimation/search_hooks.h"

namespace estimator {

// Passes a search's fits on to its observer as one sequence: solver
// iterations counted across the search's fits, and the lowest functional
// the search has reached so far. Not thread-safe: one per search.
class FitRelay final : public FitObserver {
 public:
  FitRelay(SearchObserver* observer, double best_so_far) : observer_(observer), best_(best_so_far) {}
  FitObserver* if_observed() { return observer_ != nullptr ? this : nullptr; }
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

// The refined estimator's polish of one search's best, for every model:
// `fit_from(best, observer)` fits from it under the weights the search ran
// under; the fit replaces the best only when its functional is lower (a
// failed fit leaves it). Returns the fit's solver iterations.
template <class Point, class FitFrom>
int polish_best(SearchObserver* observer, Point& best, double& best_functional, const FitFrom& fit_from) {
  FitRelay relay(observer, best_functional);
  const auto fit = fit_from(best, relay.if_observed());
  relay.end_fit(fit.evaluations);
  if (fit.usable && fit.functional < best_functional) {
    best = fit.estimate;
    best_functional = fit.functional;
  }
  return fit.iterations;
}

// A screened start stops at a relative decrease of the functional below
// 1e-5 or a relative step below 1e-7 (or the options', if looser).
inline constexpr double screening_function_tolerance = 1e-5;
inline constexpr double screening_parameter_tolerance = 1e-7;
LeastSquaresOptions screening_options(const LeastSquaresOptions& options);

// The multistart and weighted estimators' ten reweighting iterations, once
// for every model: the built-in model (fixed-size parameter sets) and a
// model file's (sized at run time) are instances of this one template, so
// that both make the same fits, draws and updates in the same order.
//
// `problem` supplies the model's side:
//   draw_start()                      a start drawn in the box, gene by gene;
//   fit(start, options, point_weights, variances, point_variances, observer)
//                                     a bounded least-squares fit (its result
//                                     has estimate, functional, iterations,
//                                     evaluations, usable, failure_reason);
//   update_variances(estimate, variances)
//   update_point_variances(estimate, scales, point_variances) -> points without weight.
// `result` has estimate, functional, ols_iteration, variance_estimates
// (all 1.0 on entry) and, for `per_point`, point_variances (all 1.0, one
// per residual) and points_without_weight. The solver iterations of each
// reweighting iteration go to `fit_iterations`; an iteration whose fits all
// fail stops with the reason in `failure_reason`.
template <class Problem, class Result>
void run_reweighted_fits(Problem& problem, int start_count, const LeastSquaresOptions& options,
                         SearchObserver* observer, bool per_point, Result& result,
                         std::array<int, ols_iteration_limit>& fit_iterations, std::string& failure_reason) {
  bool point_weights = false;  // the first iteration weighs as the functional does
  const LeastSquaresOptions screening = screening_options(options);
  for (int iteration = 0; iteration < ols_iteration_limit; ++iteration) {
    if (observer != nullptr) observer->search_started(iteration, result.variance_estimates.data());
    FitRelay relay(observer, std::numeric_limits<double>::infinity());
    const auto fit_from = [&](int start_number, const auto& start, const LeastSquaresOptions& how) {
      relay.begin_fit(start_number);
      auto fit = problem.fit(start, how, point_weights, result.variance_estimates.data(),
                             result.point_variances.data(), relay.if_observed());
      relay.end_fit(fit.evaluations);
      fit_iterations[static_cast<size_t>(iteration)] += fit.iterations;
      return fit;
    };
    bool found = false;
    std::string last_reason;
    if (iteration == 0) {
      // 1. Every start screened; the lowest functional wins, the earliest on a tie.
      for (int s = 0; s < start_count; ++s) {
        const auto start = problem.draw_start();
        if (s == 0) result.estimate = start;  // the estimate of a failed search
        const auto fit = fit_from(s + 1, start, screening);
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
      const auto fit = fit_from(iteration == 0 ? start_count + 1 : 1, result.estimate, options);
      found = fit.usable;
      if (fit.usable) {
        result.estimate = fit.estimate;
        result.functional = fit.functional;
      } else {
        last_reason = fit.failure_reason;
      }
    }
    if (!found) {
      failure_reason = "reweighting iteration " + std::to_string(iteration + 1) +
                       ": no start gave a usable fit (" + last_reason + ")";
      return;
    }
    // 3. The variance update from the estimate's residuals, as the genetic
    // estimator makes it, or the weighted estimator's per-point reweighting.
    ++result.ols_iteration;
    if (per_point) {
      const int without =
          problem.update_point_variances(result.estimate, result.variance_estimates.data(), result.point_variances.data());
      result.points_without_weight = std::max(result.points_without_weight, without);
      point_weights = true;
    } else {
      problem.update_variances(result.estimate, result.variance_estimates.data());
    }
  }
  // As with the variance estimates, the per-point variances are those of
  // the update after the last fit; the functional is the last fit's own.
}

}  // namespace estimator
