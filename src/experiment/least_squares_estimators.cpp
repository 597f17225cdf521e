/*
 * Fits the built-in model's parameters by bounded least squares, either to polish the best of a
 * genetic search or as an estimator of its own from random starts. For the latter,
 * run_least_squares_iterations sets the variances to 1.0 and hands an adapter to
 * run_reweighted_fits, which calls back for starts, fits and variance updates. The per_point flag
 * selects between one variance per observable and one per observable and point. The fits and
 * updates work in the same caller-owned EvaluationBuffers, so they must run one after another.
 */
#include "experiment/least_squares_estimators.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "estimation/genetic_search.h"
#include "estimation/ols_iterations.h"
#include "estimation/residual_jacobian.h"
#include "estimation/scalar_evaluator.h"
#include "experiment/reweighted_fits.h"
#include "measurements/weighted_functional.h"

namespace estimator {

RefinedPolisher::RefinedPolisher(const MeasurementContext& context, const parameter_set& exact_parameters,
                                 const LeastSquaresOptions& options, EvaluationBuffers& buffers,
                                 SearchObserver* observer)
    : context_(context), exact_(exact_parameters), options_(options), buffers_(buffers), observer_(observer) {}

void RefinedPolisher::polish(int search_index, const double* variance_estimates, parameter_set& best,
                             double& best_functional) {
  // Saved before polish_best, which may lower best_functional in place; afterwards the search's
  // own value would be lost and the search gap could not be formed.
  last_search_functional_ = best_functional;
  // polish_best supplies the starting point and the observer relay; the weights stay those the
  // search ran under, so the functionals before and after the fit are comparable.
  const auto fit_from = [&](const parameter_set& from, FitObserver* relay) {
    return fit_least_squares(context_, variance_estimates, exact_, from, options_, buffers_, relay);
  };
  fit_iterations_[search_index] = polish_best(observer_, best, best_functional, fit_from);
}

// Taking the larger value means screening is never stricter than the caller's own options. Were
// the screening tolerance 1e-4, a caller's 1e-8 would become 1e-4, while 1e-2 would stay 1e-2.
LeastSquaresOptions screening_options(const LeastSquaresOptions& options) {
  LeastSquaresOptions screening = options;
  screening.function_tolerance = std::max(options.function_tolerance, screening_function_tolerance);
  screening.parameter_tolerance = std::max(options.parameter_tolerance, screening_parameter_tolerance);
  return screening;
}

namespace {

// The variance function of observable k at the model's components.
double variance_function(int k, const ObservedComponents& m) {
  // Observable 0 is a sum of two components, and their squares are added rather than the sum
  // squared: y0 = 3 and y2 = 4 give 25, not 49.
  switch (k) {
    case 0: return m.y0 * m.y0 + m.y2 * m.y2;
    case 1: return m.y4 * m.y4;
    default: return m.y5 * m.y5;
  }
}

// The built-in model's side of the reweighted fits.
class BuiltinFits {
 public:
  BuiltinFits(const MeasurementContext& context, const parameter_set& exact, UniformRandom& random,
              EvaluationBuffers& buffers)
      : context_(context), exact_(exact), random_(random), buffers_(buffers) {}
  // Genes are drawn in index order from the shared generator, so changing the loop order would
  // change the starts obtained from a given seed.
  parameter_set draw_start() {
    parameter_set start{};
    for (int j = 0; j < parameter_count; ++j) start[j] = draw_gene(exact_[j], random_);
    return start;
  }
  LeastSquaresFit fit(const parameter_set& start, const LeastSquaresOptions& how, bool point_weights,
                      const double* variances, const double* point_variances, FitObserver* observer) {
    // Only one of the two variance arrays is read: point_variances for a point-weighted fit,
    // variances otherwise.
    return point_weights
               ? fit_least_squares_point_weighted(context_, point_variances, exact_, start, how, buffers_, observer)
               : fit_least_squares(context_, variances, exact_, start, how, buffers_, observer);
  }
  void update_variances(const parameter_set& estimate, double* variances) {
    update_variance_estimates(context_, estimate, buffers_, variances);
  }
  int update_point_variances(const parameter_set& estimate, double* scales, double* point_variances) {
    // The namespace qualifier is needed: inside the class the plain name finds this three-argument
    // member and hides the free function.
    return estimator::update_point_variances(context_, estimate, buffers_, scales, point_variances);
  }

 private:
  const MeasurementContext& context_;
  const parameter_set& exact_;
  UniformRandom& random_;
  EvaluationBuffers& buffers_;
};

MultistartResult run_least_squares_iterations(const MeasurementContext& context, const parameter_set& exact,
                                              int start_count, const LeastSquaresOptions& options,
                                              UniformRandom& random, EvaluationBuffers& buffers,
                                              SearchObserver* observer, bool per_point) {
  MultistartResult result;
  // Unit variances make the first iteration unweighted. Both arrays must have their full size
  // before the fits start, since they are read and updated in place.
  result.variance_estimates.fill(1.0);
  if (per_point) result.point_variances.assign(static_cast<size_t>(weighted_residual_count(context.plan)), 1.0);
  BuiltinFits problem(context, exact, random, buffers);
  run_reweighted_fits(problem, start_count, options, observer, per_point, result, result.solver_iterations,
                      result.failure_reason);
  result.failed = !result.failure_reason.empty();
  return result;
}

}  // namespace

int update_point_variances(const MeasurementContext& context, const parameter_set& estimate,
                           EvaluationBuffers& buffers, double* scales, double* point_variances) {
  // Must come first: the model rows read below are the ones this integration fills for the
  // estimate.
  integrate_parameter_set(context, estimate, buffers);
  const double* const* model = buffers.model_trajectory.rows();
  const double* const* measured = context.measured_trajectory->rows();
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
      // Points are the outer index, observables the inner one: point 2, observable 1 lands in slot
      // 3 * 2 + 1 = 7.
      const size_t slot = static_cast<size_t>(observable_count * p + k);
      // The negated comparison also catches NaN, which compares false with everything; isfinite
      // then catches infinity. The slot's usable flag stays 0, and its residual adds nothing to
      // the scale.
      if (!(phi > 0.0) || !std::isfinite(phi)) {
        any_missing = true;
        point_variances[slot] = phi;  // marked below
        continue;
      }
      usable[slot] = 1;
      point_variances[slot] = phi;
      const double r = variance_residual(k, m, d);
      // The squared residual is taken relative to the variance function: r = 2 and phi = 4
      // contribute 1 times variance_factor.
      updated[k] = updated[k] + variance_factor * ((r * r) / phi);
    }
    // Counts points, not slots: a point where two observables lack a variance still adds 1.
    without += any_missing ? 1 : 0;
  }
  // 2. The scales and the per-point variances from them.
  finish_point_reweighting(observable_count, context.plan.count, updated, usable, scales, point_variances);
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
