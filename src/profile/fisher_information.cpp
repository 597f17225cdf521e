/*
 * Computes how sharply the measurements determine the four parameters near an estimate, and writes
 * the result as CSV. Two entry points differ in how they weight the residuals; both fill a
 * Jacobian and hand it to one routine, which builds the information, decomposes it and inverts it
 * if it is well enough conditioned. That routine returns early at the first check that fails,
 * leaving what it has computed so far beside infinite standard errors, so the CSV writer can print
 * any outcome.
 */
#include "profile/fisher_information.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "common/number_text.h"
#include "common/numeric_constants.h"
#include "estimation/residual_jacobian.h"
#include "measurements/sampling_plan.h"

namespace estimator {

// Rounds to whole per cent, so 0.123 becomes "12 %". The shares passed in this file are squared
// entries of unit vectors, at most about 1, so the longest text is "100 %", well within the
// buffer.
std::string share_percent(double share) {
  char text[16];
  std::snprintf(text, sizeof text, "%.0f %%", 100.0 * share);
  return text;
}

FisherInformation fisher_from_jacobian(const double* jacobian, int rows, const parameter_set& exact, int point_count) {
  FisherInformation f;
  // Set before the first return, because the early exits below rely on it.
  f.standard_errors.fill(infinity);
  // 1. The information in parameter units and scaled by |exact|.
  const double factor = static_cast<double>(point_count) / static_cast<double>(variance_point_count - parameter_count);
  Eigen::Matrix4d scaled = Eigen::Matrix4d::Zero();
  bool finite = true;
  for (int a = 0; a < parameter_count; ++a) {
    for (int b = 0; b < parameter_count; ++b) {
      double sum = 0.0;
      // With no rows every sum stays 0, and the zero matrix ends below in the status that the data
      // carry no information.
      for (int i = 0; i < rows; ++i) sum += jacobian[i * parameter_count + a] * jacobian[i * parameter_count + b];
      f.information[a][b] = factor * sum;
      scaled(a, b) = f.information[a][b] * std::fabs(exact[a]) * std::fabs(exact[b]);
      // Tested after scaling, so an overflow in the products with |exact| counts as well as one in
      // the sums.
      finite = finite && std::isfinite(scaled(a, b));
    }
  }
  if (!finite) {
    f.status = "not finite: the model's derivatives overflow at the estimate";
    f.condition_number = infinity;
    // NaN entries become infinity too, which keeps NaN out of the reported matrix. The eigenvalues
    // stay 0 and unit vectors take the place of a decomposition, which a matrix with such entries
    // does not have.
    for (auto& row : f.information) std::replace_if(row.begin(), row.end(), [](double x) { return !std::isfinite(x); }, infinity);
    for (int k = 0; k < parameter_count; ++k) f.eigenvectors[k][k] = 1.0;
    f.weakest_direction = "undetermined";
    return f;
  }
  // 2. Its eigen-decomposition (ascending), each vector's largest entry positive.
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix4d> solver(scaled);
  const Eigen::Vector4d values = solver.eigenvalues();
  const Eigen::Matrix4d vectors = solver.eigenvectors();
  // The sign of an eigenvector is arbitrary, so it is fixed by the entry of largest magnitude, the
  // first one on a tie: (0.6, -0.8, 0, 0) is stored as (-0.6, 0.8, 0, 0). The solver keeps vectors
  // in columns, f keeps them in rows, hence the swapped indices.
  for (int k = 0; k < parameter_count; ++k) {
    f.eigenvalues[k] = values(k);
    int largest = 0;
    for (int j = 1; j < parameter_count; ++j) {
      if (std::fabs(vectors(j, k)) > std::fabs(vectors(largest, k))) largest = j;
    }
    const double sign = vectors(largest, k) < 0.0 ? -1.0 : 1.0;
    for (int j = 0; j < parameter_count; ++j) f.eigenvectors[k][j] = sign * vectors(j, k);
  }
  // 3. The weakest direction's dominant parameters, largest share first.
  std::array<int, parameter_count> order{0, 1, 2, 3};
  // Stable, so parameters of equal weight stay in their usual order and the text is reproducible.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return std::fabs(f.eigenvectors[0][a]) > std::fabs(f.eigenvectors[0][b]);
  });
  for (const int j : order) {
    // The squared entries of a unit vector sum to 1: entries 0.8 and 0.6 give shares of 64 % and
    // 36 %. The largest of four is at least about a quarter, so at least one parameter is named.
    // The descending order is what allows the break.
    const double share = f.eigenvectors[0][j] * f.eigenvectors[0][j];
    if (share < weakest_direction_share) break;
    if (!f.weakest_direction.empty()) f.weakest_direction += ", ";
    f.weakest_direction += std::string(parameter_names[j]) + " " + share_percent(share);
  }
  // 4. Regular only with a condition number up to 1e12.
  const double smallest = values(0), largest = values(parameter_count - 1);
  // Rounding can push an eigenvalue that should be 0 slightly below it, which would make the ratio
  // negative and let it pass the limit. Eigenvalues from 2 to 4e6 give 2e6, which is regular; from
  // 1e-9 to 1e4 they give 1e13, which is not.
  f.condition_number = smallest > 0.0 ? largest / smallest : infinity;
  // Comes before the limit check, which would also stop this case but with a less specific status.
  // Both conditions are negated comparisons, so a NaN would be turned away too.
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
  // 5. Covariance = D V diag(1 / lambda) V^T D, then errors and correlations.
  const Eigen::Matrix4d inverse = vectors * values.cwiseInverse().asDiagonal() * vectors.transpose();
  parameter_matrix covariance{};
  for (int a = 0; a < parameter_count; ++a) {
    for (int b = 0; b < parameter_count; ++b) covariance[a][b] = inverse(a, b) * std::fabs(exact[a]) * std::fabs(exact[b]);
  }
  for (int j = 0; j < parameter_count; ++j) f.standard_errors[j] = std::sqrt(covariance[j][j]);
  f.correlations_defined = true;
  for (int a = 0; a < parameter_count; ++a) {
    for (int b = 0; b < parameter_count; ++b) {
      // The diagonal is set outright, so that rounding cannot leave it just off 1.
      f.correlation[a][b] = a == b ? 1.0 : covariance[a][b] / (f.standard_errors[a] * f.standard_errors[b]);
    }
  }
  return f;
}

