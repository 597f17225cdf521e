/*
 * Computes the local information about an estimate for a model whose numbers of parameters and
 * observables are known only at run time, and writes it as CSV. The Jacobian of the weighted
 * residuals gives an information matrix scaled by the exact values; its eigen-decomposition yields
 * the condition number, the weakest direction and, if regular, the covariance. The share
 * threshold, the condition limit and the percentage text come from the fixed four-parameter
 * version, so both judge and word a result alike.
 */
#include "profile/model_fisher.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "common/number_text.h"
#include "common/numeric_constants.h"
#include "profile/fisher_information.h"

namespace estimator {

// When `point_variances` is given, it alone sets the weights and `variances` is not read.
// `estimate` and `exact` must hold one value per parameter, and the model needs at least one
// parameter, since the first eigenvalue and eigenvector are read without a check.
ModelFisher model_fisher_information(const ModelContext& c, const double* variances, const std::vector<double>& estimate,
                                     const std::vector<double>& exact, ModelScratch& scratch,
                                     const double* point_variances) {
  const int n = c.parameter_count();
  const size_t p = static_cast<size_t>(n);
  ModelFisher f;
  // Everything is sized and given its irregular value up front, so each early return hands back
  // containers of full length that model_fisher_csv can index.
  f.standard_errors.assign(p, infinity);
  f.eigenvalues.assign(p, 0.0);
  f.eigenvectors.assign(p, std::vector<double>(p, 0.0));
  f.correlation.assign(p, std::vector<double>(p, 0.0));
  // 1. The weighted residuals' Jacobian at the estimate.
  const int rows = c.observable_count() * c.plan.count;
  std::vector<double> residuals(static_cast<size_t>(std::max(rows, 1))), jacobian(static_cast<size_t>(std::max(rows, 1)) * p);
  if (rows > 0 && point_variances != nullptr) {
    std::vector<double> scales(static_cast<size_t>(rows));
    // One scale per residual row. A variance of 4 gives 0.5, and an infinite variance gives 0,
    // which takes that residual out of the information.
    for (size_t i = 0; i < scales.size(); ++i) scales[i] = std::sqrt(1.0 / point_variances[i]);
    model_point_weighted_residuals(c, scales.data(), estimate.data(), residuals.data(), jacobian.data(), scratch);
  } else if (rows > 0) {
    std::vector<double> scales(static_cast<size_t>(c.observable_count()));
    // Here one scale serves all points of an observable, so there are as many as observables, not
    // as rows.
    for (size_t k = 0; k < scales.size(); ++k) scales[k] = std::sqrt(1.0 / variances[k]);
    model_weighted_residuals(c, scales.data(), estimate.data(), residuals.data(), jacobian.data(), scratch);
  }
  // 2. The information, scaled by |exact|.
  const double factor = static_cast<double>(c.plan.count) / c.model->variance_divisor;
  Eigen::MatrixXd scaled(n, n);
  bool finite = true;
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      double sum = 0.0;
      // The Jacobian is row-major, with the n derivatives of residual i starting at i * n. For n =
      // 3, the entry of row 2 and parameter 1 is at index 7.
      for (int i = 0; i < rows; ++i) sum += jacobian[static_cast<size_t>(i * n + a)] * jacobian[static_cast<size_t>(i * n + b)];
      // The factor comes from the model's own divisor: 22 points with a divisor of 11 double the
      // sum. A parameter whose exact value is 0 gets a zero row and column, so the matrix is
      // singular and the result cannot be regular.
      scaled(a, b) = (factor * sum) * std::fabs(exact[static_cast<size_t>(a)]) * std::fabs(exact[static_cast<size_t>(b)]);
      finite = finite && std::isfinite(scaled(a, b));
    }
  }
  if (!finite) {
    f.status = "not finite: the model's derivatives overflow at the estimate";
    f.condition_number = infinity;
    // The solver is skipped for such a matrix. Unit vectors beside the zero eigenvalues keep the
    // eigenvector rows of the CSV finite.
    for (size_t k = 0; k < p; ++k) f.eigenvectors[k][k] = 1.0;
    f.weakest_direction = "undetermined";
    return f;
  }
  // 3. Its eigen-decomposition, ascending, each vector's largest entry positive.
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(scaled);
  const Eigen::VectorXd values = solver.eigenvalues();
  const Eigen::MatrixXd vectors = solver.eigenvectors();
  // Flips each vector so that its entry of largest magnitude is positive; otherwise the solver's
  // choice of sign could differ between nearly equal inputs. Column k of the solver's matrix
  // becomes row k of the result.
  for (int k = 0; k < n; ++k) {
    f.eigenvalues[static_cast<size_t>(k)] = values(k);
    int largest = 0;
    for (int j = 1; j < n; ++j) {
      if (std::fabs(vectors(j, k)) > std::fabs(vectors(largest, k))) largest = j;
    }
    const double sign = vectors(largest, k) < 0.0 ? -1.0 : 1.0;
    for (int j = 0; j < n; ++j) f.eigenvectors[static_cast<size_t>(k)][static_cast<size_t>(j)] = sign * vectors(j, k);
  }
  // 4. The weakest direction's dominant parameters, largest share first.
  std::vector<int> order(p);
  // Sorts indices rather than entries, because the indices are needed afterwards to look up the
  // names.
  std::iota(order.begin(), order.end(), 0);
  const std::vector<double>& weakest = f.eigenvectors[0];
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return std::fabs(weakest[static_cast<size_t>(a)]) > std::fabs(weakest[static_cast<size_t>(b)]);
  });
  for (const int j : order) {
    const double share = weakest[static_cast<size_t>(j)] * weakest[static_cast<size_t>(j)];
    // The shares add up to 1, so with fewer than ten parameters the largest exceeds 0.1 and at
    // least one name appears. With many parameters of similar weight none may reach it, and the
    // text stays empty.
    if (share < weakest_direction_share) break;
    if (!f.weakest_direction.empty()) f.weakest_direction += ", ";
    f.weakest_direction += c.model->parameters[static_cast<size_t>(j)] + " " + share_percent(share);
  }
  // 5. Regular only with a condition number up to 1e12.
  const double smallest = values(0), largest = values(n - 1);
  // The information cannot have truly negative eigenvalues, so one at or below 0 is a zero blurred
  // by rounding and counts as infinitely ill-conditioned.
  f.condition_number = smallest > 0.0 ? largest / smallest : infinity;
  // A zero matrix would also fail the next check; testing it first gives it its own status. The
  // eigenvalues and the weakest direction are already filled in at either return.
  if (!(largest > 0.0)) {
    f.status = "singular: the data carry no information (no residuals or none that moves)";
    return f;
  }
  if (!(f.condition_number <= largest_regular_condition)) {
    f.status = smallest > 0.0 ? "ill-conditioned: condition number above 1e12" : "singular: a direction carries no information";
    return f;
  }
  f.regular = true;
  f.status = "regular";
  // 6. Covariance = D V diag(1 / lambda) V^T D, then errors and correlations.
  const Eigen::MatrixXd inverse = vectors * values.cwiseInverse().asDiagonal() * vectors.transpose();
  std::vector<std::vector<double>> covariance(p, std::vector<double>(p));
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      // The inverse belongs to the scaled matrix; a further factor |exact| on each side returns it
      // to parameter units. A relative error of 0.05 on an exact value of 4 becomes an absolute
      // one of 0.2.
      covariance[static_cast<size_t>(a)][static_cast<size_t>(b)] =
          inverse(a, b) * std::fabs(exact[static_cast<size_t>(a)]) * std::fabs(exact[static_cast<size_t>(b)]);
    }
  }
  for (size_t j = 0; j < p; ++j) f.standard_errors[j] = std::sqrt(covariance[j][j]);
  f.correlations_defined = true;
  for (size_t a = 0; a < p; ++a) {
    for (size_t b = 0; b < p; ++b) {
      // Dividing by both errors cancels the units again; the diagonal is written as 1 so that it
      // is exact.
      f.correlation[a][b] = a == b ? 1.0 : covariance[a][b] / (f.standard_errors[a] * f.standard_errors[b]);
    }
  }
  return f;
}

