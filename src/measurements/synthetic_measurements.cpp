/*
 * Turns an exact trajectory into synthetic measurements by scaling four of its rows with tabulated
 * relative noise, overwriting them in place.
 */
#include "measurements/synthetic_measurements.h"

namespace estimator {

const char* noise_file_name(int noise_level) {
  switch (noise_level) {
    case 5: return "Noise_5.txt";
    case 10: return "Noise_10.txt";
    case 15: return "Noise_15.txt";
    default: return nullptr;
  }
}

void apply_measurement_noise(double* const* y, const noise_table& table, const SamplingPlan& plan) {
  static constexpr int perturbed_rows[noise_column_count] = {0, 2, 4, 5};
  for (const int i : plan) {
    // Rows are looked up by grid index, not by plan position, so the table must reach the plan's
    // largest index. A perturbation of 0.05 turns 200 into 210.
    const noise_row& n = table[i];
    for (int c = 0; c < noise_column_count; ++c) {
      double& value = y[perturbed_rows[c]][i];
      value = value * n[c] + value;  // not value * (1 + n): that can differ in the last bit
    }
  }
}

void make_synthetic_measurements(const noise_table& table, const SamplingPlan& plan,
                                 double* const* exact_trajectory) {
  if (!table.empty()) apply_measurement_noise(exact_trajectory, table, plan);
}

}  // namespace estimator
