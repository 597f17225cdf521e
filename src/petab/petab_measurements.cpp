/*
 * Reads a measurement table row by row into the problem, resolving ids to positions and checking
 * each value before the row is stored. The observables, conditions and parameters must already be
 * loaded, since rows are matched against them and the observable decides the sign rule and the
 * placeholder counts. Reading stops at the first fault, which leaves the rows before it in the
 * problem. The table itself is appended only after its last row has passed.
 */
#include <cmath>

#include "petab/petab_cells.h"
#include "petab/petab_reading.h"

namespace estimator {

namespace {

// The position of the id in the cell among `items` (by their `id`); -1 and
// a fault naming `what` when unknown.
template <typename Item>
bool known_id(const TsvTable& table, size_t row, int column, const std::vector<Item>& items, const char* what,
              int& index, PetabError& error) {
  // A linear search with exact comparison; the first match wins. `index` keeps its earlier value
  // when nothing matches.
  const std::string& cell = table.rows[row][static_cast<size_t>(column)];
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i].id == cell) {
      index = static_cast<int>(i);
      return true;
    }
  }
  error = cell_fault(table, row, column, "'" + cell + "' is not a known " + what);
  return false;
}

// The overrides of a row: exactly as many as the formula's placeholders,
// each a number or a parameter of the table.
bool overrides_cell(const TsvTable& table, size_t row, const char* column_name, int placeholders,
                    const PetabProblem& problem, std::vector<NumberOrId>& values, PetabError& error) {
  // The column is optional: without it the list stays empty, which is accepted only for a formula
  // with no placeholders.
  const int column = table.column(column_name);
  if (column >= 0 && !number_or_id_list_cell(table, row, column, values, error)) return false;
  const int given = static_cast<int>(values.size());
  if (given != placeholders) {
    // Built by hand instead of with cell_fault, because the column may be absent and there is then
    // no cell to point to. One value for two placeholders reports placeholder 2, the first one
    // without a value.
    error = {table.file, table.lines[row], column_name,
             given < placeholders ? "placeholder " + std::to_string(given + 1) + " of the formula is left unfilled"
                                  : std::to_string(given) + " values for the formula's " +
                                        std::to_string(placeholders) + " placeholders"};
    return false;
  }
  for (const NumberOrId& value : values) {
    // A list has entries only if the column exists, provided the caller passed it in empty, so
    // `column` is a valid index here.
    if (value.is_id() && problem.parameter_index(value.id) < 0) {
      error = cell_fault(table, row, column, "'" + value.id + "' is not in the parameter table");
      return false;
    }
    if (!value.is_id() && std::isnan(value.number)) {
      error = cell_fault(table, row, column, "an override must be a number or a parameter id");
      return false;
    }
  }
  return true;
}

}  // namespace

bool read_measurement_table(const TsvTable& table, PetabProblem& problem, PetabError& error) {
  int observable_column, condition_column, time_column, measurement_column;
  // The checks stop at the first missing column, so one fault is reported and no index is used
  // unset below.
  if (!required_column(table, "observableId", observable_column, error) ||
      !required_column(table, "simulationConditionId", condition_column, error) ||
      !required_column(table, "time", time_column, error) ||
      !required_column(table, "measurement", measurement_column, error)) {
    return false;
  }
  const int preequilibration_column = table.column("preequilibrationConditionId");
  for (size_t row = 0; row < table.rows.size(); ++row) {
    PetabMeasurement point;
    point.file = table.file;
    point.row = table.lines[row];
    // The position this table will take once it is appended at the end. Appending it earlier would
    // make this index one too high.
    point.table = problem.measurement_tables.size();
    point.table_row = row;
    if (!known_id(table, row, observable_column, problem.observables, "observable", point.observable, error) ||
        !known_id(table, row, condition_column, problem.conditions, "condition", point.simulation_condition, error)) {
      return false;
    }
    // An empty cell means no pre-equilibration and leaves the field at its default; looking it up
    // would report an unknown condition.
    if (preequilibration_column >= 0 && !table.rows[row][static_cast<size_t>(preequilibration_column)].empty() &&
        !known_id(table, row, preequilibration_column, problem.conditions, "condition",
                  point.preequilibration_condition, error)) {
      return false;
    }
    if (!number_cell(table, row, time_column, false, point.time, error) ||
        !number_cell(table, row, measurement_column, false, point.measurement, error)) {
      return false;
    }
    // Infinity passes this test, while negative times and NaN fail it.
    if (!(point.time >= 0.0)) {
      error = cell_fault(table, row, time_column, "a time must be a number from 0 on, or inf");
      return false;
    }
    if (!std::isfinite(point.measurement)) {
      error = cell_fault(table, row, measurement_column, "a measurement must be finite");
      return false;
    }
    const PetabObservable& observable = problem.observables[static_cast<size_t>(point.observable)];
    // The likelihood takes the logarithm of the measurement on these scales, so zero or a negative
    // value would make the objective infinite or NaN.
    if (observable.transformation != ObservableTransformation::lin && !(point.measurement > 0.0)) {
      error = cell_fault(table, row, measurement_column,
                         "the observable '" + observable.id + "' is on a log scale: its measurements must be positive");
      return false;
    }
    // The two lists are checked separately, each against the placeholder count of its own formula.
    if (!overrides_cell(table, row, "observableParameters", observable.formula_placeholders, problem,
                        point.observable_parameters, error) ||
        !overrides_cell(table, row, "noiseParameters", observable.noise_placeholders, problem,
                        point.noise_parameters, error)) {
      return false;
    }
    // Stored only when every check of the row has passed; `point` is moved from and must not be
    // read afterwards.
    problem.measurements.push_back(std::move(point));
  }
  problem.measurement_tables.push_back(table);
  return true;
}

}  // namespace estimator