// Writes the same rows in the same order as fisher_csv, with the columns named by the model. `f`,
// `exact` and the predicted errors must have as many entries as the model has parameters, because
// the cells are indexed without a check.
std::string model_fisher_csv(const ModelFisher& f, const ModelDefinition& model, const std::vector<double>& exact,
                             const PredictedErrors* predicted) {
  const size_t p = model.parameters.size();
  std::string csv = "quantity,row,value";
  for (const std::string& name : model.parameters) csv.append(",").append(name);
  csv += "\n";
  const auto line = [&](const std::string& quantity, const std::string& row, const std::string& value,
                        const auto& entry) {
    csv.append(quantity).append(",").append(row).append(",").append(value);
    for (size_t j = 0; j < p; ++j) csv.append(",").append(entry(j));
    csv.append("\n");
  };
  const auto nothing = [](size_t) { return std::string(); };
  line("status", "", "\"" + f.status + "\"", nothing);
  line("condition_number", "", exact_number(f.condition_number), nothing);
  line("standard_error", "", "", [&](size_t j) { return exact_number(f.standard_errors[j]); });
  // An infinite standard error stays infinite after the division, so an irregular result keeps its
  // meaning in this row too.
  line("relative_standard_error", "", "", [&](size_t j) { return exact_number(f.standard_errors[j] / std::fabs(exact[j])); });
  for (size_t a = 0; a < p; ++a) {
    line("correlation", model.parameters[a], "", [&](size_t b) {
      return f.correlations_defined ? exact_number(f.correlation[a][b]) : std::string("undefined");
    });
  }
  for (size_t k = 0; k < p; ++k) {
    // Numbered from 1 in ascending order of eigenvalue, so row 1 is the direction that the
    // weakest_direction line describes.
    line("eigenvector", std::to_string(k + 1), exact_number(f.eigenvalues[k]),
         [&](size_t j) { return exact_number(f.eigenvectors[k][j]); });
  }
  line("weakest_direction", "", "\"" + f.weakest_direction + "\"", nothing);
  if (predicted != nullptr) {
    const std::string how = "\"" + predicted->method + " at the exact parameters, noise " +
                            exact_number(predicted->noise_level) + " %\"";
    line("predicted_relative_standard_error", "", how,
         [&](size_t j) { return exact_number(predicted->relative_standard_errors[j]); });
    // The prediction is stored in relative form only; |exact| turns it into parameter units for
    // comparison with the standard_error row.
    line("predicted_standard_error", "", how, [&](size_t j) {
      return exact_number(predicted->relative_standard_errors[j] * std::fabs(exact[j]));
    });
  }
  return csv;
}

}  // namespace estimator
