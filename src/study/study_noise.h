#pragma once

#include <cstdint>
#include <vector>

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

// A model file's table of standard normal deviates: `rows` rows of
// `columns` (one per measured component), drawn row by row from the stream
// of `seed`, as fill_standard_normal_table draws the built-in model's.
void fill_standard_normal_rows(int32_t seed, int rows, int columns, std::vector<std::vector<double>>& table);

// As scale_standard_table, for a model file's table.
void scale_standard_rows(const std::vector<std::vector<double>>& standard, double level,
                         std::vector<std::vector<double>>& table);

}  // namespace estimator
