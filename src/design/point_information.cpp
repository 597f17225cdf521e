#include "design/point_information.h"

#include <ceres/jet.h>

#include <cmath>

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
  // 2. One RK4 pass over the whole grid, keeping the measured components.
  const double h = final_time / static_cast<double>(step_count);
  LogParameterJet state[state_size], next[state_size];
  for (int r = 0; r < state_size; ++r) state[r] = LogParameterJet(initial_state[r]);
  for (int i = 0;; ++i) {
    for (int k = 0; k < measured_component_count; ++k) {
      const LogParameterJet& y = state[measured_components[k]];
      values_[static_cast<size_t>(i)][k] = y.a;
      derivatives_[static_cast<size_t>(i)][k] = y.v;
    }
    if (i == step_count) break;
    rk4_step(state, p, h, next);
    for (int r = 0; r < state_size; ++r) state[r] = next[r];
  }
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
  for (int k = 0; k < measured_component_count; ++k) {
    const double sd = relative_sd * std::fabs(value(k, grid_index));
    if (!(sd > 0.0) || !std::isfinite(sd)) continue;
    const information_factor g = log_derivative(k, grid_index) / sd;
    if (!g.allFinite()) continue;
    point.factors[point.factor_count++] = g;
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
