/*
 * Predicts how precisely a plan's points determine the log-parameters, as a covariance and the log
 * determinant of its inverse. Each point becomes a PlanTermsOf, these add up over the plan, and
 * the predict functions turn the sums into a covariance along the path that PredictionKind picks:
 * one Cholesky factorisation for the inverse information, two for the sandwich. A plan that fails
 * regular_cholesky raises no error: it comes back with regular false and a log determinant of
 * -infinity.
 */
#include "design/plan_covariance.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "common/numeric_constants.h"
#include "estimation/ols_iterations.h"

namespace estimator {

namespace {

// With M = L L^T, det M is the squared product of L's diagonal, so its log is twice the sum of the
// diagonal's logs; adding logs keeps the product from overflowing. For M = diag(4, 9) the diagonal
// is 2, 3 and the result 2 (log 2 + log 3) = log 36.
template <int Size>
double log_det_of(const Eigen::LLT<information_matrix_of<Size>>& llt) {
  double sum = 0.0;
  for (Eigen::Index j = 0; j < llt.matrixLLT().rows(); ++j) sum += std::log(llt.matrixLLT()(j, j));
  return 2.0 * sum;
}

}  // namespace

// A Cholesky pivot below this share of the largest diagonal entry counts as
// zero: the plan then leaves a direction undetermined to working precision.
static constexpr double relative_pivot_floor = 1e-13;

template <int Size>
std::optional<Eigen::LLT<information_matrix_of<Size>>> regular_cholesky(const information_matrix_of<Size>& m) {
  // Emptiness is tested first because an empty matrix has no largest entry to take below.
  if (m.size() == 0 || !m.allFinite()) return std::nullopt;
  const double largest = m.diagonal().maxCoeff();
  if (!(largest > 0.0)) return std::nullopt;
  Eigen::LLT<information_matrix_of<Size>> llt(m);
  if (llt.info() != Eigen::Success) return std::nullopt;
  // Rounding can leave a singular matrix with tiny positive pivots, which Eigen accepts. A pivot
  // here is an entry of L, so its square is what compares with M's entries: M = diag(1, 1e-14) has
  // the pivot 1e-7, whose square 1e-14 is under 1e-13, and is refused. The floor being relative,
  // scaling all of M changes nothing.
  for (Eigen::Index j = 0; j < m.rows(); ++j) {
    const double pivot = llt.matrixLLT()(j, j);
    if (!(pivot * pivot > relative_pivot_floor * largest)) return std::nullopt;
  }
  return llt;
}

// Whatever is not the weighted estimator falls to the sandwich, so a new Estimator value does too
// unless it is named here.
PredictionKind prediction_kind(Estimator estimator) {
  return estimator == Estimator::weighted ? PredictionKind::information : PredictionKind::sandwich;
}

const char* prediction_kind_name(PredictionKind kind) {
  return kind == PredictionKind::information ? "inverse information" : "sandwich";
}

PredictionKind other_prediction_kind(PredictionKind kind) {
  return kind == PredictionKind::information ? PredictionKind::sandwich : PredictionKind::information;
}

// An empty `outer` marks a sum that nothing was added to yet. `parameters` is declared before
// `information` and so already has its default when the zero matrix is made.
template <int Size>
PlanTermsOf<Size>::PlanTermsOf() : information(matrix::Zero(parameters, parameters)) {}

template <int Size>
void PlanTermsOf<Size>::resize(size_t observables, int parameter_count) {
  parameters = parameter_count;
  outer.assign(observables, matrix::Zero(parameters, parameters));
  variance_outer.assign(observables, matrix::Zero(parameters, parameters));
  variance_sum.assign(observables, 0.0);
  // Replaced only when the size differs, as on a dynamic sum's first use; a matrix that fits keeps
  // its content. The callers here resize only sums that have no entries yet.
  if (information.rows() != parameters) information = matrix::Zero(parameters, parameters);
}

template <int Size>
PlanTermsOf<Size>::PlanTermsOf(const PointInformationOf<Size>& point) : PlanTermsOf() {
  resize(point.variances.size(), point.parameters);
  variance_scale = point.variance_scale;
  for (size_t k = 0; k < point.variances.size(); ++k) {
    const double variance = point.variances[k];
    // An observable that point() found unusable has variance 0. Its entries stay zero instead of
    // being dropped, so k means the same observable in each sum.
    if (!(variance > 0.0)) continue;
    const information_factor_of<Size>& g = point.gradients[k];
    outer[k] = g * g.transpose();
    variance_outer[k] = variance * outer[k];
    variance_sum[k] = variance;
  }
  information = point.matrix();
}

template <int Size>
PlanTermsOf<Size>& PlanTermsOf<Size>::operator+=(const PlanTermsOf& other) {
  // The first addition fixes the size and the variance scale; later ones leave both alone.
  if (outer.empty()) {
    resize(other.outer.size(), other.parameters);
    variance_scale = other.variance_scale;
  }
  // The loop runs over this sum's entries, so `other` needs at least as many observables, and the
  // same parameter count.
  for (size_t k = 0; k < outer.size(); ++k) {
    outer[k] += other.outer[k];
    variance_outer[k] += other.variance_outer[k];
    variance_sum[k] += other.variance_sum[k];
  }
  information += other.information;
  return *this;
}

// Takes points out of a sum without going over those that remain; the result matches their own sum
// up to rounding.
template <int Size>
PlanTermsOf<Size>& PlanTermsOf<Size>::operator-=(const PlanTermsOf& other) {
  if (outer.empty()) resize(other.outer.size(), other.parameters);
  for (size_t k = 0; k < outer.size(); ++k) {
    outer[k] -= other.outer[k];
    variance_outer[k] -= other.variance_outer[k];
    variance_sum[k] -= other.variance_sum[k];
  }
  information -= other.information;
  return *this;
}

// No points give the empty sum, which predict_covariance reports as not regular.
template <int Size>
PlanTermsOf<Size> plan_terms(const std::vector<PointInformationOf<Size>>& points) {
  PlanTermsOf<Size> terms;
  for (const PointInformationOf<Size>& p : points) terms += PlanTermsOf<Size>(p);
  return terms;
}

namespace {

template <int Size>
CovariancePredictionOf<Size> inverse_information(const information_matrix_of<Size>& m, bool with_covariance) {
  using matrix = information_matrix_of<Size>;
  CovariancePredictionOf<Size> prediction;
  // Set before the first return, so that a singular plan compares below each regular one by its
  // log determinant.
  prediction.log_det_inverse = -infinity;
  const auto llt = regular_cholesky<Size>(m);
  if (!llt) return prediction;
  // The covariance is M^-1, so the log determinant of its inverse is that of M and needs no
  // inversion.
  prediction.log_det_inverse = log_det_of<Size>(*llt);
  prediction.regular = std::isfinite(prediction.log_det_inverse);
  if (with_covariance && prediction.regular) {
    prediction.covariance = llt->solve(matrix::Identity(m.rows(), m.cols()));
    // The inverse can overflow although the log determinant is finite; the plan then counts as not
    // regular and its log determinant is reset below, so that the two fields agree.
    prediction.regular = prediction.covariance.allFinite();
  }
  if (!prediction.regular) prediction.log_det_inverse = -infinity;
  return prediction;
}

// A^-1 B A^-1, whose inverse has log det 2 log det A - log det B.
template <int Size>
CovariancePredictionOf<Size> sandwich(const information_matrix_of<Size>& a, const information_matrix_of<Size>& b,
                                      bool with_covariance) {
  using matrix = information_matrix_of<Size>;
  CovariancePredictionOf<Size> prediction;
  prediction.log_det_inverse = -infinity;
  const auto a_llt = regular_cholesky<Size>(a);
  if (!a_llt) return prediction;
  // B has to be positive definite as well, because its log determinant enters the result.
  const auto b_llt = regular_cholesky<Size>(b);
  if (!b_llt) return prediction;
  // In one dimension, A = 2 and B = 3 give the covariance 3 / 4, and here 2 log 2 - log 3 = log(4
  // / 3), the log of its inverse.
  prediction.log_det_inverse = 2.0 * log_det_of<Size>(*a_llt) - log_det_of<Size>(*b_llt);
  prediction.regular = std::isfinite(prediction.log_det_inverse);
  if (with_covariance && prediction.regular) {
    const matrix a_inverse = a_llt->solve(matrix::Identity(a.rows(), a.cols()));
    prediction.covariance = a_inverse * b * a_inverse;
    prediction.regular = prediction.covariance.allFinite();
  }
  if (!prediction.regular) prediction.log_det_inverse = -infinity;
  return prediction;
}

// The functional's weights at their expected values: 1 / v_k with v_k =
// (sum of var_ik) / the divisor (11 unless a model file sets it); an
// observable without usable points has none.
double functional_weight(double variance_sum, double variance_scale) {
  // With a variance sum of 22 and the scale 1 / 11, v_k is 2 and the weight 0.5. The comparison
  // also turns a NaN sum into weight 0.
  return variance_sum > 0.0 ? 1.0 / (variance_scale * variance_sum) : 0.0;
}

}  // namespace

template <int Size>
CovariancePredictionOf<Size> predict_covariance(const PlanTermsOf<Size>& terms, PredictionKind kind) {
  using matrix = information_matrix_of<Size>;
  if (kind == PredictionKind::information) return inverse_information<Size>(terms.information, true);
  const int n = terms.parameters;
  matrix a = matrix::Zero(n, n), b = matrix::Zero(n, n);
  for (size_t k = 0; k < terms.outer.size(); ++k) {
    // A factor common to all weights cancels in A^-1 B A^-1, so only the ratios between the
    // observables' weights shape the covariance.
    const double weight = functional_weight(terms.variance_sum[k], terms.variance_scale);
    if (weight == 0.0) continue;
    a += weight * terms.outer[k];
    b += (weight * weight) * terms.variance_outer[k];
  }
  return sandwich<Size>(a, b, true);
}

template <int Size>
CovariancePredictionOf<Size> inverse_information_covariance(const information_matrix_of<Size>& m) {
  return inverse_information<Size>(m, true);
}

template <int Size>
CovariancePredictionOf<Size> predict_covariance_of_sum(const PlanTermsOf<Size>& base, const PlanTermsOf<Size>& added,
                                                       PredictionKind kind, bool with_covariance) {
  using matrix = information_matrix_of<Size>;
  if (kind == PredictionKind::information) {
    // (A dynamic sum that nothing was added to has no size yet.)
    return inverse_information<Size>(
        base.information.size() == 0 ? added.information : matrix(base.information + added.information),
        with_covariance);
  }
  // A sum without an observable's entries (an empty one) holds zeros there.
  const int n = std::max(base.parameters, added.parameters);
  // (A fixed size's zero is made once; a dynamic one only when needed.)
  matrix dynamic_zero;
  // Returns a reference so that the conditionals below choose between existing matrices without
  // copying one. The dynamic zero is built at n by n on first use, its size 0 meaning not yet
  // made.
  const auto zero = [&]() -> const matrix& {
    if constexpr (Size == dynamic_size) {
      if (dynamic_zero.size() == 0) dynamic_zero = matrix::Zero(n, n);
      return dynamic_zero;
    } else {
      static const matrix fixed_zero = matrix::Zero();
      return fixed_zero;
    }
  };
  matrix a = matrix::Zero(n, n), b = matrix::Zero(n, n);
  for (size_t k = 0; k < std::max(base.outer.size(), added.outer.size()); ++k) {
    const bool in_base = k < base.outer.size(), in_added = k < added.outer.size();
    // The weight comes from the joint variance sum, which is why two finished covariances cannot
    // be combined: sums of 11 and 11 at scale 1 / 11 give v_k = 2 and weight 0.5, where each alone
    // would have weight 1. The scale is read from `added`, since `base` may still be an empty sum
    // with the default one.
    const double weight = functional_weight((in_base ? base.variance_sum[k] : 0.0) +
                                                (in_added ? added.variance_sum[k] : 0.0),
                                            added.variance_scale);
    if (weight == 0.0) continue;
    a.noalias() += weight * ((in_base ? base.outer[k] : zero()) + (in_added ? added.outer[k] : zero()));
    b.noalias() += (weight * weight) *
                   ((in_base ? base.variance_outer[k] : zero()) + (in_added ? added.variance_outer[k] : zero()));
  }
  return sandwich<Size>(a, b, with_covariance);
}

// Needs a prediction made with its covariance; one made without is regular too, but still holds
// the default matrix. A diagonal entry of 0.04 gives 0.2, a relative error of about 20 percent.
template <int Size>
std::vector<double> relative_standard_errors(const CovariancePredictionOf<Size>& prediction, int parameters) {
  std::vector<double> errors(static_cast<size_t>(parameters), infinity);
  if (!prediction.regular) return errors;
  for (int j = 0; j < parameters; ++j) errors[static_cast<size_t>(j)] = std::sqrt(prediction.covariance(j, j));
  return errors;
}

// The templates are defined in this source, so other sources can link only against the sizes
// instantiated here; a further size needs its own line below.
#define ESTIMATOR_PLAN_COVARIANCE_OF_SIZE(SIZE)                                                                       \
  template std::optional<Eigen::LLT<information_matrix_of<SIZE>>> regular_cholesky<SIZE>(                            \
      const information_matrix_of<SIZE>&);                                                                            \
  template struct PlanTermsOf<SIZE>;                                                                                  \
  template PlanTermsOf<SIZE> plan_terms<SIZE>(const std::vector<PointInformationOf<SIZE>>&);                         \
  template CovariancePredictionOf<SIZE> predict_covariance<SIZE>(const PlanTermsOf<SIZE>&, PredictionKind);          \
  template CovariancePredictionOf<SIZE> inverse_information_covariance<SIZE>(const information_matrix_of<SIZE>&);    \
  template CovariancePredictionOf<SIZE> predict_covariance_of_sum<SIZE>(const PlanTermsOf<SIZE>&,                    \
                                                                        const PlanTermsOf<SIZE>&, PredictionKind, bool); \
  template std::vector<double> relative_standard_errors<SIZE>(const CovariancePredictionOf<SIZE>&, int);

ESTIMATOR_PLAN_COVARIANCE_OF_SIZE(parameter_count)
ESTIMATOR_PLAN_COVARIANCE_OF_SIZE(dynamic_size)

}  // namespace estimator
