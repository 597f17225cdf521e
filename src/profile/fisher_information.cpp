/*
 * Turns the Jacobian of the weighted residuals at an estimate into an information matrix and reads
 * from it how well the data fix each parameter. Data runs one way: residuals and derivatives are
 * filled, their scaled product is formed, and then either mark_not_finite ends the work or
 * decompose_information completes the result. fisher_from_information joins this path later, with
 * a matrix already formed. Results start with infinite standard errors, so an early exit leaves
 * them infinite. The csv writers only read a finished result.
 */
#include "profile/fisher_information.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <numeric>
#include <vector>

#include "common/number_text.h"
#include "common/numeric_constants.h"
#include "estimation/residual_jacobian.h"
#include "measurements/sampling_plan.h"

namespace estimator {

// Rounds to a whole per cent, so 0.347 gives "35 %" and the shares listed for one direction need
// not add up to 100.
std::string share_percent(double share) {
  char text[16];
  std::snprintf(text, sizeof text, "%.0f %%", 100.0 * share);
  return text;
}

namespace {

// The one computation behind both kinds of information: four parameters in
// fixed-size algebra (Matrix4d) and a model file's sized at run time
// (MatrixXd) are instances of these templates, so that the operations and
// their order are the same for either. `Fisher` is FisherInformation or
// ModelFisher, already sized; `name(j)` is parameter j's name.

// 1. The information factor * J^T J of a row-major Jacobian of `rows`
// residuals by n parameters, scaled by |exact|; `information(a, b, value)`
// receives each unscaled entry. Returns whether every scaled entry is finite.
template <class Matrix, class Exact, class Information>
bool scaled_information(const double* jacobian, int rows, int n, double factor, const Exact& exact, Matrix& scaled,
                        const Information& information) {
  // With no rows each sum stays 0, so the matrix is zero but finite. That case is therefore
  // reported as singular by decompose_information, not as overflow here.
  bool finite = true;
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      double sum = 0.0;
      for (int i = 0; i < rows; ++i) {
        // Row-major layout: residual i's derivatives lie side by side, so with n = 4 the entry for
        // residual 2 and parameter 1 is at 2 * 4 + 1 = 9.
        sum += jacobian[static_cast<size_t>(i * n + a)] * jacobian[static_cast<size_t>(i * n + b)];
      }
      const double entry = factor * sum;
      information(a, b, entry);
      // Measuring each parameter in units of |exact| multiplies its derivative by |exact|. An
      // entry of 4 between parameters of size 0.5 and 10 becomes 4 * 0.5 * 10 = 20. An exact value
      // of 0 turns its finite row and column into zeros, which leaves a zero eigenvalue.
      scaled(a, b) = entry * std::fabs(exact[static_cast<size_t>(a)]) * std::fabs(exact[static_cast<size_t>(b)]);
      // The loop goes on after a non-finite entry, so that `information` still receives the whole
      // matrix.
      finite = finite && std::isfinite(scaled(a, b));
    }
  }
  return finite;
}

// Fills a result that never reaches the decomposition. The unit vectors are placeholders that keep
// the table well formed; the eigenvalues keep their initial 0 and `regular` its initial false. The
// caller must return right after this.
template <class Fisher>
void mark_not_finite(int n, Fisher& f) {
  f.status = "not finite: the model's derivatives overflow at the estimate";
  f.condition_number = infinity;
  for (int k = 0; k < n; ++k) f.eigenvectors[static_cast<size_t>(k)][static_cast<size_t>(k)] = 1.0;
  f.weakest_direction = "undetermined";
}

