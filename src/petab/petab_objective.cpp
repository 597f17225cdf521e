/*
 * Turns simulated observable values into the objective of a fit: a sigma and a likelihood per
 * measurement, summed, plus the priors of the estimated parameters. petab_objective compiles the
 * noise formulas once and evaluates them point by point, feeding in the row's interleaved
 * placeholder list and the symbol values its caller supplies. formula_value instead builds a
 * program for a single tree on every call. Placeholders and symbols meet their formula leaves by
 * position alone, so the lists here must keep the numbering given when the formulas were parsed.
 */
#include "petab/petab_objective.h"

#include <algorithm>
#include <cmath>

#include "petab/petab_formula_program.h"
#include "usermodel/expression_program.h"

namespace estimator {

namespace {

// Walks the whole tree and returns -1 when no leaf of the kind occurs, so that the caller's + 1
// turns it into a count of 0.
int highest_leaf(const ExpressionNode& node, ExpressionNode::Kind kind) {
  int highest = node.kind == kind ? node.index : -1;
  for (const ExpressionNode& operand : node.operands) highest = std::max(highest, highest_leaf(operand, kind));
  return highest;
}

}  // namespace

double formula_value(const ExpressionNode& tree, double t, const std::vector<double>& placeholders,
                     const std::vector<double>& symbols) {
  const ExpressionNode readable = formula_with_placeholder_states(tree);
  // Sized by the larger of what is given and what the tree reads: with 2 placeholders and a leaf
  // of index 4 there are 5 states, and x[2] to x[4] stay NaN instead of being read past the end.
  const int states = std::max(static_cast<int>(placeholders.size()), highest_leaf(readable, ExpressionNode::Kind::state) + 1);
  const int parameters = std::max(static_cast<int>(symbols.size()), highest_leaf(readable, ExpressionNode::Kind::parameter) + 1);
  ProgramBuilder builder(states, parameters);
  builder.output(builder.value(readable));
  const ExpressionProgram program = builder.finish();
  std::vector<double> x(static_cast<size_t>(states), NAN), p(static_cast<size_t>(parameters), NAN);
  std::copy(placeholders.begin(), placeholders.end(), x.begin());
  std::copy(symbols.begin(), symbols.end(), p.begin());
  std::vector<double> registers = program.registers();
  double out = NAN;
  program.run(t, x.data(), p.data(), registers.data(), &out);
  return out;
}

FormulaValues observable_formula_values(const PetabProblem& problem, bool noise) {
  std::vector<ExpressionNode> trees;
  std::vector<int> placeholders;
  for (const PetabObservable& observable : problem.observables) {
    trees.push_back(noise ? observable.noise : observable.formula);
    // Two slots per placeholder number, one for each kind: with highest numbers 1 and 3 the list
    // has 6 slots, and noise parameter 3 sits in the last, index 5.
    placeholders.push_back(2 * std::max(observable.formula_placeholders, observable.noise_placeholders));
  }
  return FormulaValues(trees, placeholders, static_cast<int>(problem.formula_symbols.size()));
}

std::vector<double> parameter_symbol_values(const PetabProblem& problem, const std::vector<double>& parameter_values) {
  std::vector<double> values(problem.formula_symbols.size(), NAN);
  for (size_t k = 0; k < values.size(); ++k) {
    const int index = problem.parameter_index(problem.formula_symbols[k]);
    if (index >= 0) values[k] = parameter_values[static_cast<size_t>(index)];
  }
  return values;
}

std::vector<double> placeholder_values(const PetabProblem& problem, const PetabMeasurement& point,
                                       const std::vector<double>& parameter_values) {
  // One observable parameter a and noise parameters b, c give 2 pairs and the list a, b, NaN, c.
  const size_t pairs = std::max(point.observable_parameters.size(), point.noise_parameters.size());
  std::vector<double> values(2 * pairs, NAN);
  const auto fill = [&](const std::vector<NumberOrId>& overrides, size_t offset) {
    for (size_t n = 0; n < overrides.size(); ++n) {
      const NumberOrId& value = overrides[n];
      const int index = value.is_id() ? problem.parameter_index(value.id) : -1;
      values[2 * n + offset] = index >= 0 ? parameter_values[static_cast<size_t>(index)] : value.number;
    }
  };
  fill(point.observable_parameters, 0);
  fill(point.noise_parameters, 1);
  return values;
}

bool petab_objective(const PetabProblem& problem, const std::vector<double>& parameter_values,
                     const std::vector<double>& simulations, const PointSymbols& symbols, PetabObjective& objective,
                     PetabError& error) {
  // Filled aside and moved out at the end, so a failing point leaves the caller's `objective` as
  // it was.
  PetabObjective result;
  FormulaValues noises = observable_formula_values(problem, true);
  for (size_t k = 0; k < problem.measurements.size(); ++k) {
    const PetabMeasurement& point = problem.measurements[k];
    const PetabObservable& observable = problem.observables[static_cast<size_t>(point.observable)];
    // 1. Sigma from the noise formula with the row's noise parameters.
    const double sigma = noises.value(static_cast<size_t>(point.observable), point.time,
                                      placeholder_values(problem, point, parameter_values), symbols(k));
    // The negated comparison also catches NaN, which a missing placeholder or symbol value leads
    // to. The fault names the row's noise parameters when it has some, else the formula.
    if (!(sigma > 0.0) || !std::isfinite(sigma)) {
      error = {point.file, point.row, point.noise_parameters.empty() ? "noiseFormula" : "noiseParameters",
               "sigma of the observable '" + observable.id + "' is " + std::to_string(sigma) +
                   ": it must be positive and finite"};
      return false;
    }
    // Checked before the likelihood, since the logarithm needs a positive simulation; zero,
    // negative and NaN are refused alike.
    if (observable.transformation != ObservableTransformation::lin && !(simulations[k] > 0.0)) {
      error = {point.file, point.row, "measurement",
               "the simulation of the observable '" + observable.id + "' is not positive on its log scale"};
      return false;
    }
    // 2. The point's likelihood on the observable's transformation.
    const PointLikelihood likelihood =
        point_likelihood(point.measurement, simulations[k], sigma, observable.transformation, observable.distribution);
    result.llh -= likelihood.negative_log_likelihood;
    result.chi2 += likelihood.residual * likelihood.residual;
    result.sigmas.push_back(sigma);
    result.points.push_back(likelihood);
  }
  // 3. The priors of the estimated parameters.
  for (size_t j = 0; j < problem.parameters.size(); ++j) {
    // A fixed parameter's prior would only add a constant, so it is left out.
    if (problem.parameters[j].estimate) {
      result.negative_log_prior += negative_log_prior(problem.parameters[j], parameter_values[j]);
    }
  }
  objective = std::move(result);
  return true;
}

}  // namespace estimator
