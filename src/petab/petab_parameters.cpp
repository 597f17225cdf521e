/*
 * Reads the parameter table into one entry per row, checking each row before it is appended.
 * read_parameter_table sets the fields in an order that later steps rely on: the estimate flag
 * decides how strictly the bounds are treated, and the bounds must be known before a prior is
 * read, because a uniform prior may borrow them. Bounds and nominal value stay on the linear scale
 * whatever the scale column says; only the borrowed range of parameterScaleUniform is converted.
 * The first fault ends the reading.
 */
#include <cmath>

#include "petab/petab_cells.h"
#include "petab/petab_likelihood.h"
#include "petab/petab_reading.h"

namespace estimator {

namespace {

// The prior's two numbers; a uniform prior given without them spans the
// bounds (on the parameter's scale for parameterScaleUniform).
bool prior_parameters_cell(const TsvTable& table, size_t row, int column, PetabParameter& parameter,
                           PetabError& error) {
  std::vector<NumberOrId> values;
  if (column >= 0 && !number_or_id_list_cell(table, row, column, values, error)) return false;
  const bool uniform = parameter.prior == PriorType::uniform || parameter.prior == PriorType::parameter_scale_uniform;
  // Only an empty list falls back to the bounds; a uniform prior with one number fails below.
  if (values.empty() && uniform) {
    const bool scaled = parameter.prior == PriorType::parameter_scale_uniform;
    // With log10 and bounds 0.01 and 100 the range becomes -2 to 2.
    parameter.prior_parameters[0] = scaled ? to_parameter_scale(parameter.scale, parameter.lower) : parameter.lower;
    parameter.prior_parameters[1] = scaled ? to_parameter_scale(parameter.scale, parameter.upper) : parameter.upper;
    return true;
  }
  // Without a parameters column the fault points at the prior type, which is what asks for the
  // numbers.
  const int at = column >= 0 ? column : table.column("objectivePriorType");
  if (values.size() != 2 || values[0].is_id() || values[1].is_id()) {
    error = cell_fault(table, row, at, "the prior needs two numbers separated by ';'");
    return false;
  }
  parameter.prior_parameters[0] = values[0].number;
  parameter.prior_parameters[1] = values[1].number;
  // A uniform prior's second number is the upper end of its range and may be negative, as in
  // -3;-1, so it is exempt.
  if (!(parameter.prior_parameters[1] > 0.0) && !uniform) {
    error = cell_fault(table, row, at, "the prior's scale (its second number) must be positive");
    return false;
  }
  return true;
}

// Bounds and nominal value in order, positive where the scale takes a logarithm.
bool parameter_values_in_order(const TsvTable& table, size_t row, const PetabParameter& parameter, int lower_column,
                               int nominal_column, PetabError& error) {
  // A fixed parameter's bounds play no part here, and its nominal value is not held against them.
  if (!parameter.estimate) return true;
  // Written as a negation so that NaN fails; equal bounds pass.
  if (!(parameter.lower <= parameter.upper)) {
    error = cell_fault(table, row, lower_column, "the lower bound is above the upper bound");
    return false;
  }
  // The lower bound is enough: the upper one is no smaller, and the nominal value is held between
  // them next.
  if (parameter.scale != ParameterScale::lin && !(parameter.lower > 0.0)) {
    error = cell_fault(table, row, lower_column, "a bound on a log scale must be positive");
    return false;
  }
  if (!(parameter.lower <= parameter.nominal && parameter.nominal <= parameter.upper)) {
    error = cell_fault(table, row, nominal_column, "the nominal value is outside the bounds");
    return false;
  }
  return true;
}

}  // namespace

bool read_parameter_table(const TsvTable& table, std::vector<PetabParameter>& parameters, PetabError& error) {
  int id_column, scale_column, lower_column, upper_column, nominal_column, estimate_column;
  if (!required_column(table, "parameterId", id_column, error) ||
      !required_column(table, "parameterScale", scale_column, error) ||
      !required_column(table, "lowerBound", lower_column, error) ||
      !required_column(table, "upperBound", upper_column, error) ||
      !required_column(table, "nominalValue", nominal_column, error) ||
      !required_column(table, "estimate", estimate_column, error)) {
    return false;
  }
  static const std::vector<std::pair<std::string, ParameterScale>> scales = {
      {"lin", ParameterScale::lin}, {"log", ParameterScale::log}, {"log10", ParameterScale::log10}};
  static const std::vector<std::pair<std::string, PriorType>> prior_types = {
      {"", PriorType::none},
      {"uniform", PriorType::uniform},
      {"normal", PriorType::normal},
      {"laplace", PriorType::laplace},
      {"logNormal", PriorType::log_normal},
      {"logLaplace", PriorType::log_laplace},
      {"parameterScaleUniform", PriorType::parameter_scale_uniform},
      {"parameterScaleNormal", PriorType::parameter_scale_normal},
      {"parameterScaleLaplace", PriorType::parameter_scale_laplace}};
  const int prior_column = table.column("objectivePriorType");
  const int prior_parameters_column = table.column("objectivePriorParameters");
  for (size_t row = 0; row < table.rows.size(); ++row) {
    PetabParameter parameter;
    if (!new_id_cell(table, row, id_column, parameters, "parameter", parameter.id, error)) return false;
    const std::string& estimate = table.rows[row][static_cast<size_t>(estimate_column)];
    if (estimate != "0" && estimate != "1") {
      error = cell_fault(table, row, estimate_column, "'" + estimate + "' is neither 0 nor 1");
      return false;
    }
    // Set before the bounds are read, because number_cell takes its negation for them and
    // parameter_values_in_order skips fixed rows.
    parameter.estimate = estimate == "1";
    if (!choice_cell(table, row, scale_column, scales, "a scale", parameter.scale, error) ||
        !number_cell(table, row, lower_column, !parameter.estimate, parameter.lower, error) ||
        !number_cell(table, row, upper_column, !parameter.estimate, parameter.upper, error) ||
        !number_cell(table, row, nominal_column, false, parameter.nominal, error) ||
        !parameter_values_in_order(table, row, parameter, lower_column, nominal_column, error)) {
      return false;
    }
    // Without the type column the prior stays none, and the parameters column is then not looked
    // at.
    if (prior_column >= 0) {
      if (!choice_cell(table, row, prior_column, prior_types, "a prior type", parameter.prior, error)) return false;
      if (parameter.prior != PriorType::none &&
          !prior_parameters_cell(table, row, prior_parameters_column, parameter, error)) {
        return false;
      }
    }
    parameters.push_back(parameter);
  }
  return true;
}

}  // namespace estimator
