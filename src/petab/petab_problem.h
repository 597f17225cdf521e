#pragma once

#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "petab/petab_table.h"
#include "usermodel/expression.h"

namespace estimator {

// The files a PEtab problem (format version 1) names, resolved against the
// YAML file's folder.
struct PetabFiles {
  std::filesystem::path yaml;
  std::filesystem::path parameter_file;
  std::filesystem::path sbml_file;
  std::vector<std::filesystem::path> condition_files;
  std::vector<std::filesystem::path> measurement_files;
  std::vector<std::filesystem::path> observable_files;
};

enum class ParameterScale { lin, log, log10 };
enum class ObservableTransformation { lin, log, log10 };
enum class NoiseDistribution { normal, laplace };
enum class PriorType {
  none, uniform, normal, laplace, log_normal, log_laplace,
  parameter_scale_uniform, parameter_scale_normal, parameter_scale_laplace
};

// A table cell that is a number or the id of a parameter.
struct NumberOrId {
  double number = std::numeric_limits<double>::quiet_NaN();
  std::string id;  // empty for a number
  bool is_id() const { return !id.empty(); }
};

// One row of the parameter table; bounds and nominal value on the linear
// scale whatever `scale` says.
struct PetabParameter {
  std::string id;
  ParameterScale scale = ParameterScale::lin;
  double lower = 0.0;
  double upper = 0.0;
  double nominal = 0.0;
  bool estimate = false;
  PriorType prior = PriorType::none;
  double prior_parameters[2] = {0.0, 0.0};
};

// One condition: a value (NaN keeps the model's or the pre-equilibrated
// value) per target of the condition table.
struct PetabCondition {
  std::string id;
  std::vector<NumberOrId> values;  // one per PetabProblem::condition_targets
};

// One observable. Both formulas are parsed trees whose names are leaves of
// kind `parameter` indexing PetabProblem::formula_symbols, `t` and `time`
// are the time, and the placeholders are leaves of kind `component`:
// observableParameter<n>_<id> (in either formula) index 2(n - 1),
// noiseParameter<n>_<id> (in the noise formula) index 2(n - 1) + 1, so
// that one interleaved list of a row's values fills both.
struct PetabObservable {
  std::string id;
  ExpressionNode formula;
  ExpressionNode noise;
  ObservableTransformation transformation = ObservableTransformation::lin;
  NoiseDistribution distribution = NoiseDistribution::normal;
  int formula_placeholders = 0;  // the highest observableParameter number
  int noise_placeholders = 0;    // the highest noiseParameter number
};

// One measurement: indices into the problem's observables and conditions
// (-1: no pre-equilibration), the time (inf: at steady state) and the
// values filling the observable's placeholders, in order.
struct PetabMeasurement {
  int observable = 0;
  int simulation_condition = 0;
  int preequilibration_condition = -1;
  double time = 0.0;
  double measurement = 0.0;
  std::vector<NumberOrId> observable_parameters;
  std::vector<NumberOrId> noise_parameters;
  std::string file;  // where the row is, for messages
  int row = 0;
  size_t table = 0;      // its table in PetabProblem::measurement_tables
  size_t table_row = 0;  // and its row there
};

// A PEtab problem in memory, every id resolved and every table checked.
struct PetabProblem {
  PetabFiles files;
  std::vector<PetabParameter> parameters;
  std::vector<std::string> condition_targets;  // the condition table's override columns
  std::vector<std::string> condition_target_files;  // the table that first has each
  std::vector<PetabCondition> conditions;
  std::vector<PetabObservable> observables;
  std::vector<PetabMeasurement> measurements;
  std::vector<std::string> formula_symbols;  // names the formulas use, first use first
  std::vector<PetabError> formula_symbol_places;  // where each is first used (problem empty)
  std::vector<TsvTable> measurement_tables;       // as read, for the simulation table's layout
  // The parameter's position in `parameters`, or -1.
  int parameter_index(const std::string& id) const;
};

// Reads the PEtab YAML at `path` into `files`. Returns false with the fault
// in `error` (unreadable, not YAML, a format version other than 1, not one
// problem, a missing or empty file list, more than one SBML file).
bool read_petab_yaml(const std::filesystem::path& path, PetabFiles& files, PetabError& error);

// Reads PEtab YAML `text` as if it were the file at `path` (whose folder
// resolves the file names); faults as read_petab_yaml.
bool parse_petab_yaml_text(const std::string& text, const std::filesystem::path& path, PetabFiles& files,
                           PetabError& error);

// Reads the problem at the YAML `path` and its tables into `problem` (the
// SBML model is not read). Returns false with the first fault, naming file,
// row and column: a missing table or column, an unparsable number,
// formula or enumeration value, an unknown or repeated observable,
// condition or parameter id, a placeholder left unfilled, a log
// transformation of a non-positive measurement, bounds or a nominal value
// out of order.
bool read_petab_problem(const std::filesystem::path& path, PetabProblem& problem, PetabError& error);

}  // namespace estimator
