/*
 * Fits the parameters by bounded least squares, whether the variances come per observable or per
 * residual. Both public functions reduce their variances to one flat array of per-residual scales
 * and pair it with a lambda that computes the matching functional. The shared template then checks
 * the options, moves the start into the box, lets run_bounded_fit minimise through PlanResiduals,
 * and scores the estimate with the lambda. The solver therefore works on scaled residuals, while
 * the reported functional is computed separately afterwards. The caller's buffers are used only by
 * that last step.
 */
#include "estimation/least_squares_solver.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>
#include <utility>
#include <vector>

#include "estimation/bounded_fit.h"
#include "estimation/residual_jacobian.h"
#include "estimation/scalar_evaluator.h"
#include "measurements/weighted_functional.h"

namespace estimator {

std::string LeastSquaresOptions::validate() const {
  const std::pair<double, const char*> tolerances[] = {{function_tolerance, "function_tolerance"},
                                                       {gradient_tolerance, "gradient_tolerance"},
                                                       {parameter_tolerance, "parameter_tolerance"}};
  for (const auto& [value, name] : tolerances) {
    // Written as a negated range test so that NaN, which fails both comparisons, is rejected too.
    if (!(value >= 0.0 && value < 1.0)) return std::string(name) + " must lie in [0, 1)";
  }
  if (max_iterations < 1 || max_iterations > max_fit_iterations) {
    return "max_iterations must lie in 1 .. " + std::to_string(max_fit_iterations);
  }
  // With four parameters the limit is 1u << 4 = 16, so masks 0 to 15 pass and any higher bit is
  // refused.
  if (held_parameters >= (1u << parameter_count)) return "held_parameters must name parameters 0 .. 3 only";
  return "";
}

void throw_if_invalid(const LeastSquaresOptions& options) {
  const std::string problem = options.validate();
  if (!problem.empty()) throw std::invalid_argument(problem);
}

// A negative exact value reverses the two products: for -2 they are -1 and -3, so min and max are
// needed to give the box [-3, -1]. An exact value of 0 gives a box of zero width.
double box_low(double exact_value) { return std::min(0.5 * exact_value, 1.5 * exact_value); }
double box_high(double exact_value) { return std::max(0.5 * exact_value, 1.5 * exact_value); }

namespace {

using ResidualScales = std::array<double, max_residual_count>;

// The functional's weighted residuals under per-residual scales.
class PlanResiduals final : public FitResiduals {
 public:
  // Keeps references only, so the context and the scales must outlive this object.
  PlanResiduals(const MeasurementContext& context, const ResidualScales& scales) : context_(context), scales_(scales) {}
  int count() const override { return weighted_residual_count(context_.plan); }
  void evaluate(const double* x, double* residuals, double* jacobian) const override {
    parameter_set p;
    std::copy(x, x + parameter_count, p.begin());
    if (jacobian != nullptr) {
      point_weighted_residuals_and_jacobian(context_, scales_.data(), p, residuals, jacobian);
    } else {
      point_weighted_residuals(context_, scales_.data(), p, residuals);
    }
  }

