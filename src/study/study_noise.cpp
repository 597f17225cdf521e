/*
 * Produces measurement noise in two steps: a table of standard normal deviates is drawn from a
 * seed, then a scaled copy is made for a percentage level. One drawn table can serve several
 * levels, whose noise then differs only in size. The second pair of functions does the same for
 * tables whose dimensions are known only at run time.
 */
#include "study/study_noise.h"

#include "random/normal_deviates.h"

namespace estimator {

void fill_standard_normal_table(int32_t seed, noise_table& table) {
  NormalDeviates deviates(seed);
  table.resize(grid_point_count);
  for (auto& row : table) {
    for (double& entry : row) entry = deviates.next();
  }
}

void scale_standard_table(const noise_table& standard, double level, noise_table& table) {
  // Clearing first leaves level 0 with an empty table, and means `standard` and `table` must be
  // different objects.
  table.clear();
  if (level == 0.0) return;
  const double deviation = level / 100.0;
  table.resize(standard.size());
  for (size_t i = 0; i < standard.size(); ++i) {
    for (int c = 0; c < noise_column_count; ++c) table[i][c] = deviation * standard[i][c];
  }
}

void fill_standard_normal_rows(int32_t seed, int rows, int columns, std::vector<std::vector<double>>& table) {
  NormalDeviates deviates(seed);
  table.assign(static_cast<size_t>(rows), std::vector<double>(static_cast<size_t>(columns)));
  for (auto& row : table) {
    for (double& entry : row) entry = deviates.next();
  }
}

void scale_standard_rows(const std::vector<std::vector<double>>& standard, double level,
                         std::vector<std::vector<double>>& table) {
  table.clear();
  if (level == 0.0) return;
  const double deviation = level / 100.0;
  table.resize(standard.size());
  for (size_t i = 0; i < standard.size(); ++i) {
    table[i].resize(standard[i].size());
    for (size_t c = 0; c < standard[i].size(); ++c) table[i][c] = deviation * standard[i][c];
  }
}

}  // namespace estimator