// 2.-5. Everything from a finite scaled information.
template <class Matrix, class Fisher, class Exact, class Name>
void decompose_information(const Matrix& scaled, int n, const Exact& exact, const Name& name, Fisher& f) {
  // 2. Its eigen-decomposition (ascending), each vector's largest entry positive.
  const Eigen::SelfAdjointEigenSolver<Matrix> solver(scaled);
  // The solver reads only the lower triangle and puts unit vectors in the columns, in the order of
  // the eigenvalues. Index 0 as the weakest direction and n - 1 as the strongest depend on that
  // order.
  const auto values = solver.eigenvalues().eval();
  const Matrix vectors = solver.eigenvectors();
  for (int k = 0; k < n; ++k) {
    f.eigenvalues[static_cast<size_t>(k)] = values(k);
    // An eigenvector's sign is arbitrary, so it is fixed here to make results comparable: (0.6,
    // -0.8) becomes (-0.6, 0.8). On a tie the strict comparison keeps the earlier parameter.
    int largest = 0;
    for (int j = 1; j < n; ++j) {
      if (std::fabs(vectors(j, k)) > std::fabs(vectors(largest, k))) largest = j;
    }
    const double sign = vectors(largest, k) < 0.0 ? -1.0 : 1.0;
    // The solver's column k becomes row k of the result, which is why the indices swap.
    for (int j = 0; j < n; ++j) f.eigenvectors[static_cast<size_t>(k)][static_cast<size_t>(j)] = sign * vectors(j, k);
  }
  // 3. The weakest direction's dominant parameters, largest share first.
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  const auto& weakest = f.eigenvectors[0];
  // Stable, so parameters of equal weight stay in their declared order and the text is
  // reproducible.
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
    return std::fabs(weakest[static_cast<size_t>(a)]) > std::fabs(weakest[static_cast<size_t>(b)]);
  });
  for (const int j : order) {
    // The vector has unit length, so its squared entries sum to 1 and serve as shares: 0.8 gives
    // 0.64, written "64 %".
    const double share = weakest[static_cast<size_t>(j)] * weakest[static_cast<size_t>(j)];
    // Stopping is enough because the shares descend. With more than ten parameters all of them can
    // fall below the limit, and the text then stays empty.
    if (share < weakest_direction_share) break;
    if (!f.weakest_direction.empty()) f.weakest_direction += ", ";
    f.weakest_direction += std::string(name(j)) + " " + share_percent(share);
  }
  // 4. Regular only with a condition number up to 1e12.
  const double smallest = values(0), largest = values(n - 1);
  // Rounding can push a vanishing eigenvalue to zero or slightly below. Such a value counts as no
  // information instead of giving a negative condition number. For 4e6 over 2 the result is 2e6.
  f.condition_number = smallest > 0.0 ? largest / smallest : infinity;
  // Tested before the condition number, because a zero matrix would otherwise be reported as
  // having just one uninformed direction. The negated form also catches NaN. Eigenvalues and the
  // weakest direction are already stored and remain available after this return.
  if (!(largest > 0.0)) {
    f.status = "singular: the data carry no information (no residuals or none that moves)";
    return;
  }
  // An infinite condition number fails this test too, so the inverse below divides by positive
  // eigenvalues only. A value of exactly 1e12 still passes.
  if (!(f.condition_number <= largest_regular_condition)) {
    f.status = smallest > 0.0 ? "ill-conditioned: condition number above 1e12" : "singular: a direction carries no information";
    return;
  }
  f.regular = true;
  f.status = "regular";
  // 5. Covariance = D V diag(1 / lambda) V^T D, then errors and correlations.
  const Matrix inverse = vectors * values.cwiseInverse().asDiagonal() * vectors.transpose();
  // The copy only gives the matrix its size; the loops overwrite each entry.
  Matrix covariance = inverse;
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      covariance(a, b) = inverse(a, b) * std::fabs(exact[static_cast<size_t>(a)]) * std::fabs(exact[static_cast<size_t>(b)]);
    }
  }
  // All errors must be ready before the correlations, since each of those divides by two of them.
  for (int j = 0; j < n; ++j) f.standard_errors[static_cast<size_t>(j)] = std::sqrt(covariance(j, j));
  f.correlations_defined = true;
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      const double across = f.standard_errors[static_cast<size_t>(a)] * f.standard_errors[static_cast<size_t>(b)];
      // The diagonal is set to exactly 1 because the rounded quotient might miss it.
      f.correlation[static_cast<size_t>(a)][static_cast<size_t>(b)] = a == b ? 1.0 : covariance(a, b) / across;
    }
  }
}