 private:
  const MeasurementContext& context_;
  const ResidualScales& scales_;
};

parameter_set box_bounds(const parameter_set& exact, double (*bound)(double)) {
  parameter_set b{};
  for (int j = 0; j < parameter_count; ++j) b[j] = bound(exact[j]);
  return b;
}

// Expands the bit mask into one flag per parameter: mask 5 (binary 0101) holds parameters 0 and 2.
std::vector<bool> held_by(const LeastSquaresOptions& options) {
  std::vector<bool> held(parameter_count);
  for (int j = 0; j < parameter_count; ++j) held[static_cast<size_t>(j)] = (options.held_parameters & (1u << j)) != 0;
  return held;
}

// Nothing to fit: no measurements, or every parameter held.
bool nothing_to_fit(const MeasurementContext& context, const LeastSquaresOptions& options) {
  return context.plan.empty() || options.held_parameters == (1u << parameter_count) - 1;
}

// The functional of the estimate exactly as the search computes it (0 for
// an empty plan), and whether it is usable.
template <class Functional>
void finish_with_functional(const MeasurementContext& context, const Functional& functional_of, const char* unusable,
                            LeastSquaresFit& fit) {
  // An empty plan skips the call and leaves the functional at its initial 0, which is finite, so
  // the fit counts as usable.
  if (!context.plan.empty()) fit.functional = functional_of(fit.estimate);
  fit.usable = std::isfinite(fit.functional);
  if (!fit.usable) fit.failure_reason = unusable;
}

// The fit under per-residual scales; `functional_of` gives the functional
// of a parameter set as the estimator's search computes it.
template <class Functional>
LeastSquaresFit fit_with_scales(const MeasurementContext& context, const ResidualScales& scales,
                                const Functional& functional_of, const parameter_set& exact,
                                const parameter_set& start, const LeastSquaresOptions& options,
                                FitObserver* observer) {
  // Must come first: run_bounded_fit requires valid options, and this throw is how a bad setting
  // reaches the caller instead of a failure reason.
  throw_if_invalid(options);
  LeastSquaresFit fit;
  // 1. The start, moved into the box.
  const parameter_set low = box_bounds(exact, box_low), high = box_bounds(exact, box_high);
  // std::clamp needs low <= high, which box_low and box_high ensure for finite exact values. With
  // an exact value of 2 the box is [1, 3], so a start of 5 becomes 3; a held parameter then stays
  // at that moved value.
  for (int j = 0; j < parameter_count; ++j) fit.estimate[j] = std::clamp(start[j], low[j], high[j]);
  if (nothing_to_fit(context, options)) {
    finish_with_functional(context, functional_of, "the held parameter set has a non-finite functional", fit);
    return fit;
  }
  // 2.-4. The bounded solver's rounds; the caller's held parameters stay put.
  const BoundedFitRun run =
      run_bounded_fit(PlanResiduals(context, scales), fit.estimate, low, high, held_by(options), options, observer);
  fit.iterations = run.iterations;
  // Counts the solver's evaluations only; the final functional computed below is not included.
  fit.evaluations = run.evaluations;
  // The solver updates fit.estimate in place, so a failed fit returns the point where it stopped.
  // usable stays false and functional keeps its initial 0, which is not a computed result here.
  if (!run.failure_reason.empty()) {
    fit.failure_reason = run.failure_reason;
    return fit;
  }
  // 5. The functional of the result.
  finish_with_functional(context, functional_of,
                         "least-squares fit ended at a parameter set with a non-finite functional", fit);
  return fit;
}

}  // namespace

LeastSquaresFit fit_least_squares(const MeasurementContext& context, const double* variance_estimates,
                                  const parameter_set& exact, const parameter_set& start,
                                  const LeastSquaresOptions& options, EvaluationBuffers& buffers,
                                  FitObserver* observer) {
  const std::array<double, observable_count> observable_scales = residual_scales(variance_estimates);
  ResidualScales scales{};
  for (int point = 0; point < context.plan.count; ++point) {
    for (int k = 0; k < observable_count; ++k) {
      // Repeats the observable scales for every point, in point-then-observable order: with three
      // observables, point 2 and observable 1 land at index 7. Entries past the plan's residuals
      // stay 0.
      scales[static_cast<size_t>(observable_count * point + k)] = observable_scales[static_cast<size_t>(k)];
    }
  }
  const auto functional_of = [&](const parameter_set& p) {
    return evaluate_parameter_set(context, p, variance_estimates, buffers);
  };
  return fit_with_scales(context, scales, functional_of, exact, start, options, observer);
}

LeastSquaresFit fit_least_squares_point_weighted(const MeasurementContext& context, const double* point_variances,
                                                 const parameter_set& exact, const parameter_set& start,
                                                 const LeastSquaresOptions& options, EvaluationBuffers& buffers,
                                                 FitObserver* observer) {
  ResidualScales scales{};
  // Only the solver sees these scales; the functional below takes the variances themselves.
  point_residual_scales(point_variances, weighted_residual_count(context.plan), scales.data());
  const auto functional_of = [&](const parameter_set& p) {
    // Must run before the functional is formed, since it refills the model trajectory that the
    // next statement reads.
    integrate_parameter_set(context, p, buffers);
    return point_weighted_functional(buffers.model_trajectory.rows(), context.measured_trajectory->rows(),
                                     point_variances, context.plan);
  };
  return fit_with_scales(context, scales, functional_of, exact, start, options, observer);
}

}  // namespace estimator
