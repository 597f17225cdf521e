#pragma once

#include <string>
#include <vector>

#include "usermodel/model_definition.h"

namespace estimator {

// What a study's rows hold: its model's parameters and observables, by name.
// The built-in model's shape gives the columns, headers and labels studies
// always had; a model file's shape takes the file's names.
struct StudyShape {
  std::vector<std::string> parameter_names;
  // Labels of the observables: a plain sum names its components joined by
  // "_plus_", any other is "observable_K" (from 1).
  std::vector<std::string> observable_names;
  bool builtin = true;
  // A PEtab problem's study: its levels are noise scales (every sigma times
  // the level), not percent.
  bool noise_scales = false;

  int parameter_count() const { return static_cast<int>(parameter_names.size()); }
  int observable_count() const { return static_cast<int>(observable_names.size()); }
};

const StudyShape& builtin_study_shape();

// A level as the pictures and pages name it: "5 %", or "σ × 0.5" for a
// noise scale; and what the levels are: "noise level" or "noise scale".
std::string noise_level_text(const StudyShape& shape, double level);
const char* noise_level_name(const StudyShape& shape);

// The shape of a model file's model.
StudyShape model_study_shape(const ModelDefinition& model);

// The columns of a stored row, in the order the codec reads them: the key
// and seed, the estimates, relative errors, functional, variance estimates,
// generations, status, profile intervals, the estimator's columns, the
// standard errors and the Wald bounds.
std::vector<std::string> stored_row_columns(const StudyShape& shape);

// Why the shape's columns cannot name a table's columns: a parameter name
// that is not an identifier of the model grammar, or a column that two
// names would share (SQLite compares names without case). Empty when none.
std::string column_name_problem(const StudyShape& shape);

// `name` as a quoted SQL identifier.
std::string quoted_identifier(const std::string& name);

}  // namespace estimator
