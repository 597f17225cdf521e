#pragma once

#include <array>

#include "common/run_constants.h"
#include "estimation/evaluation_context.h"
#include "measurements/sampling_plan.h"

namespace estimator {

// The weighted residuals of the functional and their exact derivatives with
// respect to the four parameters. Residual 3 i + k belongs to sampling point
// i (ascending) and observable k (0: y0 + y2, 1: y4, 2: y5): it is
// sqrt(1 / v_k) times the functional's residual, model minus measurement,
// so that their squares add up to the functional. The model is the
// fixed-step RK4 integration itself (rk4_step over the run's grid), so the
// Jacobian is that of the discretised model, not of the ODE. Neither
// function allocates or does I/O; both are pure and thread-safe. Non-finite
// model values give non-finite residuals; nothing is checked.

inline constexpr int max_residual_count = observable_count * SamplingPlan::max_points;

int weighted_residual_count(const SamplingPlan& plan);

// sqrt(1.0 / v_k) for each observable.
std::array<double, observable_count> residual_scales(const double* variance_estimates);

// Residuals only, by the plain double integration (bit for bit the columns
// integrate_trajectory computes, so exact parameters without noise give 0).
void weighted_residuals(const MeasurementContext& context, const std::array<double, observable_count>& scales,
                        const parameter_set& parameters, double* residuals);

// Residuals and the Jacobian (row-major: residual by parameter), by
// forward-mode differentiation through the same integration. The residual
// values agree with weighted_residuals up to rounding in y5's quotients.
void weighted_residuals_and_jacobian(const MeasurementContext& context,
                                     const std::array<double, observable_count>& scales,
                                     const parameter_set& parameters, double* residuals, double* jacobian);

// The same with a scale per residual (point_scales[3 p + k] for point p and
// observable k), as the weighted estimator weighs each point by its own
// variance; with every point's scales equal to `scales` above, the results
// are the same bit for bit.
void point_weighted_residuals(const MeasurementContext& context, const double* point_scales,
                              const parameter_set& parameters, double* residuals);
void point_weighted_residuals_and_jacobian(const MeasurementContext& context, const double* point_scales,
                                           const parameter_set& parameters, double* residuals, double* jacobian);

// sqrt(1.0 / v) for each of the plan's residuals (3 per point); a variance
// of +infinity gives scale 0 (no weight).
void point_residual_scales(const double* point_variances, int residual_count, double* point_scales);

}  // namespace estimator
