#pragma once

#include <functional>
#include <vector>

#include "petab/petab_formula_program.h"
#include "petab/petab_likelihood.h"
#include "petab/petab_problem.h"

namespace estimator {

// The value of an observable's formula tree at time `t`, its placeholders
// (component leaves) given by `placeholders` (see placeholder_values) and its formula symbols
// (parameter leaves) by `symbols`. Never fails: a missing value is NaN.
double formula_value(const ExpressionNode& tree, double t, const std::vector<double>& placeholders,
                     const std::vector<double>& symbols);

// The observables' formulas (`noise` false) or noise formulas of
// `problem` compiled once, values only, indexed by observable.
FormulaValues observable_formula_values(const PetabProblem& problem, bool noise);

// The formula symbols that name a parameter of the table, at
// `parameter_values` (linear, one per table row); NaN for the others.
std::vector<double> parameter_symbol_values(const PetabProblem& problem, const std::vector<double>& parameter_values);

// A row's placeholder values, observable and noise parameters interleaved
// as the formulas' component leaves read them: numbers as written, ids at
// `parameter_values`, NaN where a list is shorter than the other.
std::vector<double> placeholder_values(const PetabProblem& problem, const PetabMeasurement& point,
                                       const std::vector<double>& parameter_values);

// The objective over all measurements: per point its sigma and likelihood,
// llh = minus the sum of the points' negative log-likelihoods, chi2 = the
// sum of their squared residuals, and the parameters' negative log priors.
struct PetabObjective {
  double llh = 0.0;
  double chi2 = 0.0;
  double negative_log_prior = 0.0;
  std::vector<double> sigmas;
  std::vector<PointLikelihood> points;
};

// The formula symbols' values at measurement k (the model's where a symbol
// is the model's, at the point's time and condition).
using PointSymbols = std::function<const std::vector<double>&(size_t measurement)>;

// Computes the objective of `problem` for the simulated observable values
// `simulations` (one per measurement) at `parameter_values`. Returns false
// with the measurement's file, row and the noise column when a point's
// sigma is not positive and finite, or its simulation is not positive on
// a log scale.
bool petab_objective(const PetabProblem& problem, const std::vector<double>& parameter_values,
                     const std::vector<double>& simulations, const PointSymbols& symbols, PetabObjective& objective,
                     PetabError& error);

}  // namespace estimator