// fisher.csv of either kind, its columns named by `names`.
template <class Fisher, class Exact, class Names>
std::string information_csv(const Fisher& f, const Names& names, const Exact& exact, const PredictedErrors* predicted) {
  const size_t p = std::size(names);
  std::string csv = "quantity,row,value";
  for (const auto& name : names) csv.append(",").append(name);
  csv += "\n";
  // Writes one row of 3 + p fields. `entry(j)` supplies the parameter columns, and `nothing` keeps
  // them present but empty: with four parameters a regular status gives status,,"regular",,,,
  const auto line = [&](const std::string& quantity, const std::string& row, const std::string& value,
                        const auto& entry) {
    // (Appended piece by piece: GCC 12 warns falsely about chains of string +.)
    csv.append(quantity).append(",").append(row).append(",").append(value);
    for (size_t j = 0; j < p; ++j) csv.append(",").append(entry(j));
    csv.append("\n");
  };
  const auto nothing = [](size_t) { return std::string(); };
  line("status", "", "\"" + f.status + "\"", nothing);
  line("condition_number", "", exact_number(f.condition_number), nothing);
  line("standard_error", "", "", [&](size_t j) { return exact_number(f.standard_errors[j]); });
  line("relative_standard_error", "", "", [&](size_t j) { return exact_number(f.standard_errors[j] / std::fabs(exact[j])); });
  for (size_t a = 0; a < p; ++a) {
    line("correlation", names[a], "", [&](size_t b) {
      // The stored zeros of an undefined matrix would read as uncorrelated parameters, hence the
      // word.
      return f.correlations_defined ? exact_number(f.correlation[a][b]) : std::string("undefined");
    });
  }
  for (size_t k = 0; k < p; ++k) {
    // Row numbers start at 1, so row 1 is the weakest direction; its eigenvalue goes in the value
    // column.
    line("eigenvector", std::to_string(k + 1), exact_number(f.eigenvalues[k]),
         [&](size_t j) { return exact_number(f.eigenvectors[k][j]); });
  }
  // Quoted because the list separates its parameters by commas, which would otherwise split the
  // field.
  line("weakest_direction", "", "\"" + f.weakest_direction + "\"", nothing);
  if (predicted != nullptr) {
    const std::string how = "\"" + predicted->method + " at the exact parameters, noise " +
                            exact_number(predicted->noise_level) + " %\"";
    line("predicted_relative_standard_error", "", how,
         [&](size_t j) { return exact_number(predicted->relative_standard_errors[j]); });
    // Only relative errors are stored in the prediction; the absolute ones follow from them by
    // |exact|.
    line("predicted_standard_error", "", how, [&](size_t j) {
      return exact_number(predicted->relative_standard_errors[j] * std::fabs(exact[j]));
    });
  }
  return csv;
}

}  // namespace

FisherInformation fisher_from_jacobian(const double* jacobian, int rows, const parameter_set& exact, int point_count) {
  FisherInformation f;
  f.standard_errors.fill(infinity);
  // Counts sampling points, not residual rows: with the header's divisor of 11, 22 points give a
  // factor of 2.
  const double factor = static_cast<double>(point_count) / static_cast<double>(variance_point_count - parameter_count);
  Eigen::Matrix4d scaled = Eigen::Matrix4d::Zero();
  const bool finite = scaled_information(jacobian, rows, parameter_count, factor, exact, scaled,
                                         [&](int a, int b, double entry) { f.information[a][b] = entry; });
  if (!finite) {
    mark_not_finite(parameter_count, f);
    // An overflow can leave NaN in the unscaled matrix, for instance from infinity minus infinity.
    // Replacing it keeps the promise that no result holds NaN; finite entries stay as they are.
    for (auto& row : f.information) std::replace_if(row.begin(), row.end(), [](double x) { return !std::isfinite(x); }, infinity);
    return f;
  }
  decompose_information(scaled, parameter_count, exact, [](int j) { return parameter_names[j]; }, f);
  return f;
}

// Non-null `point_variances` take precedence, and `variance_estimates` is then not read and may be
// null.
WeightedJacobian weighted_jacobian(const MeasurementContext& context, const double* variance_estimates,
                                   const parameter_set& estimate, const double* point_variances) {
  WeightedJacobian w;
  w.rows = weighted_residual_count(context.plan);
  w.parameters = parameter_count;
  w.observables = observable_count;
  // At least one row is allocated, so data() points at real storage even for a plan without
  // points; `rows` stays 0 and tells readers to use none of it.
  w.residuals.assign(static_cast<size_t>(std::max(w.rows, 1)), 0.0);
  w.jacobian.assign(w.residuals.size() * parameter_count, 0.0);
  if (w.rows == 0) return w;
  if (point_variances != nullptr) {
    std::vector<double> scales(static_cast<size_t>(w.rows));
    point_residual_scales(point_variances, w.rows, scales.data());
    point_weighted_residuals_and_jacobian(context, scales.data(), estimate, w.residuals.data(), w.jacobian.data());
  } else {
    weighted_residuals_and_jacobian(context, residual_scales(variance_estimates), estimate, w.residuals.data(),
                                    w.jacobian.data());
  }
  return w;
}

FisherInformation fisher_information(const MeasurementContext& context, const double* variance_estimates,
                                     const parameter_set& estimate, const parameter_set& exact) {
  const WeightedJacobian w = weighted_jacobian(context, variance_estimates, estimate);
  return fisher_from_jacobian(w.jacobian.data(), w.rows, exact, context.plan.count);
}

// `point_variances` must not be null: null would select the per-observable branch, which is given
// no variances here.
FisherInformation fisher_information_point_weighted(const MeasurementContext& context, const double* point_variances,
                                                    const parameter_set& estimate, const parameter_set& exact) {
  const WeightedJacobian w = weighted_jacobian(context, nullptr, estimate, point_variances);
  return fisher_from_jacobian(w.jacobian.data(), w.rows, exact, context.plan.count);
}

std::string fisher_csv(const FisherInformation& f, const parameter_set& exact, const PredictedErrors* predicted) {
  return information_csv(f, parameter_names, exact, predicted);
}

