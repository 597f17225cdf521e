#pragma once

#include "model/trajectory.h"
#include "common/run_constants.h"

namespace estimator {

// Integrates the model from `initial_state` with `parameters` over [0, T] in
// N classical RK4 steps of h = T / N, filling columns 0..N of the six rows of
// `trajectory` (row r, column j = component r at t_j) and nothing beyond.
// S1..S4 and Z are six-double scratch vectors. Non-finite values are carried
// through to the end; nothing is checked.
void integrate_trajectory(int state_size, const double* initial_state, int step_count,
                          double final_time, const double* parameters, double* S1, double* S2,
                          double* S3, double* S4, double* Z, double* const* trajectory);

// The integrator's scratch vectors, owned by the caller and reused.
struct Rk4Workspace {
  double S1[6], S2[6], S3[6], S4[6], Z[6];
};

// integrate_trajectory over the run's grid: all six components, N = 10000
// steps up to T = 100, into every column of `trajectory`.
void integrate_over_run_grid(const state_vector& initial_state, const parameter_set& parameters,
                             Rk4Workspace& workspace, Trajectory& trajectory);

}  // namespace estimator
