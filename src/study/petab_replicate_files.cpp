// The PEtab files that repeat one replicate of a study on a PEtab problem.
#include <stdexcept>

#include "common/number_text.h"
#include "petab/petab_table.h"
#include "study/petab_replicate.h"

namespace estimator {

namespace {

std::string tsv_line(const std::vector<std::string>& cells) {
  std::string line;
  for (size_t c = 0; c < cells.size(); ++c) line += (c > 0 ? "\t" : "") + cells[c];
  return line + "\n";
}

std::string file_content(const std::filesystem::path& file) {
  std::string content;
  PetabError error;
  if (!read_petab_file(file, content, error)) throw std::runtime_error(error.message());
  return content;
}

std::string yaml_list(const std::vector<std::string>& names) {
  std::string list = "[";
  for (size_t i = 0; i < names.size(); ++i) list += (i ? ", " : "") + names[i];
  return list + "]";
}

}  // namespace

std::vector<std::pair<std::string, std::string>> PetabReplicates::replicate_files(const StudyKey& key) const {
  const PetabFiles& files = loaded_.problem.files;
  std::vector<std::pair<std::string, std::string>> written = {
      {"parameters.tsv", file_content(files.parameter_file)}, {"model.xml", file_content(files.sbml_file)}};
  std::vector<std::string> conditions, measurements, observables;
  // 1. The condition tables as they are.
  for (size_t i = 0; i < files.condition_files.size(); ++i) {
    conditions.push_back("conditions_" + std::to_string(i + 1) + ".tsv");
    written.push_back({conditions.back(), file_content(files.condition_files[i])});
  }
  // 2. The measurement tables: the plan's rows, in the problem's order,
  //    with the replicate's data; a table left without rows is left out.
  const PetabProblem problem = key_problem(key);
  std::vector<std::string> tables(loaded_.problem.measurement_tables.size());
  for (const PetabMeasurement& point : problem.measurements) {
    const TsvTable& table = loaded_.problem.measurement_tables[point.table];
    std::vector<std::string> cells = table.rows[point.table_row];
    cells[static_cast<size_t>(table.column("measurement"))] = exact_number(point.measurement);
    if (tables[point.table].empty()) tables[point.table] = tsv_line(table.header);
    tables[point.table] += tsv_line(cells);
  }
  for (size_t t = 0; t < tables.size(); ++t) {
    if (tables[t].empty()) continue;
    measurements.push_back("measurements_" + std::to_string(measurements.size() + 1) + ".tsv");
    written.push_back({measurements.back(), tables[t]});
  }
  // 3. The observable tables, every noise formula times the noise scale
  //    (the tree the key's problem holds: c * (formula)).
  for (size_t i = 0; i < files.observable_files.size(); ++i) {
    TsvTable table;
    PetabError error;
    if (!read_tsv_file(files.observable_files[i], table, error)) throw std::runtime_error(error.message());
    const int noise = table.column("noiseFormula");
    std::string text = tsv_line(table.header);
    for (std::vector<std::string> cells : table.rows) {
      if (key.noise_level != 1.0 && noise >= 0) {
        std::string& formula = cells[static_cast<size_t>(noise)];
        formula = exact_number(key.noise_level) + " * (" + formula + ")";
      }
      text += tsv_line(cells);
    }
    observables.push_back("observables_" + std::to_string(i + 1) + ".tsv");
    written.push_back({observables.back(), text});
  }
  // 4. The YAML naming them.
  written.push_back({"problem.yaml", "format_version: 1\nparameter_file: parameters.tsv\nproblems:\n- condition_files: " +
                                         yaml_list(conditions) + "\n  measurement_files: " + yaml_list(measurements) +
                                         "\n  observable_files: " + yaml_list(observables) +
                                         "\n  sbml_files: [model.xml]\n"});
  return written;
}

}  // namespace estimator
