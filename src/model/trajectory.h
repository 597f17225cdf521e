#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "common/run_constants.h"

namespace estimator {

// Six rows of N + 1 doubles: row r holds component y_r, column j its value
// at t_j. Allocated once; rows() gives the row pointers the integrator fills.
class Trajectory {
 public:
  Trajectory() : values_(static_cast<std::size_t>(state_size) * grid_point_count) {
    for (int r = 0; r < state_size; ++r) rows_[r] = values_.data() + static_cast<std::size_t>(r) * grid_point_count;
  }
  Trajectory(const Trajectory&) = delete;
  Trajectory& operator=(const Trajectory&) = delete;

  double* const* rows() { return rows_.data(); }
  const double* const* rows() const { return rows_.data(); }
  double* row(int r) { return rows_[r]; }
  const double* row(int r) const { return rows_[r]; }

 private:
  std::vector<double> values_;
  std::array<double*, state_size> rows_{};
};

}  // namespace estimator
