#pragma once

#include <cstdint>

#include "measurements/synthetic_measurements.h"
#include "study/study_definition.h"

namespace estimator {

// One standard normal deviate per entry of a noise table (N + 1 rows of 4),
// row by row, drawn from the stream of `seed`.
void fill_standard_normal_table(int32_t seed, noise_table& table);

// The noise of a generated level: every entry (level / 100) * z, so that
// all levels of a replicate share one realisation (common random numbers).
// Level 0 gives an empty table: no noise at all.
void scale_standard_table(const noise_table& standard, double level, noise_table& table);

}  // namespace estimator
