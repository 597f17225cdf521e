#pragma once

#include <string>
#include <vector>

#include "estimation/model_estimation.h"
#include "profile/fisher_information.h"

namespace estimator {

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

// fisher.csv with the model's parameter names as columns, in the layout of
// the built-in model's file: with `predicted`, its two closing lines.
std::string model_fisher_csv(const ModelFisher& fisher, const ModelDefinition& model,
                             const std::vector<double>& exact, const PredictedErrors* predicted = nullptr);

}  // namespace estimator