WeightedJacobian model_weighted_jacobian(const ModelContext& c, const double* variances,
                                         const std::vector<double>& estimate, ModelScratch& scratch,
                                         const double* point_variances) {
  WeightedJacobian w;
  w.parameters = c.parameter_count();
  w.observables = c.observable_count();
  w.rows = c.observable_count() * c.plan.count;
  w.residuals.assign(static_cast<size_t>(std::max(w.rows, 1)), 0.0);
  w.jacobian.assign(w.residuals.size() * static_cast<size_t>(w.parameters), 0.0);
  if (w.rows > 0 && point_variances != nullptr) {
    std::vector<double> scales(static_cast<size_t>(w.rows));
    // The scale multiplies a residual before squaring, so it is the root of the weight: variance 4
    // gives 0.5. An infinite variance gives 0, which removes the residual.
    for (size_t i = 0; i < scales.size(); ++i) scales[i] = std::sqrt(1.0 / point_variances[i]);
    model_point_weighted_residuals(c, scales.data(), estimate.data(), w.residuals.data(), w.jacobian.data(), scratch);
  } else if (w.rows > 0) {
    std::vector<double> scales(static_cast<size_t>(c.observable_count()));
    for (size_t k = 0; k < scales.size(); ++k) scales[k] = std::sqrt(1.0 / variances[k]);
    model_weighted_residuals(c, scales.data(), estimate.data(), w.residuals.data(), w.jacobian.data(), scratch);
  }
  return w;
}

namespace {

// Allocates everything that the later steps index without resizing, so each ModelFisher must begin
// here.
ModelFisher sized_model_fisher(size_t p) {
  ModelFisher f;
  f.standard_errors.assign(p, infinity);
  f.eigenvalues.assign(p, 0.0);
  f.eigenvectors.assign(p, std::vector<double>(p, 0.0));
  f.correlation.assign(p, std::vector<double>(p, 0.0));
  return f;
}

}  // namespace

// `information` must hold n * n values and `scales` n, as neither length is checked.
ModelFisher fisher_from_information(const std::vector<double>& information, const std::vector<double>& scales,
                                    const std::vector<std::string>& names) {
  const int n = static_cast<int>(names.size());
  ModelFisher f = sized_model_fisher(names.size());
  // Without parameters there is no first eigenvalue to read, so this case must leave before the
  // decomposition.
  if (n == 0) {
    f.status = "singular: no parameter is estimated";
    f.condition_number = infinity;
    f.weakest_direction = "undetermined";
    return f;
  }
  Eigen::MatrixXd scaled(n, n);
  bool finite = true;
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < n; ++b) {
      scaled(a, b) = information[static_cast<size_t>(a * n + b)] * scales[static_cast<size_t>(a)] * scales[static_cast<size_t>(b)];
      finite = finite && std::isfinite(scaled(a, b));
    }
  }
  if (!finite) {
    mark_not_finite(n, f);
    return f;
  }
  // Passing `scales` in the place of the exact values brings the covariance back to the units of
  // the given matrix.
  decompose_information(scaled, n, scales, [&](int j) { return names[static_cast<size_t>(j)]; }, f);
  return f;
}

ModelFisher model_fisher_information(const ModelContext& c, const double* variances, const std::vector<double>& estimate,
                                     const std::vector<double>& exact, ModelScratch& scratch,
                                     const double* point_variances) {
  const int n = c.parameter_count();
  ModelFisher f = sized_model_fisher(static_cast<size_t>(n));
  // The weighted residuals' Jacobian at the estimate.
  const WeightedJacobian w = model_weighted_jacobian(c, variances, estimate, scratch, point_variances);
  const int rows = w.rows;
  const std::vector<double>& jacobian = w.jacobian;
  const double factor = static_cast<double>(c.plan.count) / c.model->variance_divisor;
  Eigen::MatrixXd scaled(n, n);
  // ModelFisher keeps no unscaled matrix, so the entries offered to the callback are dropped.
  if (!scaled_information(jacobian.data(), rows, n, factor, exact, scaled, [](int, int, double) {})) {
    mark_not_finite(n, f);
    return f;
  }
  decompose_information(scaled, n, exact, [&](int j) { return c.model->parameters[static_cast<size_t>(j)]; }, f);
  return f;
}

std::string model_fisher_csv(const ModelFisher& f, const ModelDefinition& model, const std::vector<double>& exact,
                             const PredictedErrors* predicted) {
  return information_csv(f, model.parameters, exact, predicted);
}

// `sizes` takes the place of the exact values, and there is no prediction, so the two closing
// lines are absent.
std::string named_fisher_csv(const ModelFisher& f, const std::vector<std::string>& names, const std::vector<double>& sizes) {
  return information_csv(f, names, sizes, nullptr);
}

}  // namespace estimator
