/*
 * Turns the names used in the PEtab tables into indices and expression nodes of the imported SBML
 * model. bind_petab_model builds one lookup by id and uses it for the parameter table, the
 * condition columns (through bind_targets) and the formula symbols. The first name that cannot be
 * resolved ends the binding with an error.
 */
#include <map>

#include "petab/petab_simulation.h"

namespace estimator {

namespace {

// The model symbols by SBML id.
std::map<std::string, const SbmlSymbol*> symbols_by_id(const SbmlImport& sbml) {
  std::map<std::string, const SbmlSymbol*> by_id;
  // The map points into sbml.symbols, so it is valid only while that container stays unchanged.
  // emplace skips an id already present, so the first of two equal ids wins.
  for (const SbmlSymbol& symbol : sbml.symbols) by_id.emplace(symbol.id, &symbol);
  return by_id;
}

// Appends one target per condition column, in column order, so that bound.targets[k] describes
// entry k of a condition's values. The kind of the symbol's expression decides what the column
// sets.
bool bind_targets(const PetabProblem& problem, const std::map<std::string, const SbmlSymbol*>& by_id,
                  PetabModel& bound, PetabError& error) {
  for (size_t k = 0; k < problem.condition_targets.size(); ++k) {
    const std::string& id = problem.condition_targets[k];
    const auto found = by_id.find(id);
    const ExpressionNode* value = found != by_id.end() ? &found->second->value : nullptr;
    ConditionTarget target;
    if (value != nullptr && value->kind == ExpressionNode::Kind::parameter) {
      target.kind = ConditionTarget::Kind::parameter;
    } else if (value != nullptr && value->kind == ExpressionNode::Kind::state) {
      target.kind = ConditionTarget::Kind::state;
    } else if (value != nullptr && value->kind == ExpressionNode::Kind::constant) {
      target.kind = ConditionTarget::Kind::compartment;
    } else {
      error = {problem.condition_target_files[k], 1, id,
               found == by_id.end() ? "names nothing in the model"
                                    : "names a model symbol that a condition cannot set (a rule or reaction sets it)"};
      return false;
    }
    target.index = value->index;
    bound.targets.push_back(target);
  }
  return true;
}

}  // namespace

bool bind_petab_model(const PetabProblem& problem, const SbmlImport& sbml, PetabModel& bound, PetabError& error) {
  PetabModel result;
  result.model = sbml.model;
  const std::map<std::string, const SbmlSymbol*> by_id = symbols_by_id(sbml);
  // 1. The model's own parameter values.
  for (size_t j = 0; j < result.model.parameters.size(); ++j) {
    // The size test guards the indexing, and the emptiness test guards the dereference below.
    if (j >= result.model.parameter_values.size() || !result.model.parameter_values[j]) {
      error = {problem.files.sbml_file.string(), 0, "", "the parameter '" + result.model.parameters[j] + "' has no value"};
      return false;
    }
    result.parameter_values.push_back(*result.model.parameter_values[j]);
  }
  // 2. Parameter-table rows that set model parameters.
  for (const PetabParameter& parameter : problem.parameters) {
    const auto found = by_id.find(parameter.id);
    const bool sets = found != by_id.end() && found->second->value.kind == ExpressionNode::Kind::parameter;
    // -1 marks a row that sets no model parameter and keeps one entry per table row.
    result.model_parameter_of.push_back(sets ? found->second->value.index : -1);
  }
  // 3. Condition columns, then the formula symbols as observables.
  if (!bind_targets(problem, by_id, result, error)) return false;
  result.expressions = model_expressions(result.model);
  // Dropped so that observable k is exactly formula symbol k.
  result.expressions.observables.clear();
  for (size_t k = 0; k < problem.formula_symbols.size(); ++k) {
    const std::string& name = problem.formula_symbols[k];
    const auto found = by_id.find(name);
    const int row = problem.parameter_index(name);
    if (found == by_id.end() && row < 0) {
      error = problem.formula_symbol_places[k];
      error.problem = "'" + name + "' names nothing in the model or the parameter table";
      return false;
    }
    ExpressionNode value;  // a parameter-table value is filled in per point
    if (found != by_id.end()) value = found->second->value;
    result.expressions.observables.push_back(value);
    // The model wins when a name is in both places. For a model state followed by a name found
    // only in table row 3, the entries are -1 and 3.
    result.symbol_parameter.push_back(found == by_id.end() ? row : -1);
  }
  // Assigned only on success, so a failed binding leaves the caller's object as it was.
  bound = std::move(result);
  return true;
}

}  // namespace estimator
