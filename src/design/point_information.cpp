#include "design/point_information.h"

#include <ceres/jet.h>

#include <cmath>
#include <numeric>

#include "model/rk4_generic.h"

namespace estimator {

namespace {
using LogParameterJet = ceres::Jet<double, parameter_count>;
constexpr int first_candidate_index = 2;
}  // namespace

information_matrix PointInformation::matrix() const {
  information_matrix m = information_matrix::Zero();
  for (int k = 0; k < factor_count; ++k) m += factors[k] * factors[k].transpose();
  return m;
}

GridSensitivities::GridSensitivities(const state_vector& initial_state, const parameter_set& exact)
    : values_(grid_point_count), derivatives_(grid_point_count) {
  // 1. theta_j = exp(u_j) differentiated at u_j = log theta_j: the seed of
  // direction j is theta_j itself, so the derivatives are d/dlog theta.
  LogParameterJet p[parameter_count];
  for (int j = 0; j < parameter_count; ++j) {
    p[j] = LogParameterJet(exact[j]);
    p[j].v[j] = exact[j];
  }
  // 2. One RK4 pass over the whole grid, keeping the measured components
  // at every index.
  std::vector<int> every_index(grid_point_count);
  std::iota(every_index.begin(), every_index.end(), 0);
  step_and_observe(initial_state, p, every_index, [&](int i, const LogParameterJet* state) {
    for (int k = 0; k < measured_component_count; ++k) {
      const LogParameterJet& y = state[measured_components[k]];
      values_[static_cast<size_t>(i)][k] = y.a;
      derivatives_[static_cast<size_t>(i)][k] = y.v;
    }
  });
}

int GridSensitivities::first_non_finite_index() const {
  for (int i = 0; i < grid_point_count; ++i) {
    for (const double y : values_[static_cast<size_t>(i)]) {
      if (!std::isfinite(y)) return i;
    }
  }
  return -1;
}

PointInformation GridSensitivities::point(int grid_index, double level) const {
  PointInformation point;
  point.grid_index = grid_index;
  const double relative_sd = level / 100.0;
  // Each measured component's noise variance, (s |y|)^2.
  std::array<double, measured_component_count> component_variance{};
  for (int c = 0; c < measured_component_count; ++c) {
    const double sd = relative_sd * std::fabs(value(c, grid_index));
    component_variance[c] = sd * sd;
  }
  // 1. The observables: y0 + y2 (components 0 and 1 here), y4, y5; an
  // observable's derivative and variance are its components' sums.
  const std::array<information_factor, observable_count> gradients{
      log_derivative(0, grid_index) + log_derivative(1, grid_index), log_derivative(2, grid_index),
      log_derivative(3, grid_index)};
  const std::array<double, observable_count> variances{component_variance[0] + component_variance[1],
                                                       component_variance[2], component_variance[3]};
  // 2. A usable observable keeps its gradient and variance, and adds
  // g / sqrt(var) as a factor of the per-point information.
  for (int k = 0; k < observable_count; ++k) {
    const double variance = variances[static_cast<size_t>(k)];
    const information_factor& g = gradients[static_cast<size_t>(k)];
    if (!(variance > 0.0) || !std::isfinite(variance) || !g.allFinite()) continue;
    const information_factor factor = g / std::sqrt(variance);
    if (!factor.allFinite()) continue;
    point.gradients[static_cast<size_t>(k)] = g;
    point.variances[static_cast<size_t>(k)] = variance;
    point.factors[static_cast<size_t>(point.factor_count++)] = factor;
  }
  return point;
}

std::vector<int> candidate_indices(int step) {
  std::vector<int> indices;
  for (int i = first_candidate_index; i <= step_count; i += step) indices.push_back(i);
  return indices;
}

information_matrix plan_information(const std::vector<PointInformation>& points) {
  information_matrix m = information_matrix::Zero();
  for (const PointInformation& p : points) m += p.matrix();
  return m;
}

}  // namespace estimator
