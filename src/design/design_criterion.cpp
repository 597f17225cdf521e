/*
 * Scores a measurement design by a loss in which smaller is better, computed either from an
 * information matrix or from a predicted covariance. Log det and the smallest eigenvalue are
 * better when larger, so their losses are negated, and criterion_value restores the sign for
 * display. A matrix that regular_cholesky rejects, or a prediction not marked regular, gets an
 * infinite loss and so loses to every finite one. Losses are taken at reference_level; the
 * functions ending in at_level rescale them to another noise level without a new matrix.
 */
#include "design/design_criterion.h"

#include <cmath>

#include "common/number_text.h"
#include "common/numeric_constants.h"

namespace estimator {

std::string DesignCriterion::name() const {
  switch (kind) {
    case Kind::d: return "d";
    case Kind::a: return "a";
    case Kind::e: return "e";
    // An empty parameter_name means one of the built-in parameters, so the index must then lie
    // within parameter_names.
    case Kind::se: return "se:" + (parameter_name.empty() ? std::string(parameter_names[parameter]) : parameter_name);
  }
  return "";
}

std::optional<DesignCriterion> parse_design_criterion(const std::string& text) {
  const std::optional<DesignCriterion> parsed =
      parse_design_criterion(text, std::vector<std::string>(std::begin(parameter_names), std::end(parameter_names)));
  if (!parsed) return parsed;
  // Drops the name, so that name() looks it up by index: se:k_1 is kept as index 2 with an empty
  // name and still prints as se:k_1.
  return DesignCriterion{parsed->kind, parsed->parameter, ""};
}

std::optional<DesignCriterion> parse_design_criterion(const std::string& text, const std::vector<std::string>& names) {
  if (text == "d") return DesignCriterion{DesignCriterion::Kind::d, 0, ""};
  if (text == "a") return DesignCriterion{DesignCriterion::Kind::a, 0, ""};
  if (text == "e") return DesignCriterion{DesignCriterion::Kind::e, 0, ""};
  // rfind from position 0 tests only the start of the text. A name that is not in the list falls
  // through to nullopt, and of two equal names the first is taken.
  if (text.rfind("se:", 0) == 0) {
    for (size_t j = 0; j < names.size(); ++j) {
      if (text.substr(3) == names[j]) return DesignCriterion{DesignCriterion::Kind::se, static_cast<int>(j), names[j]};
    }
  }
  return std::nullopt;
}

template <int Size>
double log_det_information(const information_matrix_of<Size>& m) {
  const auto llt = regular_cholesky<Size>(m);
  if (!llt) return -infinity;
  double sum = 0.0;
  // With m = L L^T the determinant is the squared product of L's diagonal. For diag(4, 9) the
  // diagonal is 2 and 3, giving 2 (ln 2 + ln 3) = ln 36. Summing logs avoids overflow or underflow
  // of the product.
  for (Eigen::Index j = 0; j < m.rows(); ++j) sum += std::log(llt->matrixLLT()(j, j));
  return 2.0 * sum;
}

template <int Size>
double criterion_loss(const DesignCriterion& c, const information_matrix_of<Size>& m) {
  using matrix = information_matrix_of<Size>;
  // Checked before the criterion is looked at, so a singular matrix is infinite for e as well,
  // although its eigenvalues could be computed.
  const auto llt = regular_cholesky<Size>(m);
  if (!llt) return infinity;
  switch (c.kind) {
    case DesignCriterion::Kind::d: {
      double sum = 0.0;
      for (Eigen::Index j = 0; j < m.rows(); ++j) sum += std::log(llt->matrixLLT()(j, j));
      return -2.0 * sum;
    }
    // Solving against the identity gives the inverse, whose trace is the sum of the variances.
    case DesignCriterion::Kind::a: return llt->solve(matrix::Identity(m.rows(), m.cols())).trace();
    case DesignCriterion::Kind::e: {
      const Eigen::SelfAdjointEigenSolver<matrix> solver(m, Eigen::EigenvaluesOnly);
      // Eigen returns the eigenvalues in increasing order, so the first is the smallest.
      return -solver.eigenvalues()(0);
    }
    case DesignCriterion::Kind::se:
      return std::sqrt(llt->solve(matrix::Identity(m.rows(), m.cols()))(c.parameter, c.parameter));
  }
  return infinity;
}

template <int Size>
double covariance_loss(const DesignCriterion& c, const CovariancePredictionOf<Size>& prediction) {
  if (!prediction.regular) return infinity;
  switch (c.kind) {
    case DesignCriterion::Kind::d: return -prediction.log_det_inverse;
    case DesignCriterion::Kind::a: return prediction.covariance.trace();
    case DesignCriterion::Kind::e: {
      // The smallest eigenvalue of C^-1 is the inverse of C's largest.
      const Eigen::SelfAdjointEigenSolver<information_matrix_of<Size>> solver(prediction.covariance,
                                                                              Eigen::EigenvaluesOnly);
      // The last of the increasing eigenvalues. A largest value of 4 gives the loss -0.25; zero, a
      // negative value or NaN fails the test below and gives infinity.
      const double largest = solver.eigenvalues()(prediction.covariance.rows() - 1);
      return largest > 0.0 ? -1.0 / largest : infinity;
    }
    case DesignCriterion::Kind::se: return std::sqrt(prediction.covariance(c.parameter, c.parameter));
  }
  return infinity;
}

double criterion_value(const DesignCriterion& c, double loss) {
  const bool negated = c.kind == DesignCriterion::Kind::d || c.kind == DesignCriterion::Kind::e;
  return negated ? -loss : loss;
}

// The information scales as 1 / level^2: standard errors with the level,
// the trace of the inverse with its square, the smallest eigenvalue with its
// inverse square and log det with -2 x parameter_count x log of the ratio.
// Each product is taken one factor at a time, so that no square of a tiny
// ratio underflows on its own.
double criterion_value_at_level(const DesignCriterion& c, double reference_loss, double level, int parameters) {
  const double value = criterion_value(c, reference_loss);
  // An infinite loss is returned unscaled, with its sign restored: multiplying it by a ratio of 0
  // would give NaN.
  if (!std::isfinite(reference_loss)) return value;
  // At twice the reference level the ratio is 2: a standard error of 0.1 becomes 0.2, a trace of 3
  // becomes 12, a smallest eigenvalue of 8 becomes 2, and log det with 4 parameters falls by 8 ln
  // 2, about 5.55.
  const double ratio = level / reference_level;
  switch (c.kind) {
    case DesignCriterion::Kind::d: return log_det_at_level(value, level, parameters);
    case DesignCriterion::Kind::a: return value * ratio * ratio;
    case DesignCriterion::Kind::e: return value / ratio / ratio;
    case DesignCriterion::Kind::se: return value * ratio;
  }
  return value;
}

double log_det_at_level(double reference_log_det, double level, int parameters) {
  // parameters must be the matrix's dimension, since each one contributes a factor of 1 / ratio^2
  // to the determinant.
  return reference_log_det - 2.0 * parameters * std::log(level / reference_level);
}

std::vector<double> relative_errors_at_level(std::vector<double> errors, double level) {
  for (double& e : errors) e = e * (level / reference_level);
  return errors;
}

// The templates are defined in this source file, so other sources can link only to the sizes
// instantiated here. A further size needs its own three lines.
template double log_det_information<parameter_count>(const information_matrix_of<parameter_count>&);
template double log_det_information<dynamic_size>(const information_matrix_of<dynamic_size>&);
template double criterion_loss<parameter_count>(const DesignCriterion&, const information_matrix_of<parameter_count>&);
template double criterion_loss<dynamic_size>(const DesignCriterion&, const information_matrix_of<dynamic_size>&);
template double covariance_loss<parameter_count>(const DesignCriterion&, const CovariancePredictionOf<parameter_count>&);
template double covariance_loss<dynamic_size>(const DesignCriterion&, const CovariancePredictionOf<dynamic_size>&);

}  // namespace estimator
