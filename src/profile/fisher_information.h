#pragma once

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "common/run_constants.h"
#include "estimation/evaluation_context.h"
#include "estimation/model_estimation.h"

namespace estimator {

// The local view of an estimate: the Fisher information from the exact
// Jacobian of the weighted residuals, on the profiles' chi-square scale, so
// that covariance = (11 / n) (J^T J)^-1 in parameter units. Eigenvalues and
// condition number are those of the information scaled by |exact| (each
// parameter in units of its exact value), so they compare across
// parameters. A singular or ill-conditioned information (condition number
// above 1e12, no residuals, a non-finite Jacobian) is reported through
// `regular == false` with infinite standard errors and Wald bounds; nothing
// is NaN and nothing is thrown. Pure and thread-safe.

inline constexpr double largest_regular_condition = 1e12;

using parameter_matrix = std::array<parameter_set, parameter_count>;

// A parameter names the weakest direction when it carries at least this
// share of its squared length; a share is written as whole per cent ("12 %").
inline constexpr double weakest_direction_share = 0.1;
std::string share_percent(double share);

struct FisherInformation {
  bool regular = false;
  std::string status;               // "regular", or why not
  double condition_number = 0.0;    // of the scaled information; infinity when singular
  parameter_matrix information{};   // (n / 11) J^T J, in parameter units
  parameter_set standard_errors{};  // infinity when not regular
  bool correlations_defined = false;
  parameter_matrix correlation{};   // meaningful only when correlations_defined
  parameter_set eigenvalues{};      // of the scaled information, ascending (0 when not finite)
  parameter_matrix eigenvectors{};  // eigenvectors[k] belongs to eigenvalues[k]; unit length, largest entry positive
  std::string weakest_direction;    // the parameters dominating eigenvectors[0], with their shares
};

struct WaldInterval {
  double lower = 0.0;  // -infinity / +infinity when the standard error is infinite
  double upper = 0.0;
};

// The weighted residuals at an estimate and their row-major Jacobian (rows
// by parameters), exact for the discretised model; a point without weight
// gives rows of zeros. Empty (rows 0) for a plan without points.
struct WeightedJacobian {
  int rows = 0;
  int parameters = 0;
  int observables = 1;  // residual row i belongs to point i / observables and observable i % observables
  std::vector<double> residuals;
  std::vector<double> jacobian;
};

// Under the functional's weights 1 / variance_estimates[k], or with
// `point_variances` (3 per point; +infinity: no weight) under those.
WeightedJacobian weighted_jacobian(const MeasurementContext& context, const double* variance_estimates,
                                   const parameter_set& estimate, const double* point_variances = nullptr);

// The same on a model file's context.
WeightedJacobian model_weighted_jacobian(const ModelContext& context, const double* variances,
                                         const std::vector<double>& estimate, ModelScratch& scratch,
                                         const double* point_variances = nullptr);

// From a row-major Jacobian of `rows` weighted residuals by four parameters,
// measured at `point_count` sampling points (n of the chi-square scale).
FisherInformation fisher_from_jacobian(const double* jacobian, int rows, const parameter_set& exact_parameters,
                                       int point_count);

// At `estimate` under `variance_estimates`, on the context's measurements;
// n is the number of points of the context's plan.
FisherInformation fisher_information(const MeasurementContext& context, const double* variance_estimates,
                                     const parameter_set& estimate, const parameter_set& exact_parameters);

// The same under the weighted estimator's per-point variances (3 per point
// of the context's plan; +infinity: no weight), on the same scale.
FisherInformation fisher_information_point_weighted(const MeasurementContext& context, const double* point_variances,
                                                    const parameter_set& estimate,
                                                    const parameter_set& exact_parameters);

// The predicted covariance of an estimator at the exact parameters beside
// the information at the estimate: relative standard errors and how they
// were made ("sandwich" or "inverse information").
struct PredictedErrors {
  std::string method;
  double noise_level = 0.0;  // per cent
  std::vector<double> relative_standard_errors;  // one per parameter
};

// estimate ± 1.96 standard errors; the whole line for an infinite or NaN
// standard error. Inline, so that the stored-row reader checks stored bounds
// against it without linking the information's numerics.
inline WaldInterval wald_interval_95(double estimate, double standard_error) {
  if (!std::isfinite(standard_error)) return {-HUGE_VAL, HUGE_VAL};
  return {estimate - 1.96 * standard_error, estimate + 1.96 * standard_error};
}

// fisher.csv: status, condition number, standard errors (absolute and
// relative to |exact|), the correlation matrix ("undefined" when singular),
// the eigenvalues with their eigenvectors, and the weakest direction.
// With `predicted`, two more lines follow: predicted_relative_standard_error
// (the estimator's own covariance at the exact parameters, its method in
// the value column) and predicted_standard_error (times |exact|).
std::string fisher_csv(const FisherInformation& fisher, const parameter_set& exact_parameters,
                       const PredictedErrors* predicted = nullptr);

// The local view of a model file's estimate, as for the built-in model: the
// information (n / divisor) J^T J from the exact Jacobian of the weighted
// residuals, its eigen-decomposition scaled by |exact| (ascending, each
// vector's largest entry positive), the condition number, and, when it is
// at most 1e12, the standard errors and correlations. Anything else (no
// residuals, a non-finite Jacobian, a singular or ill-conditioned
// information) is a status with infinite standard errors; nothing throws.
struct ModelFisher {
  bool regular = false;
  std::string status;
  double condition_number = 0.0;
  std::vector<double> standard_errors;
  bool correlations_defined = false;
  std::vector<std::vector<double>> correlation, eigenvectors;
  std::vector<double> eigenvalues;
  std::string weakest_direction;
};

// With `point_variances` (the weighted estimator's, observable_count per
// point of the plan) the weights are those instead of 1 / variances[k].
ModelFisher model_fisher_information(const ModelContext& context, const double* variances,
                                     const std::vector<double>& estimate, const std::vector<double>& exact,
                                     ModelScratch& scratch, const double* point_variances = nullptr);

// The same view of an information matrix given directly (row-major n x n,
// n = names.size()), its decomposition in units of `scales` (one per
// parameter, positive): what a problem whose information is not of the
// form J^T J of one weighted residual per point (a PEtab problem's, with
// its noise terms) shares with the models' view.
ModelFisher fisher_from_information(const std::vector<double>& information, const std::vector<double>& scales,
                                    const std::vector<std::string>& names);

// fisher.csv in the same layout, its columns named by `names`, the
// relative standard errors against `sizes` (one per parameter).
std::string named_fisher_csv(const ModelFisher& fisher, const std::vector<std::string>& names,
                             const std::vector<double>& sizes);

// fisher.csv with the model's parameter names as columns, in the layout of
// the built-in model's file: with `predicted`, its two closing lines.
std::string model_fisher_csv(const ModelFisher& fisher, const ModelDefinition& model,
                             const std::vector<double>& exact, const PredictedErrors* predicted = nullptr);

}  // namespace estimator
