#include "design/plan_covariance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "common/numeric_constants.h"
#include "estimation/ols_iterations.h"

namespace estimator {

namespace {


double log_det_of(const Eigen::LLT<information_matrix>& llt) {
  double sum = 0.0;
  for (int j = 0; j < parameter_count; ++j) sum += std::log(llt.matrixLLT()(j, j));
  return 2.0 * sum;
}

}  // namespace

// A Cholesky pivot below this share of the largest diagonal entry counts as
// zero: the plan then leaves a direction undetermined to working precision.
static constexpr double relative_pivot_floor = 1e-13;

std::optional<Eigen::LLT<information_matrix>> regular_cholesky(const information_matrix& m) {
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

PredictionKind prediction_kind(Estimator estimator) {
  return estimator == Estimator::weighted ? PredictionKind::information : PredictionKind::sandwich;
}

const char* prediction_kind_name(PredictionKind kind) {
  return kind == PredictionKind::information ? "inverse information" : "sandwich";
}

PredictionKind other_prediction_kind(PredictionKind kind) {
  return kind == PredictionKind::information ? PredictionKind::sandwich : PredictionKind::information;
}

PlanTerms::PlanTerms() : information(information_matrix::Zero()) {}

void PlanTerms::resize(size_t observables) {
  outer.assign(observables, information_matrix::Zero());
  variance_outer.assign(observables, information_matrix::Zero());
  variance_sum.assign(observables, 0.0);
}

PlanTerms::PlanTerms(const PointInformation& point) : PlanTerms() {
  resize(point.variances.size());
  for (size_t k = 0; k < point.variances.size(); ++k) {
    const double variance = point.variances[k];
    if (!(variance > 0.0)) continue;
    const information_factor& g = point.gradients[k];
    outer[k] = g * g.transpose();
    variance_outer[k] = variance * outer[k];
    variance_sum[k] = variance;
  }
  information = point.matrix();
}

PlanTerms& PlanTerms::operator+=(const PlanTerms& other) {
  if (outer.empty()) resize(other.outer.size());
  for (size_t k = 0; k < outer.size(); ++k) {
    outer[k] += other.outer[k];
    variance_outer[k] += other.variance_outer[k];
    variance_sum[k] += other.variance_sum[k];
  }
  information += other.information;
  return *this;
}

PlanTerms& PlanTerms::operator-=(const PlanTerms& other) {
  if (outer.empty()) resize(other.outer.size());
  for (size_t k = 0; k < outer.size(); ++k) {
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

namespace {

CovariancePrediction inverse_information(const information_matrix& m, bool with_covariance) {
  CovariancePrediction prediction;
  prediction.log_det_inverse = -infinity;
  const auto llt = regular_cholesky(m);
  if (!llt) return prediction;
  prediction.log_det_inverse = log_det_of(*llt);
  prediction.regular = std::isfinite(prediction.log_det_inverse);
  if (with_covariance && prediction.regular) {
    prediction.covariance = llt->solve(information_matrix::Identity());
    prediction.regular = prediction.covariance.allFinite();
  }
  if (!prediction.regular) prediction.log_det_inverse = -infinity;
  return prediction;
}

// A^-1 B A^-1, whose inverse has log det 2 log det A - log det B.
CovariancePrediction sandwich(const information_matrix& a, const information_matrix& b, bool with_covariance) {
  CovariancePrediction prediction;
  prediction.log_det_inverse = -infinity;
  const auto a_llt = regular_cholesky(a);
  if (!a_llt) return prediction;
  const auto b_llt = regular_cholesky(b);
  if (!b_llt) return prediction;
  prediction.log_det_inverse = 2.0 * log_det_of(*a_llt) - log_det_of(*b_llt);
  prediction.regular = std::isfinite(prediction.log_det_inverse);
  if (with_covariance && prediction.regular) {
    const information_matrix a_inverse = a_llt->solve(information_matrix::Identity());
    prediction.covariance = a_inverse * b * a_inverse;
    prediction.regular = prediction.covariance.allFinite();
  }
  if (!prediction.regular) prediction.log_det_inverse = -infinity;
  return prediction;
}

// The functional's weights at their expected values: 1 / v_k with v_k =
// (sum of var_ik) / 11; an observable without usable points has none.
double functional_weight(double variance_sum) {
  return variance_sum > 0.0 ? 1.0 / (variance_factor * variance_sum) : 0.0;
}

}  // namespace

CovariancePrediction predict_covariance(const PlanTerms& terms, PredictionKind kind) {
  if (kind == PredictionKind::information) return inverse_information(terms.information, true);
  information_matrix a = information_matrix::Zero(), b = information_matrix::Zero();
  for (size_t k = 0; k < terms.outer.size(); ++k) {
    const double weight = functional_weight(terms.variance_sum[k]);
    if (weight == 0.0) continue;
    a += weight * terms.outer[k];
    b += (weight * weight) * terms.variance_outer[k];
  }
  return sandwich(a, b, true);
}

CovariancePrediction predict_covariance_of_sum(const PlanTerms& base, const PlanTerms& added, PredictionKind kind,
                                               bool with_covariance) {
  if (kind == PredictionKind::information) {
    return inverse_information(base.information + added.information, with_covariance);
  }
  // A sum without an observable's entries (an empty one) holds zeros there.
  static const information_matrix zero = information_matrix::Zero();
  information_matrix a = information_matrix::Zero(), b = information_matrix::Zero();
  for (size_t k = 0; k < std::max(base.outer.size(), added.outer.size()); ++k) {
    const bool in_base = k < base.outer.size(), in_added = k < added.outer.size();
    const double weight = functional_weight((in_base ? base.variance_sum[k] : 0.0) +
                                            (in_added ? added.variance_sum[k] : 0.0));
    if (weight == 0.0) continue;
    a.noalias() += weight * ((in_base ? base.outer[k] : zero) + (in_added ? added.outer[k] : zero));
    b.noalias() += (weight * weight) *
                   ((in_base ? base.variance_outer[k] : zero) + (in_added ? added.variance_outer[k] : zero));
  }
  return sandwich(a, b, with_covariance);
}

parameter_set relative_standard_errors(const CovariancePrediction& prediction) {
  parameter_set errors;
  errors.fill(infinity);
  if (!prediction.regular) return errors;
  for (int j = 0; j < parameter_count; ++j) errors[static_cast<size_t>(j)] = std::sqrt(prediction.covariance(j, j));
  return errors;
}

}  // namespace estimator
