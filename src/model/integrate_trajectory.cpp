#include "model/integrate_trajectory.h"

#include "model/model_derivatives.h"

namespace estimator {

void integrate_over_run_grid(const state_vector& initial_state, const parameter_set& parameters,
                             Rk4Workspace& w, Trajectory& trajectory) {
  integrate_trajectory(state_size, initial_state.data(), step_count, final_time, parameters.data(), w.S1,
                       w.S2, w.S3, w.S4, w.Z, trajectory.rows());
}

void integrate_trajectory(int n, const double* initial_state, int step_count, double final_time,
                          const double* parameters, double* S1, double* S2, double* S3,
                          double* S4, double* Z, double* const* Y) {
  const double h = final_time / static_cast<double>(step_count);
  for (int r = 0; r < n; ++r) Y[r][0] = initial_state[r];
  for (int r = 0; r < n; ++r) Z[r] = Y[r][0];

  for (int j = 0; j < step_count; ++j) {
    // Stage 1: slope at the start of the step (Z holds column j).
    model_derivatives(Z, parameters, S1);
    // Stage 2: slope at the midpoint reached with the stage-1 slope.
    for (int r = 0; r < n; ++r) Z[r] = Y[r][j] + (h * S1[r]) / 2.0;
    model_derivatives(Z, parameters, S2);
    // Stage 3: slope at the midpoint reached with the stage-2 slope.
    for (int r = 0; r < n; ++r) Z[r] = Y[r][j] + (h * S2[r]) / 2.0;
    model_derivatives(Z, parameters, S3);
    // Stage 4: slope at the end point reached with the stage-3 slope.
    for (int r = 0; r < n; ++r) Z[r] = Y[r][j] + h * S3[r];
    model_derivatives(Z, parameters, S4);
    // Combine: weights 1, 2, 2, 1, summed left to right, scaled by h / 6.
    for (int r = 0; r < n; ++r) {
      Y[r][j + 1] = Y[r][j] + (h / 6.0) * (((S1[r] + 2.0 * S2[r]) + 2.0 * S3[r]) + S4[r]);
      Z[r] = Y[r][j + 1];
    }
  }
}

}  // namespace estimator
