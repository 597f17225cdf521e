#pragma once

#include <optional>
#include <vector>

#include "design/plan_covariance.h"
#include "profile/fisher_information.h"

namespace estimator {

// The covariance of one replicate's estimate by its own estimator, from its
// weighted residuals e_i and their Jacobian rows j_i at the estimate (N of
// them with weight, P parameters, N - P degrees of freedom):
// - the functional's estimators (one weight per observable, the noise
//   heteroscedastic about it): the sandwich A^-1 B A^-1 with A = sum j j^T
//   and B = sum (e_i / (1 - h_i))^2 j_i j_i^T, h_i = j_i^T A^-1 j_i the
//   point's leverage: the leverage term undoes the shrinking of a fitted
//   point's residual, which the plain sandwich lacks and so covers too
//   little at a few tens of points;
// - the weighted estimator (each point weighed by its own variance): the
//   inverse information s^2 A^-1, its scale re-estimated at the estimate as
//   s^2 = sum e_i^2 / (N - P), which corrects the scales' divisor for the
//   P fitted parameters.
// Intervals take Student's t quantile on N - P degrees of freedom. A
// singular A or B, a leverage of 1, a non-finite Jacobian, or no degree of
// freedom gives infinite standard errors; nothing throws. Pure and
// thread-safe.
struct RowCovariance {
  std::vector<double> standard_errors;  // one per parameter, in parameter units; +infinity: none
  int degrees_of_freedom = 0;  // N - P
  double quantile = 0.0;       // t at 0.975 on degrees_of_freedom; +infinity without any
};

// `scales` (|exact| per parameter, 1 where 0) make the algebra relative, so
// that parameters of very different sizes are judged regular alike.
RowCovariance row_covariance(const WeightedJacobian& weighted, PredictionKind kind, const std::vector<double>& scales);

// The 0.975 quantile of Student's t on `degrees_of_freedom` (1 or more),
// from the distribution's closed form for whole degrees of freedom;
// +infinity for fewer than 1.
double student_t_975(int degrees_of_freedom);

}  // namespace estimator
