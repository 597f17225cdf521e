#pragma once

#include <string>

#include "measurements/sampling_plan.h"
#include "model/trajectory.h"

namespace estimator {

// fit.csv: for every grid index, its time, the observables y0 + y2, y4 and
// y5 of the exact and of the estimate's trajectory, and the measured values
// where the plan has a measurement (empty fields elsewhere, and for a value
// that is not finite). Numbers are written so that they read back to the
// same double.
std::string fit_csv(const Trajectory& exact, const Trajectory& estimate, const Trajectory& measured,
                    const SamplingPlan& plan);

}  // namespace estimator
