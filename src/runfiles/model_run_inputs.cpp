#include "runfiles/model_run_inputs.h"

#include "measurements/even_plan.h"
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
      error = {name, "number " + std::to_string(values.size() + 1) + ": " + reader.error()};
      return false;
    }
    values.push_back(value);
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
  table.assign(static_cast<size_t>(rows), std::vector<double>(static_cast<size_t>(columns), 0.0));
  // A table of another shape belongs to another grid or model: its rows
  // would meet the wrong times, or leave the last ones without noise.
  const auto wrong_shape = [&](const std::string& found) {
    error.problem = found + "; the model needs " + std::to_string(rows) + " rows (steps + 1) of " +
                    std::to_string(columns) + " numbers (one per measured component)";
    return false;
  };
  NumberReader reader(stream);
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      switch (reader.read_double(table[static_cast<size_t>(row)][static_cast<size_t>(column)])) {
        case NumberReader::Result::number: break;
        case NumberReader::Result::end_of_input:
          return wrong_shape("the table ends after " + std::to_string(row) + " rows" +
                             (column > 0 ? " and " + std::to_string(column) + (column == 1 ? " number" : " numbers") +
                                               " of the next"
                                         : std::string()));
        case NumberReader::Result::bad_token:
          error.problem = "row " + std::to_string(row + 1) + " (grid index " + std::to_string(row) + "), number " +
                          std::to_string(column + 1) + ": " + reader.error();
          return false;
        case NumberReader::Result::read_error: error.problem = reader.error(); return false;
      }
    }
  }
  double extra = 0.0;
  switch (reader.read_double(extra)) {
    case NumberReader::Result::end_of_input: return true;
    case NumberReader::Result::read_error: error.problem = reader.error(); return false;
    default: return wrong_shape("the table holds more than " + std::to_string(rows) + " rows");
  }
}

bool read_model_start(const std::filesystem::path& directory, const ModelDefinition& model,
                      std::vector<double>& initial_state, std::vector<double>& exact_parameters, InputError& error) {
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
  std::string key;
  size_t parameter = 0;
  const std::string problem =
      parameter_box_problem(inputs.lower_bounds, inputs.upper_bounds, inputs.exact_parameters, key, parameter);
  if (problem.empty()) return true;
  const std::string where = parameter < n ? "number " + std::to_string(parameter + 1) + " (parameter " +
                                               model.parameters[parameter] + "): "
                                         : std::string();
  error = {key == "lower_bounds" ? lower_bounds_file : upper_bounds_file, where + problem};
  return false;
}

namespace {

bool present(const std::filesystem::path& directory, const char* name) {
  std::error_code ignored;
  return std::filesystem::exists(directory / name, ignored);
}

}  // namespace

bool read_adaptive_model_start(const std::filesystem::path& directory, const ModelDefinition& model,
                         ModelExperimentInputs& in, InputError& error) {
  const bool own_parameters = !present(directory, exact_parameters_file);
  if (own_parameters) {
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
  in.model_initial_values = !present(directory, initial_data_file);
  if (!in.model_initial_values) {
    return read_exact_count(directory, initial_data_file, model.states.size(), "states", in.initial_state, error);
  }
  for (size_t i = 0; i < model.states.size(); ++i) {
    if (i >= model.initial_values.size() || !model.initial_values[i]) {
      error = {initial_data_file, "cannot open it, and the model gives no initial value for the state '" +
                                      model.states[i] + "'"};
      return false;
    }
  }
  ModelEvaluator trees(model);
  in.initial_state.resize(model.states.size());
  trees.initial_state(in.exact_parameters.data(), in.initial_state.data());
  return true;
}

bool read_model_run_inputs(const std::filesystem::path& directory, const ModelDefinition& model,
                           ModelRunInputs& inputs, InputError& error, bool even_plan_wanted) {
  ModelExperimentInputs& in = inputs.experiment;
  const bool adaptive = model.integrator == ModelDefinition::Integrator::cvodes;
  if (adaptive ? !read_adaptive_model_start(directory, model, in, error)
               : !read_model_start(directory, model, in.initial_state, in.exact_parameters, error)) {
    return false;
  }
  InputStream settings;
  if (!open_input(directory, noise_settings_file, settings, error)) return false;
  if (!read_noise_settings(settings.get(), inputs.noise_level, inputs.measurement_count, error)) return false;
  std::string plan_problem;
  if (even_plan_wanted) {
    plan_problem = adaptive ? even_plan_times(inputs.measurement_count, model.final_time, in.plan_times, in.plan)
                            : even_plan(inputs.measurement_count, model.steps, in.plan);
  }
  if (!plan_problem.empty()) {
    error = {noise_settings_file, plan_problem};
    return false;
  }
  in.noise.clear();
  if (const char* noise_file = noise_file_name(inputs.noise_level)) {
    InputStream noise;
    if (!open_input(directory, noise_file, noise, error)) return false;
    // A cvodes model's noise: one row per plan point.
    const int rows = adaptive ? in.plan.count : model.steps + 1;
    if (!read_model_noise_table(noise.get(), rows, static_cast<int>(model.components.size()), in.noise, error)) {
      if (adaptive) {
        const size_t at = error.problem.find(" rows (steps + 1)");
        if (at != std::string::npos) error.problem.replace(at, 17, " rows (one per plan point)");
      }
      error.file = noise_file;
      return false;
    }
  }
  return true;
}

}  // namespace estimator
