#pragma once

#include <memory>
#include <string>
#include <vector>

#include "integration/cvodes_integrator.h"

namespace estimator {

struct ModelContext;
struct ModelTrajectory;

// The CVODES side of a model's evaluations, beside the compiled module's
// fixed RK4 grid: a cvodes model's trajectory has one column per entry of
// the context's column_times (column 0 at t = 0, then the plan's times),
// its observables are the evaluator's h(t, x, p) under the parameters the
// trajectory was made with, and residual Jacobians come from forward
// sensitivities (with d x0 / d p where the initial state follows the
// parameters, and the observables' direct term d h / d p). An integration
// that fails leaves its columns not finite, so that the fit counts it as a
// failed evaluation. Thread safety: one instance per evaluating thread.
struct AdaptiveScratch {
  std::unique_ptr<CvodesIntegrator> values, sensitivities;  // made on first use
  std::vector<double> states, state_sensitivities, x0, s0, initial_scratch;
  std::vector<double> column, h, dh_dx, dh_dp;  // dense, rows: observables
  std::string last_failure;  // the solver's reason for the latest failed integration
};

// Holds an AdaptiveScratch that a copy does not share (a copy starts empty).
class AdaptiveSlot {
 public:
  AdaptiveSlot() = default;
  AdaptiveSlot(const AdaptiveSlot&) {}
  AdaptiveSlot& operator=(const AdaptiveSlot&) { return *this; }
  ~AdaptiveSlot();
  AdaptiveScratch& get();

 private:
  std::unique_ptr<AdaptiveScratch> scratch_;
};

// True for a model integrated by CVODES.
bool is_adaptive_model(const ModelContext& context);

// Integrates under `parameters` into `trajectory` (sized states x
// columns); "" on success, else the solver's reason (the columns are then
// NaN).
std::string integrate_adaptive_model(const ModelContext& context, const double* parameters,
                                     ModelTrajectory& trajectory, AdaptiveScratch& scratch);

// The observables at column j of `trajectory`, under its own parameters.
void adaptive_observables_at(const ModelContext& context, const ModelTrajectory& trajectory, int j, double* out,
                             AdaptiveScratch& scratch);

// The observables' derivatives by the states at column j: dh_dx[k * n + i].
void adaptive_observable_state_derivatives(const ModelContext& context, const ModelTrajectory& trajectory, int j,
                                           AdaptiveScratch& scratch, std::vector<double>& dh_dx);

// scale * (h - measured) at the plan's points and, row by row (residual by
// parameter), scale * dh/dp with dh/dp = dh/dx * dx/dp + direct dh/dp. A
// failed integration gives NaN residuals and Jacobian.
void adaptive_scaled_residuals(const ModelContext& context, const double* scales, int point_stride,
                               const double* parameters, double* residuals, double* jacobian,
                               AdaptiveScratch& scratch);

// Every column's states x[j * n + i], observables h[j * O + k], their
// total derivatives by the parameters derivatives[(j * O + k) * P + g] and
// by the states state_derivatives[(j * O + k) * n + i], as a design needs.
struct AdaptiveColumns {
  std::vector<double> states, observables, derivatives, state_derivatives;
};
// "" on success, else the solver's reason.
std::string adaptive_column_sensitivities(const ModelContext& context, const double* parameters,
                                          AdaptiveColumns& columns, AdaptiveScratch& scratch);

}  // namespace estimator
