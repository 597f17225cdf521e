/*
 * Runs a PEtab problem from its files to its objective at one parameter vector, and writes the
 * outcome as tab-separated text. evaluate_petab_problem loads and binds the problem, settles the
 * parameter values, simulates, and then computes the objective from the simulations. The two text
 * functions take a finished evaluation and rely on its per-measurement lists sharing the index k.
 */
#include "petab/petab_evaluation.h"

#include "common/number_text.h"
#include "petab/petab_cells.h"

namespace estimator {

// Overwrites by index, so values must already hold one entry per parameter-table row. When an id
// is repeated the last row wins, and rows before a fault have already been written.
bool read_petab_parameter_values(const std::filesystem::path& file, const PetabProblem& problem, std::vector<double>& values,
                                 PetabError& error) {
  TsvTable table;
  int id_column, value_column;
  if (!read_tsv_file(file, table, error) || !required_column(table, "parameterId", id_column, error) ||
      !required_column(table, "value", value_column, error)) {
    return false;
  }
  for (size_t row = 0; row < table.rows.size(); ++row) {
    const std::string& id = table.rows[row][static_cast<size_t>(id_column)];
    const int index = problem.parameter_index(id);
    if (index < 0) {
      error = cell_fault(table, row, id_column, "'" + id + "' is not in the parameter table");
      return false;
    }
    // The false makes an empty cell a fault instead of NaN.
    if (!number_cell(table, row, value_column, false, values[static_cast<size_t>(index)], error)) return false;
  }
  return true;
}

// The steps depend on each other: the tables name the SBML file, and binding needs both the tables
// and the imported model. An import fault is passed on as message text alone, without file, line
// or column.
bool load_petab_problem(const std::filesystem::path& yaml, PetabProblem& problem, PetabModel& bound, PetabError& error) {
  if (!read_petab_problem(yaml, problem, error)) return false;
  SbmlImport sbml;
  SbmlError sbml_error;
  if (!import_sbml_file(problem.files.sbml_file, sbml, sbml_error)) {
    error = {"", 0, "", sbml_error.message()};
    return false;
  }
  return bind_petab_model(problem, sbml, bound, error);
}

bool evaluate_petab_problem(const std::filesystem::path& yaml, const std::filesystem::path& parameters_file,
                            PetabEvaluation& evaluation, PetabError& error) {
  // 1. The tables, the model, the parameters.
  PetabEvaluation result;
  PetabModel bound;
  if (!load_petab_problem(yaml, result.problem, bound, error)) return false;
  // Nominal values come first because they give the vector its full size and stand for each
  // parameter that the optional file does not name.
  for (const PetabParameter& parameter : result.problem.parameters) result.parameter_values.push_back(parameter.nominal);
  if (!parameters_file.empty() && !read_petab_parameter_values(parameters_file, result.problem, result.parameter_values, error)) {
    return false;
  }
  // 2. The simulations, then the objective.
  if (!simulate_petab(result.problem, bound, result.parameter_values, result.simulation, error)) return false;
  const PetabSimulation& s = result.simulation;
  // The explicit return type makes the lambda hand out a reference to the stored symbol values;
  // without it each call would copy the vector.
  if (!petab_objective(result.problem, result.parameter_values, s.simulations,
                       [&s](size_t k) -> const std::vector<double>& { return s.symbols[k]; }, result.objective, error)) {
    return false;
  }
  // Moved out only after every step has succeeded, so on failure the caller's evaluation is
  // unchanged. The reference s into result is no longer used here.
  evaluation = std::move(result);
  return true;
}

// Joins the rows of all measurement tables under the first table's header. Cells other than the
// simulation are copied as their original text, so their number format does not change.
std::string simulation_table_text(const PetabEvaluation& evaluation) {
  const PetabProblem& problem = evaluation.problem;
  // front() below needs at least one table.
  if (problem.measurement_tables.empty()) return "";
  std::vector<std::string> header = problem.measurement_tables.front().header;
  for (std::string& name : header) {
    if (name == "measurement") name = "simulation";
  }
  std::string text;
  for (size_t c = 0; c < header.size(); ++c) text += (c > 0 ? "\t" : "") + header[c];
  text += "\n";
  for (size_t k = 0; k < problem.measurements.size(); ++k) {
    const PetabMeasurement& point = problem.measurements[k];
    const TsvTable& table = problem.measurement_tables[point.table];
    for (size_t c = 0; c < header.size(); ++c) {
      std::string cell;
      if (header[c] == "simulation") {
        cell = exact_number(evaluation.simulation.simulations[k]);
      } else if (const int column = table.column(header[c]); column >= 0) {
        // The column is looked up by name in the row's own table, since tables may order their
        // columns differently. If the first header is time, measurement and a later one is
        // measurement, time, the time cell comes from column 1 of the later table. A column that
        // table lacks gives an empty cell.
        cell = table.rows[point.table_row][static_cast<size_t>(column)];
      }
      text += (c > 0 ? "\t" : "") + cell;
    }
    text += "\n";
  }
  return text;
}

// Builds one line per measurement, in the order of problem.measurements, replacing the stored
// indices with the ids they refer to.
std::string residual_table_text(const PetabEvaluation& evaluation) {
  const PetabProblem& problem = evaluation.problem;
  std::string text =
      "observableId\tpreequilibrationConditionId\tsimulationConditionId\ttime\tmeasurement\tsimulation\tsigma\t"
      "residual\tnegativeLogLikelihood\n";
  for (size_t k = 0; k < problem.measurements.size(); ++k) {
    const PetabMeasurement& point = problem.measurements[k];
    const int preequilibration = point.preequilibration_condition;
    // A negative preequilibration index means there is none; its field is left empty but the tab
    // stays, so the columns keep their places.
    text += problem.observables[static_cast<size_t>(point.observable)].id + "\t" +
            (preequilibration >= 0 ? problem.conditions[static_cast<size_t>(preequilibration)].id : "") + "\t" +
            problem.conditions[static_cast<size_t>(point.simulation_condition)].id + "\t" + exact_number(point.time) +
            "\t" + exact_number(point.measurement) + "\t" + exact_number(evaluation.simulation.simulations[k]) + "\t" +
            exact_number(evaluation.objective.sigmas[k]) + "\t" + exact_number(evaluation.objective.points[k].residual) +
            "\t" + exact_number(evaluation.objective.points[k].negative_log_likelihood) + "\n";
  }
  return text;
}

}  // namespace estimator
