#pragma once

#include "measurements/sampling_plan.h"
#include "model/integrate_trajectory.h"
#include "model/trajectory.h"
#include "common/run_constants.h"

namespace estimator {

// What every evaluation reads: the start of every integration, the measured
// trajectory and the plan of the run's measurement count.
struct MeasurementContext {
  const state_vector* initial_state;
  const Trajectory* measured_trajectory;
  SamplingPlan plan;
};

// The run's shared evaluation buffers: the parameters of the latest
// integration, its trajectory and the integrator's scratch vectors.
struct EvaluationBuffers {
  parameter_set trial_parameters{};
  Trajectory model_trajectory;
  Rk4Workspace workspace{};
};

// Loads `genes` into trial_parameters and integrates model_trajectory over
// the whole grid from the initial state.
void integrate_parameter_set(const MeasurementContext& context, const parameter_set& genes,
                             EvaluationBuffers& buffers);

}  // namespace estimator
