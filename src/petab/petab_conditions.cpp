/*
 * Reads one condition table into the problem, and can be called for several tables in turn. The
 * header is matched to a target list shared by all tables, then each row becomes a condition with
 * one value per target. The parameter table must be loaded beforehand, because ids in cells are
 * checked against it.
 */
#include <algorithm>

#include "petab/petab_cells.h"
#include "petab/petab_reading.h"

namespace estimator {

bool read_condition_table(const TsvTable& table, PetabProblem& problem, PetabError& error) {
  int id_column;
  if (!required_column(table, "conditionId", id_column, error)) return false;
  // 1. Every column but the id and the name overrides a model symbol.
  std::vector<std::pair<int, size_t>> targets;  // column, target index
  for (size_t column = 0; column < table.header.size(); ++column) {
    const std::string& name = table.header[column];
    if (static_cast<int>(column) == id_column || name == "conditionName") continue;
    if (!is_petab_id(name)) {
      error = {table.file, 1, name, "a condition column must be the id of a model symbol"};
      return false;
    }
    auto& known = problem.condition_targets;
    auto found = std::find(known.begin(), known.end(), name);
    if (found == known.end()) {
      known.push_back(name);
      problem.condition_target_files.push_back(table.file);
      // Conditions from earlier tables get a default entry for the new target, so every values
      // list stays as long as condition_targets. If one table has columns a and b and the next has
      // b and c, the first table's conditions gain a third entry for c.
      for (PetabCondition& condition : problem.conditions) condition.values.emplace_back();
      // push_back may have moved the elements, so the iterator is taken afresh.
      found = known.end() - 1;
    }
    targets.emplace_back(static_cast<int>(column), static_cast<size_t>(found - known.begin()));
  }
  // 2. One condition per row: a number (NaN or empty keeps the model's
  //    value) or a parameter's id per target.
  for (size_t row = 0; row < table.rows.size(); ++row) {
    PetabCondition condition;
    if (!new_id_cell(table, row, id_column, problem.conditions, "condition", condition.id, error)) return false;
    // Sized to all known targets, not just this table's columns; those the table lacks keep the
    // default value.
    condition.values.resize(problem.condition_targets.size());
    for (const auto& [column, target] : targets) {
      NumberOrId& value = condition.values[target];
      if (!number_or_id_cell(table, row, column, value, error)) return false;
      if (value.is_id() && problem.parameter_index(value.id) < 0) {
        error = cell_fault(table, row, column, "'" + value.id + "' is not in the parameter table");
        return false;
      }
    }
    problem.conditions.push_back(std::move(condition));
  }
  return true;
}

}  // namespace estimator
