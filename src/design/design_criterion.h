#pragma once

#include <optional>
#include <string>
#include <vector>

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
  int parameter = 0;  // se only: 0..3 as in parameter_names (or a model's names)
  std::string parameter_name;  // se only: NAME; empty: parameter_names[parameter]

  std::string name() const;  // "d", "a", "e" or "se:NAME"
};

// "d", "a", "e" or "se:NAME" with NAME one of parameter_names; empty when not.
std::optional<DesignCriterion> parse_design_criterion(const std::string& text);
// The same with NAME one of `names` (a model's parameters).
std::optional<DesignCriterion> parse_design_criterion(const std::string& text, const std::vector<std::string>& names);

// The loss to minimise; +infinity when M is singular.
template <int Size>
double criterion_loss(const DesignCriterion& criterion, const information_matrix_of<Size>& information);
inline double criterion_loss(const DesignCriterion& criterion, const information_matrix& information) {
  return criterion_loss<parameter_count>(criterion, information);
}

// The same losses from a predicted covariance C of the relative estimate:
// d: -log det C^-1; a: trace C; e: -(smallest eigenvalue of C^-1); se:
// sqrt(C_jj). +infinity when the prediction is not regular.
template <int Size>
double covariance_loss(const DesignCriterion& criterion, const CovariancePredictionOf<Size>& prediction);

// The criterion as a user reads it: log det M, trace M^-1, the smallest
// eigenvalue, or the relative standard error (loss with the sign undone).
double criterion_value(const DesignCriterion& criterion, double loss);

// The noise level (per cent) at which a design's information is computed.
// The information at level L is this one's times (reference_level / L)^2,
// so the choice of times does not depend on the level, and the figures of
// any level are scaled from these without the information overflowing.
inline constexpr double reference_level = 1.0;

// criterion_value at `level` of a loss computed at reference_level for a
// model of `parameters` parameters; the worst value (+-infinity) stays so.
double criterion_value_at_level(const DesignCriterion& criterion, double reference_loss, double level,
                                int parameters = parameter_count);

// log det M at `level` from log det M at reference_level, M of
// `parameters` parameters.
double log_det_at_level(double reference_log_det, double level, int parameters = parameter_count);

// The relative standard errors at `level` from those at reference_level.
std::vector<double> relative_errors_at_level(std::vector<double> reference_errors, double level);

// log det M; -infinity when singular.
template <int Size>
double log_det_information(const information_matrix_of<Size>& information);
inline double log_det_information(const information_matrix& information) {
  return log_det_information<parameter_count>(information);
}

// True when M is symmetric positive definite to working precision.
template <int Size>
bool information_regular(const information_matrix_of<Size>& information) {
  return regular_cholesky<Size>(information).has_value();
}
inline bool information_regular(const information_matrix& information) {
  return information_regular<parameter_count>(information);
}

}  // namespace estimator
