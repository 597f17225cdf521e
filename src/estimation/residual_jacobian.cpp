/*
 * Turns one integration of the model into weighted residuals and, when asked, their Jacobian. The
 * two point-weighted functions pass a callback to step_and_observe, which hands it the state at
 * each observed point. The same residual template then runs on doubles or on Ceres jets, so values
 * and derivatives come from one formula. The variants taking one scale per observable only spread
 * the scales over the points and delegate. The caller owns the output arrays and must size them
 * for the plan's count.
 */
#include "estimation/residual_jacobian.h"

#include <ceres/jet.h>

#include <cmath>
#include <span>

#include "model/rk4_generic.h"

namespace estimator {

namespace {

using ParameterJet = ceres::Jet<double, parameter_count>;

// The plan's grid indices, the ones the residuals observe.
std::span<const int> observed_indices(const SamplingPlan& plan) { return {plan.begin(), plan.end()}; }

// The functional's three residuals at one point (the grouping of
// functional_residual), each times its scale.
template <class T>
void scaled_residuals(const T* model, const double* const* measured, int grid_index, const double* scales, T* out) {
  // Both sums are formed before the subtraction. Floating-point addition is not associative, so
  // another grouping could leave a tiny nonzero residual where model and measurement are equal.
  out[0] = scales[0] * ((model[0] + model[2]) - (measured[0][grid_index] + measured[2][grid_index]));
  out[1] = scales[1] * (model[4] - measured[4][grid_index]);
  out[2] = scales[2] * (model[5] - measured[5][grid_index]);
}

}  // namespace

int weighted_residual_count(const SamplingPlan& plan) { return observable_count * plan.count; }

std::array<double, observable_count> residual_scales(const double* variance_estimates) {
  std::array<double, observable_count> scales{};
  // A variance of 4 gives the scale 0.5, so a difference of 3 becomes the residual 1.5, whose
  // square 2.25 equals 9 / 4. A variance of zero gives an infinite scale.
  for (int k = 0; k < observable_count; ++k) scales[k] = std::sqrt(1.0 / variance_estimates[k]);
  return scales;
}

void point_weighted_residuals(const MeasurementContext& context, const double* point_scales,
                              const parameter_set& parameters, double* residuals) {
  const double* const* measured = context.measured_trajectory->rows();
  step_and_observe(*context.initial_state, parameters.data(), observed_indices(context.plan),
                   [&](int point, const double* y) {
                     // Two index spaces meet here: measurements are looked up by grid index,
                     // scales and residuals by position in the plan. Point 2 uses entries 6 to 8
                     // of both, wherever it lies on the grid.
                     scaled_residuals(y, measured, context.plan.indices[point], point_scales + observable_count * point,
                                      residuals + observable_count * point);
                   });
}

void point_weighted_residuals_and_jacobian(const MeasurementContext& context, const double* point_scales,
                                           const parameter_set& parameters, double* residuals, double* jacobian) {
  // 1. Each parameter seeds its own derivative direction.
  ParameterJet p[parameter_count];
  // The second argument sets the derivative part to the j-th unit vector, so after the integration
  // v[j] holds the partial derivative with respect to parameter j.
  for (int j = 0; j < parameter_count; ++j) p[j] = ParameterJet(parameters[j], j);
  // 2. One integration carries the values and all four derivatives.
  const double* const* measured = context.measured_trajectory->rows();
  step_and_observe(*context.initial_state, p, observed_indices(context.plan), [&](int point, const ParameterJet* y) {
    ParameterJet r[observable_count];
    scaled_residuals(y, measured, context.plan.indices[point], point_scales + observable_count * point, r);
    // 3. Values to the residuals, derivatives to the Jacobian's rows.
    for (int k = 0; k < observable_count; ++k) {
      // Point 2 with k = 1 is row 7, and its four derivatives fill jacobian[28] to jacobian[31].
      const int row = observable_count * point + k;
      residuals[row] = r[k].a;
      for (int j = 0; j < parameter_count; ++j) jacobian[row * parameter_count + j] = r[k].v[j];
    }
  });
}

namespace {

// The per-observable scales repeated for every point of the plan.
std::array<double, max_residual_count> repeated_scales(const MeasurementContext& context,
                                                       const std::array<double, observable_count>& scales) {
  // Sized for the largest plan, so nothing is allocated; entries past the plan's last point stay
  // zero and are not read.
  std::array<double, max_residual_count> point_scales{};
  for (int point = 0; point < context.plan.count; ++point) {
    for (int k = 0; k < observable_count; ++k) point_scales[static_cast<size_t>(observable_count * point + k)] = scales[static_cast<size_t>(k)];
  }
  return point_scales;
}

}  // namespace

void weighted_residuals(const MeasurementContext& context, const std::array<double, observable_count>& scales,
                        const parameter_set& parameters, double* residuals) {
  // The temporary array lives until the end of this full expression, so the pointer stays valid
  // for the whole call.
  point_weighted_residuals(context, repeated_scales(context, scales).data(), parameters, residuals);
}

void weighted_residuals_and_jacobian(const MeasurementContext& context,
                                     const std::array<double, observable_count>& scales,
                                     const parameter_set& parameters, double* residuals, double* jacobian) {
  point_weighted_residuals_and_jacobian(context, repeated_scales(context, scales).data(), parameters, residuals,
                                        jacobian);
}

void point_residual_scales(const double* point_variances, int residual_count, double* point_scales) {
  // An infinite variance gives 1.0 / infinity = 0, which zeroes the residual and its Jacobian row
  // as long as the model's values are finite; a non-finite value times 0 is still NaN.
  for (int i = 0; i < residual_count; ++i) point_scales[i] = std::sqrt(1.0 / point_variances[i]);
}

}  // namespace estimator
