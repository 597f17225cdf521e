/*
 * Reads the numeric files of a run directory at the sizes a model dictates: one number per state
 * or parameter, and a noise table of fixed shape. Unlike the fixed-size readers, these refuse
 * surplus numbers as well as missing ones. The order of calls matters: the exact parameters must
 * be in the inputs before read_model_bounds, which checks the box against them, and before a
 * model's own initial state can be evaluated from them.
 */
#include "runfiles/model_run_inputs.h"

#include "runfiles/number_reader.h"
#include "usermodel/model_evaluator.h"

namespace estimator {

namespace {

constexpr const char* lower_bounds_file = "lower_bounds.txt";
constexpr const char* upper_bounds_file = "upper_bounds.txt";

// Every number of a file, which must hold exactly `count` of them.
bool read_exact_count(const std::filesystem::path& directory, const char* name, size_t count, const char* what,
                      std::vector<double>& values, InputError& error) {
  InputStream stream;
  if (!open_input(directory, name, stream, error)) return false;
  NumberReader reader(stream.get());
  values.clear();
  for (;;) {
    double value = 0.0;
    const NumberReader::Result got = reader.read_double(value);
    if (got == NumberReader::Result::end_of_input) break;
    if (got != NumberReader::Result::number) {
      // `values` holds the numbers accepted so far, so a bad third token finds a size of 2 and is
      // reported as number 3.
      error = {name, "number " + std::to_string(values.size() + 1) + ": " + reader.error()};
      return false;
    }
    values.push_back(value);
    // One number too many is enough to prove the file too long, so the rest is not read: with a
    // count of 3, the loop stops at size 4.
    if (values.size() > count) break;
  }
  if (values.size() != count) {
    error = {name, std::string(values.size() > count ? "more" : "fewer") + " numbers than the model's " +
                       std::to_string(count) + " " + what};
    return false;
  }
  return true;
}

}  // namespace

bool read_model_noise_table(std::FILE* stream, int rows, int columns, std::vector<std::vector<double>>& table,
                            InputError& error) {
  // All rows are sized up front, since read_table_rows writes by index.
  table.assign(static_cast<size_t>(rows), std::vector<double>(static_cast<size_t>(columns), 0.0));
  // A table of another shape belongs to another grid or model: its rows
  // would meet the wrong times, or leave the last ones without noise.
  const auto wrong_shape = [&](const std::string& found) {
    error.problem = found + "; the model needs " + std::to_string(rows) + " rows (steps + 1) of " +
                    std::to_string(columns) + " numbers (one per measured component)";
    return false;
  };
  NumberReader reader(stream);
  const TableRead read = read_table_rows(reader, table, rows, columns, error.problem);
  if (read.end == TableRead::End::failed) return false;
  if (read.end == TableRead::End::early) {
    // `column` counts the numbers of the unfinished row. With 3 columns, a file of 7 numbers gives
    // row 2 and column 1: "ends after 2 rows and 1 number of the next".
    const int row = read.rows, column = read.numbers;
    return wrong_shape("the table ends after " + std::to_string(row) + " rows" +
                       (column > 0 ? " and " + std::to_string(column) + (column == 1 ? " number" : " numbers") +
                                         " of the next"
                                   : std::string()));
  }
  // The table is full here, so one further read tells an exact fit from a longer file. The default
  // case takes a bad token as well as a number, so trailing text also counts as surplus.
  double extra = 0.0;
  switch (reader.read_double(extra)) {
    case NumberReader::Result::end_of_input: return true;
    case NumberReader::Result::read_error: error.problem = reader.error(); return false;
    default: return wrong_shape("the table holds more than " + std::to_string(rows) + " rows");
  }
}

bool read_model_start(const std::filesystem::path& directory, const ModelDefinition& model,
                      std::vector<double>& initial_state, std::vector<double>& exact_parameters, InputError& error) {
  // The second file is read only if the first succeeded, so `error` describes the first one that
  // failed.
  return read_exact_count(directory, initial_data_file, model.states.size(), "states", initial_state, error) &&
         read_exact_count(directory, exact_parameters_file, model.parameters.size(), "parameters", exact_parameters,
                          error);
}

bool read_model_bounds(const std::filesystem::path& directory, const ModelDefinition& model,
                       ModelExperimentInputs& inputs, InputError& error) {
  const size_t n = model.parameters.size();
  if (!read_exact_count(directory, lower_bounds_file, n, "parameters", inputs.lower_bounds, error) ||
      !read_exact_count(directory, upper_bounds_file, n, "parameters", inputs.upper_bounds, error)) {
    return false;
  }
  // parameter_box_problem reports through these two which bound is at fault and which parameter,
  // counted from 0.
  std::string key;
  size_t parameter = 0;
  const std::string problem =
      parameter_box_problem(inputs.lower_bounds, inputs.upper_bounds, inputs.exact_parameters, key, parameter);
  if (problem.empty()) return true;
  // The range check keeps an index outside the model's parameters from being used to look up a
  // name; the message then goes without a position. Index 0 is shown as number 1.
  const std::string where = parameter < n ? "number " + std::to_string(parameter + 1) + " (parameter " +
                                               model.parameters[parameter] + "): "
                                         : std::string();
  // Any key other than "lower_bounds" is charged to the upper bounds file.
  error = {key == "lower_bounds" ? lower_bounds_file : upper_bounds_file, where + problem};
  return false;
}

namespace {

// The error_code overload does not throw; a lookup that fails gives false, so the file counts as
// left out.
bool present(const std::filesystem::path& directory, const char* name) {
  std::error_code ignored;
  return std::filesystem::exists(directory / name, ignored);
}

}  // namespace

bool read_adaptive_model_start(const std::filesystem::path& directory, const ModelDefinition& model,
                         ModelExperimentInputs& in, InputError& error) {
  // The parameters are settled before the initial state because the model's own initial values are
  // evaluated from them further down.
  const bool own_parameters = !present(directory, exact_parameters_file);
  if (own_parameters) {
    // Every parameter is checked before in.exact_parameters is cleared, so a missing value leaves
    // the previous contents in place and is reported by the parameter's name.
    for (size_t j = 0; j < model.parameters.size(); ++j) {
      if (j >= model.parameter_values.size() || !model.parameter_values[j]) {
        error = {exact_parameters_file, "cannot open it, and the model gives no value for the parameter '" +
                                            model.parameters[j] + "'"};
        return false;
      }
    }
    in.exact_parameters.clear();
    for (const auto& value : model.parameter_values) in.exact_parameters.push_back(*value);
  } else if (!read_exact_count(directory, exact_parameters_file, model.parameters.size(), "parameters",
                               in.exact_parameters, error)) {
    return false;
  }
  // Set on both paths, so a value left from an earlier use of `in` cannot survive.
  in.model_initial_values = !present(directory, initial_data_file);
  if (!in.model_initial_values) {
    return read_exact_count(directory, initial_data_file, model.states.size(), "states", in.initial_state, error);
  }
  // A state without an initial value is refused by name before the evaluator is built.
  for (size_t i = 0; i < model.states.size(); ++i) {
    if (i >= model.initial_values.size() || !model.initial_values[i]) {
      error = {initial_data_file, "cannot open it, and the model gives no initial value for the state '" +
                                      model.states[i] + "'"};
      return false;
    }
  }
  ModelEvaluator trees(model);
  // The evaluator is handed a bare pointer, so the vector must already have room for one value per
  // state.
  in.initial_state.resize(model.states.size());
  trees.initial_state(in.exact_parameters.data(), in.initial_state.data());
  return true;
}

}  // namespace estimator
