#pragma once

#include <array>

namespace estimator {

// Fixed values of every run: no file, argument or setting changes them.
inline constexpr int state_size = 6;
inline constexpr int parameter_count = 4;
inline constexpr int observable_count = 3;
inline constexpr int population_size = 10;
inline constexpr int ols_iteration_limit = 10;
inline constexpr int variance_point_count = 15;
inline constexpr int step_count = 10000;
inline constexpr int grid_point_count = step_count + 1;
inline constexpr double final_time = 100.0;
inline constexpr double functional_tolerance = 0.0001;
inline constexpr int noise_column_count = observable_count + 1;

using state_vector = std::array<double, state_size>;
// lambda_1, lambda_2, k_1, k_2.
using parameter_set = std::array<double, parameter_count>;

}  // namespace estimator
