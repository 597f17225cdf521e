/*
 * Integrates one model from a chosen start to the times of a file, then writes the result as CSV
 * tables and a picture. simulate_command reads and checks its inputs in turn, each step using the
 * model read first, and the helpers above it build the start and the tables' text. A step that
 * fails ends the command with a reported reason, and the output directory is prepared only after
 * the integration has succeeded.
 */
#include "cli/simulate_command.h"

#include <vector>

#include "cli/command_support.h"
#include "common/message_text.h"
#include "common/number_text.h"
#include "integration/model_simulation.h"
#include "pictures/simulation_figures.h"
#include "runfiles/model_run_inputs.h"
#include "runfiles/time_file.h"
#include "usermodel/model_definition.h"

namespace estimator {

namespace {

// One line per time, states first and then observables. Both arrays are flat by time: with n = 2
// states, the second state (i = 1) at the fourth time (k = 3) is s.states[7].
std::string simulation_csv(const ModelDefinition& model, const Simulation& s) {
  const size_t n = model.states.size(), o = model.observables.size();
  std::string csv = "time";
  for (const std::string& state : model.states) csv += joined({",", state});
  // The observables' columns are fit.csv's exact_* columns: the model at
  // the given (exact) values, beside the states of the same names.
  for (size_t k = 0; k < o; ++k) csv += joined({",exact_", model_observable_label(model, k)});
  csv += "\n";
  for (size_t k = 0; k < s.times.size(); ++k) {
    csv += exact_number(s.times[k]);
    for (size_t i = 0; i < n; ++i) csv += joined({",", exact_number(s.states[k * n + i])});
    for (size_t j = 0; j < o; ++j) csv += joined({",", exact_number(s.observables[k * o + j])});
    csv += "\n";
  }
  return csv;
}

// Long form, one line for each time, state and parameter: 3 times, 2 states and 4 parameters give
// 24 lines below the header.
std::string sensitivities_csv(const ModelDefinition& model, const Simulation& s) {
  const size_t n = model.states.size(), p = model.parameters.size();
  std::string csv = "time,state,parameter,value\n";
  for (size_t k = 0; k < s.times.size(); ++k) {
    const std::string time = exact_number(s.times[k]);
    for (size_t i = 0; i < n; ++i) {
      for (size_t j = 0; j < p; ++j) {
        // In storage the state runs fastest, then the parameter, then the time, while the lines
        // run through the parameters fastest. With n = 2 and p = 3, the entry k = 1, j = 2, i = 1
        // is at (1 * 3 + 2) * 2 + 1 = 11.
        csv += joined({time, ",", model.states[i], ",", model.parameters[j], ",",
                       exact_number(s.sensitivities[(k * p + j) * n + i])});
        csv += "\n";
      }
    }
  }
  return csv;
}

// The start: the run directory's two files, or the model's own values.
std::string simulation_start(const SimulateOptions& options, const ModelDefinition& model, SimulationStart& start) {
  if (options.directory.empty()) {
    const std::string missing = model_own_start(model, start);
    return missing.empty() ? "" : one_line(options.model_file.string()) + ": " + missing;
  }
  InputError error;
  // Reset first, since the call below is handed only the initial state and the parameters;
  // whatever else the start holds keeps its default.
  start = SimulationStart{};
  if (!read_model_start(options.directory, model, start.initial_state, start.parameters, error)) {
    return (options.directory / error.file).string() + ": " + error.problem;
  }
  return "";
}

}  // namespace

int simulate_command(const SimulateOptions& options) {
  // 1. The model, the start and the times, each checked before anything is written.
  ModelDefinition model;
  ModelFileError model_error;
  if (!read_model_file(options.model_file, model, model_error)) return report_failure(model_error.message());
  SimulationStart start;
  if (const std::string problem = simulation_start(options, model, start); !problem.empty()) return report_failure(problem);
  std::vector<double> times;
  std::string problem;
  if (!read_time_file(options.times_file, times, problem)) return report_failure(problem);
  // The `if` assigns to the outer `problem` rather than declaring a new one; an empty string means
  // that the step succeeded.
  if (problem = simulation_times_problem(model, times); !problem.empty()) {
    return report_failure(one_line(options.times_file.string()) + ": " + problem);
  }
  // 2. The integration; a failure is its reason in one line.
  Simulation simulation;
  if (problem = simulate_model(model, start, times, options.sensitivities, simulation); !problem.empty()) {
    return report_failure(one_line(options.model_file.string()) + ": " + problem);
  }
  // 3. The tables, then the picture.
  if (problem = prepare_output_directory(options.out); !problem.empty()) return report_failure(problem);
  // The texts are complete before the first file is written, each paired with its file name.
  std::vector<std::pair<std::string, std::string>> files = {{"simulation.csv", simulation_csv(model, simulation)}};
  if (options.sensitivities) files.emplace_back("sensitivities.csv", sensitivities_csv(model, simulation));
  for (const auto& [name, content] : files) {
    // Each file is written atomically, but not the set: if the second fails, the first stays in
    // place.
    if (problem = write_file_atomically(options.out / name, content); !problem.empty()) {
      return report_failure((options.out / name).string() + ": " + problem);
    }
  }
  std::vector<std::string> labels;
  // The labels come from the same function as the exact_* headers, so picture and table name the
  // observables alike.
  for (size_t k = 0; k < model.observables.size(); ++k) labels.push_back(model_observable_label(model, k));
  const Picture picture = simulation_picture(options.model_file.filename().string(), static_cast<int>(model.states.size()),
                                             labels, times);
  const GnuplotOutcome drawn = draw_pictures({picture}, options.out, options.path_variable);
  if (drawn.status != GnuplotOutcome::Status::ok) {
    // The note about the CSVs holds because the loop above has written them by now, so the drawing
    // has to stay last. A missing gnuplot is still reported as a failure.
    return report_failure(drawn.message + (drawn.status == GnuplotOutcome::Status::missing ? " (the CSVs are written)" : ""));
  }
  return 0;
}

}  // namespace estimator
