#pragma once

#include <Eigen/Dense>

#include <array>
#include <vector>

#include "common/run_constants.h"

namespace estimator {

// What one measurement time tells about the log-parameters at the exact
// parameters. The estimators see three observables, y0 + y2, y4 and y5;
// each measured component carries independent noise of standard deviation
// (level / 100) |y(t)|, so an observable's variance is the sum of its
// components' variances: var(y0 + y2) = s^2 (y0^2 + y2^2), var(y4) =
// s^2 y4^2, var(y5) = s^2 y5^2 with s = level / 100. An observable whose
// variance is zero or not finite, or whose derivative is not finite, is
// not usable at that point and adds nothing. Immutable after construction;
// shared reads from any number of threads are safe.

inline constexpr int measured_component_count = 4;
inline constexpr int measured_components[measured_component_count] = {0, 2, 4, 5};

using information_matrix = Eigen::Matrix4d;
using information_factor = Eigen::Vector4d;

// One point's view of the three observables, and its information under
// per-point weights: the sum of factor factor^T, factor = g / sqrt(var).
struct PointInformation {
  int grid_index = 0;
  int factor_count = 0;
  std::array<information_factor, observable_count> factors{};
  // Per observable: d observable / d log theta and its variance (0 when not
  // usable: such an observable is left out of every prediction).
  std::array<information_factor, observable_count> gradients{};
  std::array<double, observable_count> variances{};

  information_matrix matrix() const;
};

// The measured components and their derivatives with respect to the
// log-parameters at every grid index, from one integration of the
// discretised model (fixed-step RK4 with forward-mode derivatives).
class GridSensitivities {
 public:
  GridSensitivities(const state_vector& initial_state, const parameter_set& exact_parameters);

  // values[component][index], derivatives[component][index] (a row vector).
  double value(int component, int grid_index) const { return values_[static_cast<size_t>(grid_index)][component]; }
  const information_factor& log_derivative(int component, int grid_index) const {
    return derivatives_[static_cast<size_t>(grid_index)][component];
  }

  // The first grid index at which a measured component is not finite (the
  // model overflowed), or -1 when the whole trajectory is finite.
  int first_non_finite_index() const;

  // The observables' information of a measurement at `grid_index` with
  // noise `level` per cent (> 0).
  PointInformation point(int grid_index, double level) const;

 private:
  std::vector<std::array<double, measured_component_count>> values_;
  std::vector<std::array<information_factor, measured_component_count>> derivatives_;
};

// The candidate times: every `step`-th grid index from 2 up to the last
// grid index (step >= 1).
std::vector<int> candidate_indices(int step);

// The information of a plan under per-point weights: the sum of its
// points' information.
information_matrix plan_information(const std::vector<PointInformation>& points);

}  // namespace estimator
