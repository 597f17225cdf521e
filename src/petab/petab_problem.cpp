/*
 * Loads a whole problem from its YAML file: the file list first, then the parameter, condition,
 * observable and measurement tables, their readers adding to one shared result. The first fault
 * ends it.
 */
#include "petab/petab_problem.h"

#include "petab/petab_reading.h"

namespace estimator {

// Scans the table in order on every call, so its cost grows with the number of parameters.
int PetabProblem::parameter_index(const std::string& id) const {
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (parameters[i].id == id) return static_cast<int>(i);
  }
  return -1;
}

namespace {

using TableReader = bool (*)(const TsvTable&, PetabProblem&, PetabError&);

bool read_tables(const std::vector<std::filesystem::path>& files, TableReader reader, PetabProblem& problem,
                 PetabError& error) {
  for (const std::filesystem::path& file : files) {
    // A new table per file, while `problem` carries over from one file to the next.
    TsvTable table;
    if (!read_tsv_file(file, table, error) || !reader(table, problem, error)) return false;
  }
  return true;
}

}  // namespace

bool read_petab_problem(const std::filesystem::path& path, PetabProblem& problem, PetabError& error) {
  // Built aside, so `problem` is left untouched when a step fails.
  PetabProblem result;
  if (!read_petab_yaml(path, result.files, error)) return false;
  // The order matters: conditions and measurements name parameters,
  // measurements name conditions and observables.
  TsvTable parameter_table;
  if (!read_tsv_file(result.files.parameter_file, parameter_table, error) ||
      !read_parameter_table(parameter_table, result.parameters, error) ||
      !read_tables(result.files.condition_files, read_condition_table, result, error) ||
      !read_tables(result.files.observable_files, read_observable_table, result, error) ||
      !read_tables(result.files.measurement_files, read_measurement_table, result, error)) {
    return false;
  }
  problem = std::move(result);
  return true;
}

}  // namespace estimator
