#pragma once

#include <optional>
#include <string>

#include "design/plan_covariance.h"
#include "design/point_information.h"

namespace estimator {

// What a design optimises, scored from a plan's information M as a loss to
// minimise: d: -log det M; a: trace M^-1; e: -(smallest eigenvalue of M);
// se:NAME: that parameter's relative standard error sqrt((M^-1)_jj). A plan
// whose M is singular (not positive definite under a Cholesky factorisation
// with a relative pivot floor) or not finite scores +infinity, never NaN.
// Pure and thread-safe.

struct DesignCriterion {
  enum class Kind { d, a, e, se } kind = Kind::d;
  int parameter = 0;  // se only: 0..3 as in parameter_names

  std::string name() const;  // "d", "a", "e" or "se:NAME"
};

// "d", "a", "e" or "se:NAME" with NAME one of parameter_names; empty when not.
std::optional<DesignCriterion> parse_design_criterion(const std::string& text);

// The loss to minimise; +infinity when M is singular.
double criterion_loss(const DesignCriterion& criterion, const information_matrix& information);

// The same losses from a predicted covariance C of the relative estimate:
// d: -log det C^-1; a: trace C; e: -(smallest eigenvalue of C^-1); se:
// sqrt(C_jj). +infinity when the prediction is not regular.
double covariance_loss(const DesignCriterion& criterion, const CovariancePrediction& prediction);

// The criterion as a user reads it: log det M, trace M^-1, the smallest
// eigenvalue, or the relative standard error (loss with the sign undone).
double criterion_value(const DesignCriterion& criterion, double loss);

// log det M; -infinity when singular.
double log_det_information(const information_matrix& information);

// sqrt((M^-1)_jj) per parameter; +infinity for all when singular.
parameter_set predicted_relative_errors(const information_matrix& information);

// True when M is symmetric positive definite to working precision.
bool information_regular(const information_matrix& information);

}  // namespace estimator
