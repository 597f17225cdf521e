/*
 * Turns a model's parameter and observable names into the labels and database columns of its
 * study. The column list from stored_row_columns is the central piece: its order is the order in
 * which rows are stored, and column_name_problem builds the same list to find clashes before a
 * table is made. quoted_identifier then makes each name usable in SQL.
 */
#include "study/study_shape.h"

#include <cctype>
#include <cstdio>
#include <set>

#include "common/run_constants.h"

namespace estimator {

const StudyShape& builtin_study_shape() {
  // Built once, on the first call, and kept until the program ends, so callers may hold the
  // reference.
  static const StudyShape shape{{"lambda_1", "lambda_2", "k_1", "k_2"}, {"y0_plus_y2", "y4", "y5"}, true};
  return shape;
}

std::string noise_level_text(const StudyShape& shape, double level) {
  char text[48];
  // The doubled percent sign prints one: level 5 gives "5 %".
  std::snprintf(text, sizeof text, shape.noise_scales ? "σ × %g" : "%g %%", level);
  return text;
}

const char* noise_level_name(const StudyShape& shape) { return shape.noise_scales ? "noise scale" : "noise level"; }

StudyShape model_study_shape(const ModelDefinition& model) {
  StudyShape shape;
  shape.builtin = false;
  shape.parameter_names = model.parameters;
  for (size_t k = 0; k < model.observables.size(); ++k) shape.observable_names.push_back(model_observable_label(model, k));
  return shape;
}

std::vector<std::string> stored_row_columns(const StudyShape& shape) {
  const std::vector<std::string>& names = shape.parameter_names;
  // With 4 parameters and 3 observables the list has 52 names. The store takes the last 2 or 5
  // names per parameter from its end, so a new column placed there would shift those slices.
  std::vector<std::string> columns = {"noise_level", "measurement_count", "replicate", "seed"};
  for (const std::string& name : names) columns.push_back(name);
  for (const std::string& name : names) columns.push_back("relative_error_" + name);
  columns.push_back("common_relative_error");
  columns.push_back("functional");
  for (int k = 1; k <= shape.observable_count(); ++k) columns.push_back("variance_estimate_" + std::to_string(k));
  for (const char* fixed : {"generations", "elapsed_seconds", "status", "has_intervals"}) columns.push_back(fixed);
  for (const std::string& name : names) {
    columns.push_back("interval_lower_" + name);
    columns.push_back("interval_upper_" + name);
  }
  for (const char* fixed : {"estimator", "search_gap", "failure_reason"}) columns.push_back(fixed);
  for (const std::string& name : names) columns.push_back("standard_error_" + name);
  for (const std::string& name : names) {
    columns.push_back("wald_lower_" + name);
    columns.push_back("wald_upper_" + name);
  }
  for (const std::string& name : names) columns.push_back("estimator_standard_error_" + name);
  for (const std::string& name : names) columns.push_back("wald_quantile_" + name);
  return columns;
}

namespace {

bool identifier(const std::string& name) {
  if (name.empty() || name.size() > max_model_name_bytes) return false;
  // The cast matters: a negative char passed to the character tests is undefined behaviour.
  if (!(std::isalpha(static_cast<unsigned char>(name[0])) || name[0] == '_')) return false;
  for (const char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

std::string lower_case(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string column_name_problem(const StudyShape& shape) {
  if (shape.parameter_names.empty() || shape.parameter_count() > max_model_parameters) {
    return "a study needs 1 to " + std::to_string(max_model_parameters) + " parameters";
  }
  if (shape.observable_names.empty() || shape.observable_count() > max_model_observables) {
    return "a study needs 1 to " + std::to_string(max_model_observables) + " observables";
  }
  for (const std::string& name : shape.parameter_names) {
    if (!identifier(name)) return "the parameter name '" + name + "' is not an identifier";
  }
  std::set<std::string> seen;
  for (const std::string& column : stored_row_columns(shape)) {
    // Clashes are sought among derived columns too: parameters "a" and "relative_error_a" collide,
    // as do "K" and "k", or "Seed" and the fixed "seed".
    if (!seen.insert(lower_case(column)).second) {
      return "the study database would have two columns named '" + column +
             "' (a parameter's name clashes with a column of the store; rename the parameter)";
    }
  }
  return "";
}

std::string quoted_identifier(const std::string& name) {
  std::string quoted = "\"";
  // A quote inside a name is doubled, as SQL requires: a"b becomes "a""b".
  for (const char c : name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace estimator
