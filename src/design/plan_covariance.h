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
std::optional<Eigen::LLT<information_matrix>> regular_cholesky(const information_matrix& m);

// The other kind: the one a design summary shows beside the chosen one.
PredictionKind other_prediction_kind(PredictionKind kind);

// The sums over a plan's points that both covariances are made of; they add
// up point by point, the covariances themselves do not. One entry per
// observable; a default (empty) sum takes its size from the first sum
// added to it.
struct PlanTerms {
  std::vector<information_matrix> outer;           // sum of g g^T
  std::vector<information_matrix> variance_outer;  // sum of var g g^T
  std::vector<double> variance_sum;
  information_matrix information;  // sum of g g^T / var

  PlanTerms();
  explicit PlanTerms(const PointInformation& point);
  PlanTerms& operator+=(const PlanTerms& other);
  PlanTerms& operator-=(const PlanTerms& other);
  // Zero sums of `observables` entries.
  void resize(size_t observables);
};

PlanTerms plan_terms(const std::vector<PointInformation>& points);

struct CovariancePrediction {
  bool regular = false;
  information_matrix covariance = information_matrix::Zero();  // relative; meaningful when regular
  double log_det_inverse = 0.0;  // log det covariance^-1; -infinity when not regular
};

CovariancePrediction predict_covariance(const PlanTerms& terms, PredictionKind kind);

// The same from the sums of `base` and `added` without forming them all
// (the search's swaps); with `with_covariance` false only regular and
// log_det_inverse are filled, which is all the criterion d needs.
CovariancePrediction predict_covariance_of_sum(const PlanTerms& base, const PlanTerms& added, PredictionKind kind,
                                               bool with_covariance);

// sqrt of the covariance's diagonal; +infinity for all when not regular.
parameter_set relative_standard_errors(const CovariancePrediction& prediction);

}  // namespace estimator
