#pragma once

#include <array>
#include <vector>

#include "measurements/sampling_plan.h"
#include "common/run_constants.h"

namespace estimator {

// One row per grid index: the relative perturbations of y0, y2, y4 and y5.
using noise_row = std::array<double, noise_column_count>;
using noise_table = std::vector<noise_row>;

// The noise file of a level (5, 10, 15), or nullptr for any other level:
// then no file is read and the measurements equal the exact trajectory.
const char* noise_file_name(int noise_level);

// Perturbs rows 0, 2, 4 and 5 of `trajectory` in place at the plan's indices:
// y becomes y * n + y (the product rounded first), each from its own value.
void apply_measurement_noise(double* const* trajectory, const noise_table& table,
                             const SamplingPlan& plan);

// Turns the exact trajectory into the measured one: the noise of `table` is
// applied at the plan's indices. An empty table (a level without a file)
// leaves the trajectory exact.
void make_synthetic_measurements(const noise_table& table, const SamplingPlan& plan,
                                 double* const* exact_trajectory);

}  // namespace estimator
