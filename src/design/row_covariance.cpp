#include "design/row_covariance.h"

#include <cmath>
#include <numbers>

#include "common/numeric_constants.h"

namespace estimator {

namespace {

using matrix = information_matrix_of<dynamic_size>;
using vector = Eigen::VectorXd;

// P(|T| <= t) for t = sqrt(nu) tan(theta): the finite sums of the t
// distribution for whole degrees of freedom.
double central_probability(double theta, int nu) {
  const double c = std::cos(theta), s = std::sin(theta);
  const double c2 = c * c;
  if (nu % 2 == 0) {
    double term = 1.0, sum = 1.0;
    for (int k = 2; k <= nu - 2; k += 2) {
      term *= c2 * static_cast<double>(k - 1) / static_cast<double>(k);
      sum += term;
    }
    return s * sum;
  }
  double sum = 0.0;
  if (nu > 1) {
    double term = c;
    sum = c;
    for (int k = 3; k <= nu - 2; k += 2) {
      term *= c2 * static_cast<double>(k - 1) / static_cast<double>(k);
      sum += term;
    }
  }
  return 2.0 / std::numbers::pi * (theta + s * sum);
}

// Residual row i's Jacobian in relative units.
vector relative_row(const WeightedJacobian& weighted, const std::vector<double>& scales, int i) {
  const int p = weighted.parameters;
  vector row(p);
  for (int j = 0; j < p; ++j) row(j) = weighted.jacobian[static_cast<size_t>(i * p + j)] * scales[static_cast<size_t>(j)];
  return row;
}

// The sums each observable's part of the fit is made of: sum j j^T, sum e j
// and sum e^2 over its rows.
struct ObservableSums {
  matrix outer;
  vector score;
  double squares = 0.0;
};

// The jackknife covariance (relative) of the functional's reweighted fit,
// or nothing when a deleted fit is singular.
std::optional<matrix> jackknife_covariance(const WeightedJacobian& weighted, const std::vector<double>& scales) {
  const int p = weighted.parameters, k_count = weighted.observables;
  // 1. Each observable's sums over all its rows.
  std::vector<ObservableSums> sums(static_cast<size_t>(k_count), {matrix::Zero(p, p), vector::Zero(p), 0.0});
  for (int i = 0; i < weighted.rows; ++i) {
    ObservableSums& s = sums[static_cast<size_t>(i % k_count)];
    const vector row = relative_row(weighted, scales, i);
    const double e = weighted.residuals[static_cast<size_t>(i)];
    s.outer.noalias() += row * row.transpose();
    s.score += e * row;
    s.squares += e * e;
  }
  // 2. Each row with weight deleted in turn: the observable's weight
  //    re-estimated without it (1 / its remaining sum of squares, the
  //    weights' common scale cancelling), and one Gauss-Newton step from
  //    the estimate, where the full score vanishes.
  std::vector<vector> steps;
  for (int i = 0; i < weighted.rows; ++i) {
    const vector deleted = relative_row(weighted, scales, i);
    if (deleted.squaredNorm() == 0.0) continue;
    const double e = weighted.residuals[static_cast<size_t>(i)];
    matrix a = matrix::Zero(p, p);
    vector u = vector::Zero(p);
    for (int k = 0; k < k_count; ++k) {
      const ObservableSums& s = sums[static_cast<size_t>(k)];
      const bool own = i % k_count == k;
      const double rest = own ? s.squares - e * e : s.squares;
      if (!(rest > 0.0)) continue;
      a.noalias() += (own ? matrix(s.outer - deleted * deleted.transpose()) : s.outer) / rest;
      u += (own ? vector(s.score - e * deleted) : s.score) / rest;
    }
    const auto llt = regular_cholesky<dynamic_size>(a);
    if (!llt) return std::nullopt;
    steps.push_back(-llt->solve(u));
  }
  // 3. (m - 1) / m times the steps' scatter about their mean.
  const int m = static_cast<int>(steps.size());
  if (m < 2) return std::nullopt;
  vector mean = vector::Zero(p);
  for (const vector& step : steps) mean += step;
  mean /= static_cast<double>(m);
  matrix scatter = matrix::Zero(p, p);
  for (const vector& step : steps) scatter.noalias() += (step - mean) * (step - mean).transpose();
  return matrix(scatter * (static_cast<double>(m - 1) / static_cast<double>(m)));
}

}  // namespace

double student_t_975(int degrees_of_freedom) {
  if (degrees_of_freedom < 1) return infinity;
  // Bisection on theta in (0, pi/2), where the probability rises from 0 to 1.
  double low = 0.0, high = std::numbers::pi / 2.0;
  for (int i = 0; i < 100; ++i) {
    const double middle = 0.5 * (low + high);
    (central_probability(middle, degrees_of_freedom) < 0.95 ? low : high) = middle;
  }
  return std::sqrt(static_cast<double>(degrees_of_freedom)) * std::tan(0.5 * (low + high));
}

RowCovariance row_covariance(const WeightedJacobian& weighted, PredictionKind kind, const std::vector<double>& scales) {
  const int p = weighted.parameters;
  RowCovariance result;
  result.standard_errors.assign(static_cast<size_t>(p), infinity);
  result.quantile = infinity;
  // 1. The rows that carry weight, all finite.
  int weighed = 0;
  double squares = 0.0;
  matrix a = matrix::Zero(p, p);
  for (int i = 0; i < weighted.rows; ++i) {
    const vector row = relative_row(weighted, scales, i);
    const double e = weighted.residuals[static_cast<size_t>(i)];
    if (!row.allFinite() || !std::isfinite(e)) return result;
    if (row.squaredNorm() == 0.0) continue;
    ++weighed;
    squares += e * e;
    a.noalias() += row * row.transpose();
  }
  result.degrees_of_freedom = weighed - p;
  if (result.degrees_of_freedom < 1 || !regular_cholesky<dynamic_size>(a)) return result;
  result.quantile = student_t_975(result.degrees_of_freedom);
  // 2. The estimator's covariance, relative.
  std::optional<matrix> covariance;
  if (kind == PredictionKind::information) {
    const CovariancePredictionOf<dynamic_size> inverse = inverse_information_covariance<dynamic_size>(a);
    if (inverse.regular) covariance = inverse.covariance * (squares / static_cast<double>(result.degrees_of_freedom));
  } else {
    covariance = jackknife_covariance(weighted, scales);
  }
  if (!covariance || !covariance->allFinite()) return result;
  // 3. Back to parameter units.
  for (int j = 0; j < p; ++j) {
    const size_t at = static_cast<size_t>(j);
    result.standard_errors[at] = scales[at] * std::sqrt((*covariance)(j, j));
  }
  return result;
}

}  // namespace estimator
