#pragma once

#include <array>
#include <optional>
#include <vector>

#include "design/point_information.h"
#include "experiment/estimator_choice.h"

namespace estimator {

// The linearised covariance of an estimator's relative (log-parameter)
// estimate on a plan, at the exact parameters. The functional's estimators
// weigh observable k by one weight 1 / v_k for all times, v_k at its
// expected value (sum over the plan of var_ik) / 11; they are consistent,
// but their covariance is the sandwich A^-1 B A^-1 with A = sum w_k g g^T
// and B = sum w_k^2 var_ik g g^T. The weighted estimator weighs each point
// by its own variance: its covariance is the inverse information, sum of
// g g^T / var_ik. A plan whose matrices are singular (not positive definite
// under a Cholesky factorisation with a relative pivot floor) or not finite
// has no covariance. Pure and thread-safe.

enum class PredictionKind {
  sandwich,     // genetic, refined, multistart
  information,  // weighted
};

PredictionKind prediction_kind(Estimator estimator);
// "sandwich" or "inverse information".
const char* prediction_kind_name(PredictionKind kind);
// The Cholesky factor of M, or nothing when M is not positive definite to
// working precision: not finite, or a pivot whose square is at most 1e-13 of
// M's largest diagonal entry. Every regularity judgement of a design uses it.
template <int Size>
std::optional<Eigen::LLT<information_matrix_of<Size>>> regular_cholesky(const information_matrix_of<Size>& m);

// The other kind: the one a design summary shows beside the chosen one.
PredictionKind other_prediction_kind(PredictionKind kind);

// The sums over a plan's points that both covariances are made of; they add
// up point by point, the covariances themselves do not. One entry per
// observable; a default (empty) sum takes its size from the first sum
// added to it (and so does the parameter count of a dynamic size).
template <int Size>
struct PlanTermsOf {
  using matrix = information_matrix_of<Size>;
  int parameters = default_parameters<Size>;
  double variance_scale = variance_factor;  // as the points'
  std::vector<matrix> outer;           // sum of g g^T
  std::vector<matrix> variance_outer;  // sum of var g g^T
  std::vector<double> variance_sum;
  matrix information;  // sum of g g^T / var

  PlanTermsOf();
  explicit PlanTermsOf(const PointInformationOf<Size>& point);
  PlanTermsOf& operator+=(const PlanTermsOf& other);
  PlanTermsOf& operator-=(const PlanTermsOf& other);
  // Zero sums of `observables` entries over `parameter_count` parameters.
  void resize(size_t observables, int parameter_count);
};
using PlanTerms = PlanTermsOf<parameter_count>;

template <int Size>
PlanTermsOf<Size> plan_terms(const std::vector<PointInformationOf<Size>>& points);
inline PlanTerms plan_terms(const std::vector<PointInformation>& points) { return plan_terms<parameter_count>(points); }

template <int Size>
struct CovariancePredictionOf {
  bool regular = false;
  information_matrix_of<Size> covariance =
      information_matrix_of<Size>::Zero(default_parameters<Size>, default_parameters<Size>);  // relative; meaningful when regular
  double log_det_inverse = 0.0;  // log det covariance^-1; -infinity when not regular
};
using CovariancePrediction = CovariancePredictionOf<parameter_count>;

template <int Size>
CovariancePredictionOf<Size> predict_covariance(const PlanTermsOf<Size>& terms, PredictionKind kind);

// The inverse information M^-1 from the matrix itself; not regular when M
// is not positive definite (regular_cholesky).
template <int Size>
CovariancePredictionOf<Size> inverse_information_covariance(const information_matrix_of<Size>& m);

// The same from the sums of `base` and `added` without forming them all
// (the search's swaps); with `with_covariance` false only regular and
// log_det_inverse are filled, which is all the criterion d needs.
template <int Size>
CovariancePredictionOf<Size> predict_covariance_of_sum(const PlanTermsOf<Size>& base, const PlanTermsOf<Size>& added,
                                                       PredictionKind kind, bool with_covariance);

// sqrt of the covariance's diagonal, one per parameter of `parameters`;
// +infinity for all when not regular.
template <int Size>
std::vector<double> relative_standard_errors(const CovariancePredictionOf<Size>& prediction, int parameters);
// The built-in count's.
inline std::vector<double> relative_standard_errors(const CovariancePrediction& prediction) {
  return relative_standard_errors(prediction, parameter_count);
}

}  // namespace estimator
