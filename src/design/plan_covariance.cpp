#include "design/plan_covariance.h"

#include <cmath>
#include <limits>
#include <optional>

#include "estimation/ols_iterations.h"

namespace estimator {

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();
// A Cholesky pivot below this share of the largest diagonal entry counts as
// zero: the plan then leaves a direction undetermined to working precision.
constexpr double relative_pivot_floor = 1e-13;

std::optional<Eigen::LLT<information_matrix>> factorised(const information_matrix& m) {
  if (!m.allFinite()) return std::nullopt;
  const double largest = m.diagonal().maxCoeff();
  if (!(largest > 0.0)) return std::nullopt;
  Eigen::LLT<information_matrix> llt(m);
  if (llt.info() != Eigen::Success) return std::nullopt;
  for (int j = 0; j < parameter_count; ++j) {
    const double pivot = llt.matrixLLT()(j, j);
    if (!(pivot * pivot > relative_pivot_floor * largest)) return std::nullopt;
  }
  return llt;
}

double log_det_of(const Eigen::LLT<information_matrix>& llt) {
  double sum = 0.0;
  for (int j = 0; j < parameter_count; ++j) sum += std::log(llt.matrixLLT()(j, j));
  return 2.0 * sum;
}

}  // namespace

PredictionKind prediction_kind(Estimator estimator) {
  return estimator == Estimator::weighted ? PredictionKind::information : PredictionKind::sandwich;
}

const char* prediction_kind_name(PredictionKind kind) {
  return kind == PredictionKind::information ? "inverse information" : "sandwich";
}

PredictionKind other_prediction_kind(PredictionKind kind) {
  return kind == PredictionKind::information ? PredictionKind::sandwich : PredictionKind::information;
}

PlanTerms::PlanTerms() : information(information_matrix::Zero()) {
  outer.fill(information_matrix::Zero());
  variance_outer.fill(information_matrix::Zero());
}

PlanTerms::PlanTerms(const PointInformation& point) : PlanTerms() {
  for (int k = 0; k < observable_count; ++k) {
    const double variance = point.variances[static_cast<size_t>(k)];
    if (!(variance > 0.0)) continue;
    const information_factor& g = point.gradients[static_cast<size_t>(k)];
    outer[static_cast<size_t>(k)] = g * g.transpose();
    variance_outer[static_cast<size_t>(k)] = variance * outer[static_cast<size_t>(k)];
    variance_sum[static_cast<size_t>(k)] = variance;
  }
  information = point.matrix();
}

PlanTerms& PlanTerms::operator+=(const PlanTerms& other) {
  for (size_t k = 0; k < observable_count; ++k) {
    outer[k] += other.outer[k];
    variance_outer[k] += other.variance_outer[k];
    variance_sum[k] += other.variance_sum[k];
  }
  information += other.information;
  return *this;
}

PlanTerms& PlanTerms::operator-=(const PlanTerms& other) {
  for (size_t k = 0; k < observable_count; ++k) {
    outer[k] -= other.outer[k];
    variance_outer[k] -= other.variance_outer[k];
    variance_sum[k] -= other.variance_sum[k];
  }
  information -= other.information;
  return *this;
}

PlanTerms plan_terms(const std::vector<PointInformation>& points) {
  PlanTerms terms;
  for (const PointInformation& p : points) terms += PlanTerms(p);
  return terms;
}

CovariancePrediction predict_covariance(const PlanTerms& terms, PredictionKind kind) {
  CovariancePrediction prediction;
  prediction.log_det_inverse = -infinity;
  if (kind == PredictionKind::information) {
    const auto llt = factorised(terms.information);
    if (!llt) return prediction;
    prediction.covariance = llt->solve(information_matrix::Identity());
    prediction.log_det_inverse = log_det_of(*llt);
    prediction.regular = prediction.covariance.allFinite();
    if (!prediction.regular) prediction.log_det_inverse = -infinity;
    return prediction;
  }
  // 1. The functional's weights at their expected values: 1 / v_k with
  // v_k = (sum of var_ik) / 11; an observable without usable points has none.
  information_matrix a = information_matrix::Zero(), b = information_matrix::Zero();
  for (size_t k = 0; k < observable_count; ++k) {
    if (!(terms.variance_sum[k] > 0.0)) continue;
    const double weight = 1.0 / (variance_factor * terms.variance_sum[k]);
    a += weight * terms.outer[k];
    b += (weight * weight) * terms.variance_outer[k];
  }
  // 2. A^-1 B A^-1, whose inverse has log det 2 log det A - log det B.
  const auto a_llt = factorised(a);
  if (!a_llt) return prediction;
  const auto b_llt = factorised(b);
  if (!b_llt) return prediction;
  const information_matrix a_inverse = a_llt->solve(information_matrix::Identity());
  prediction.covariance = a_inverse * b * a_inverse;
  prediction.log_det_inverse = 2.0 * log_det_of(*a_llt) - log_det_of(*b_llt);
  prediction.regular = prediction.covariance.allFinite() && std::isfinite(prediction.log_det_inverse);
  if (!prediction.regular) prediction.log_det_inverse = -infinity;
  return prediction;
}

parameter_set relative_standard_errors(const CovariancePrediction& prediction) {
  parameter_set errors;
  errors.fill(infinity);
  if (!prediction.regular) return errors;
  for (int j = 0; j < parameter_count; ++j) errors[static_cast<size_t>(j)] = std::sqrt(prediction.covariance(j, j));
  return errors;
}

}  // namespace estimator