FisherInformation fisher_information(const MeasurementContext& context, const double* variance_estimates,
                                     const parameter_set& estimate, const parameter_set& exact) {
  const int rows = weighted_residual_count(context.plan);
  // At least one row is allocated so that data() points at real storage; with rows == 0 neither
  // the fill nor the sums touch it. The residuals are needed for the call alone and are then
  // dropped.
  std::vector<double> residuals(static_cast<size_t>(std::max(rows, 1))), jacobian(static_cast<size_t>(std::max(rows, 1)) * parameter_count);
  if (rows > 0) {
    weighted_residuals_and_jacobian(context, residual_scales(variance_estimates), estimate, residuals.data(), jacobian.data());
  }
  return fisher_from_jacobian(jacobian.data(), rows, exact, context.plan.count);
}

FisherInformation fisher_information_point_weighted(const MeasurementContext& context, const double* point_variances,
                                                    const parameter_set& estimate, const parameter_set& exact) {
  const int rows = weighted_residual_count(context.plan);
  // `scales` must be declared first, since the other two take their sizes from it.
  std::vector<double> scales(static_cast<size_t>(std::max(rows, 1))), residuals(scales.size()),
      jacobian(scales.size() * parameter_count);
  if (rows > 0) {
    point_residual_scales(point_variances, rows, scales.data());
    point_weighted_residuals_and_jacobian(context, scales.data(), estimate, residuals.data(), jacobian.data());
  }
  return fisher_from_jacobian(jacobian.data(), rows, exact, context.plan.count);
}

std::string fisher_csv(const FisherInformation& f, const parameter_set& exact, const PredictedErrors* predicted) {
  std::string csv = "quantity,row,value";
  for (const char* name : parameter_names) csv += std::string(",") + name;
  csv += "\n";
  // Each row has the three leading columns and then one cell per parameter; rows without
  // per-parameter values pass `nothing`, whose empty cells keep the column count constant.
  const auto line = [&](const std::string& quantity, const std::string& row, const std::string& value,
                        const auto& entry) {
    // (Appended piece by piece: GCC 12 warns falsely about chains of string +.)
    csv.append(quantity).append(",").append(row).append(",").append(value);
    for (int j = 0; j < parameter_count; ++j) csv.append(",").append(entry(j));
    csv.append("\n");
  };
  const auto nothing = [](int) { return std::string(); };
  line("status", "", "\"" + f.status + "\"", nothing);
  line("condition_number", "", exact_number(f.condition_number), nothing);
  line("standard_error", "", "", [&](int j) { return exact_number(f.standard_errors[j]); });
  line("relative_standard_error", "", "", [&](int j) { return exact_number(f.standard_errors[j] / std::fabs(exact[j])); });
  for (int a = 0; a < parameter_count; ++a) {
    line("correlation", parameter_names[a], "", [&](int b) {
      return f.correlations_defined ? exact_number(f.correlation[a][b]) : std::string("undefined");
    });
  }
  for (int k = 0; k < parameter_count; ++k) {
    line("eigenvector", std::to_string(k + 1), exact_number(f.eigenvalues[k]),
         [&](int j) { return exact_number(f.eigenvectors[k][j]); });
  }
  // Quoted because the text itself holds commas when it names more than one parameter.
  line("weakest_direction", "", "\"" + f.weakest_direction + "\"", nothing);
  if (predicted != nullptr) {
    // Both predicted rows carry the method and noise level, so each can be read alone. The
    // relative errors are indexed unchecked and must hold one entry per parameter.
    const std::string how = "\"" + predicted->method + " at the exact parameters, noise " +
                            exact_number(predicted->noise_level) + " %\"";
    line("predicted_relative_standard_error", "", how,
         [&](int j) { return exact_number(predicted->relative_standard_errors[j]); });
    line("predicted_standard_error", "", how, [&](int j) {
      return exact_number(predicted->relative_standard_errors[j] * std::fabs(exact[j]));
    });
  }
  return csv;
}

}  // namespace estimator
