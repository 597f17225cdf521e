#include <algorithm>
#include <cstdio>
#include <optional>

#include "cli/command_support.h"
#include "common/message_text.h"
#include "cli/study_commands.h"
#include "common/number_text.h"
#include "study/study_replicate.h"
#include "study/study_results.h"

namespace estimator {

namespace {

std::string exact_lines(const double* values, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += exact_number(values[i]) + "\n";
  return text;
}

}  // namespace

std::string ReproduceOptions::validate() const {
  return parse_estimator(estimator) ? "" : "--estimator: " + unknown_estimator(estimator);
}

int reproduce_command(const ReproduceOptions& options) {
  // The options first: a mistyped one writes nothing.
  const std::string bad_option = options.validate();
  if (!bad_option.empty()) return report_failure(bad_option);
  const std::optional<Estimator> estimator = parse_estimator(options.estimator);
  try {
    std::unique_ptr<StudyStore> store;
    StudyDefinition definition;
    open_study_results(options.database, store, definition, true);
    const bool known = std::find(definition.noise_levels.begin(), definition.noise_levels.end(), options.level) !=
                           definition.noise_levels.end() &&
                       std::find(definition.measurement_counts.begin(), definition.measurement_counts.end(),
                                 options.count) != definition.measurement_counts.end() &&
                       options.replicate >= 0 && options.replicate < definition.replicates &&
                       std::find(definition.estimators.begin(), definition.estimators.end(), *estimator) !=
                           definition.estimators.end();
    if (!known) {
      // The estimator is part of the key: naming it, and the study's own,
      // shows a key missing only for want of --estimator.
      std::string estimators;
      for (const Estimator e : definition.estimators) {
        estimators += std::string(estimators.empty() ? "" : ", ") + estimator_name(e);
      }
      return report_failure(options.database.string() + ": the study has no key (estimator " +
                            estimator_name(*estimator) + ", level " + exact_number(options.level) + ", count " +
                            std::to_string(options.count) + ", replicate " + std::to_string(options.replicate) +
                            "); its estimators are " + estimators);
    }
    // The inputs of the key, on either model: a model file's study needs no
    // module for them.
    const StudyKey key{options.level, options.count, options.replicate, *estimator};
    std::vector<double> initial_state, exact_parameters, lower_bounds, upper_bounds;
    std::vector<std::vector<double>> noise;
    if (definition.model) {
      ModelExperimentInputs inputs;
      make_model_study_inputs(definition, key, inputs);
      initial_state = inputs.initial_state;
      exact_parameters = inputs.exact_parameters;
      noise = inputs.noise;
      lower_bounds = inputs.lower_bounds;
      upper_bounds = inputs.upper_bounds;
    } else {
      StudyReplicates replicates(definition, 1);
      ExperimentInputs inputs;
      replicates.make_inputs(key, 0, inputs);
      initial_state.assign(inputs.initial_state.begin(), inputs.initial_state.end());
      exact_parameters.assign(inputs.exact_parameters.begin(), inputs.exact_parameters.end());
      for (const noise_row& row : inputs.noise) noise.emplace_back(row.begin(), row.end());
    }

    // The level only selects a noise file: a table of any level is written
    // to the file of a level that has one.
    const int file_level = options.level == 10.0 ? 10 : options.level == 15.0 ? 15 : 5;
    const int written_level = noise.empty() ? 0 : file_level;
    std::string table;
    for (const std::vector<double>& row : noise) {
      for (size_t c = 0; c < row.size(); ++c) {
        if (c > 0) table += ' ';
        table += exact_number(row[c]);
      }
      table += "\n";
    }
    std::error_code error;
    std::filesystem::create_directories(options.directory, error);
    if (error) return report_failure(options.directory.string() + ": cannot create: " + error.message());
    std::vector<std::pair<const char*, std::string>> files = {
        {"exact_parameters.txt", exact_lines(exact_parameters.data(), static_cast<int>(exact_parameters.size()))},
        {"Noise_measurements.txt", std::to_string(written_level) + " " + std::to_string(options.count) + "\n"},
        {"Noise_5.txt", written_level == 5 ? table : ""},
        {"Noise_10.txt", written_level == 10 ? table : ""},
        {"Noise_15.txt", written_level == 15 ? table : ""},
    };
    // A study on the model's own [initial_values] leaves the initial state
    // to the model, so that it follows the parameters there too.
    if (!definition.model_initial_values) {
      files.insert(files.begin(), {"initial_data.txt", exact_lines(initial_state.data(), static_cast<int>(initial_state.size()))});
    }
    // A model file's study: the model as the study holds it, beside the inputs.
    if (definition.model) files.push_back({"model.toml", definition.model->canonical_text});
    // Its search box, if it gives one, read back by inspect --bounds.
    const bool bounded = !lower_bounds.empty();
    if (bounded) {
      files.push_back({"lower_bounds.txt", exact_lines(lower_bounds.data(), static_cast<int>(lower_bounds.size()))});
      files.push_back({"upper_bounds.txt", exact_lines(upper_bounds.data(), static_cast<int>(upper_bounds.size()))});
    }
    for (const auto& [name, content] : files) {
      const std::string problem = write_file_atomically(options.directory / name, content);
      if (!problem.empty()) return report_failure(problem);
    }
    const int32_t seed = search_seed(definition, options.replicate);
    // The command that repeats the row: the genetic estimator is
    // estimator_with_seed itself; the others run through inspect.
    const std::string directory = one_line(options.directory.string());
    std::string command = "estimator_with_seed " + directory + " " + std::to_string(seed);
    if (definition.model) {
      command = "estimator-study inspect " + directory + " --model " + directory + "/model.toml --seed " +
                std::to_string(seed) + (bounded ? " --bounds" : "") + " --estimator " + estimator_name(*estimator) +
                (*estimator == Estimator::multistart ? " --starts " + std::to_string(definition.starts) : "") +
                " --out OUT";
    } else if (*estimator != Estimator::genetic) {
      command = "estimator-study inspect " + directory + " --seed " + std::to_string(seed) + " --estimator " +
                estimator_name(*estimator) +
                (*estimator == Estimator::multistart || *estimator == Estimator::weighted ? " --starts " + std::to_string(definition.starts) : "") +
                " --out OUT";
    }
    std::printf("%d\n", static_cast<int>(seed));
    std::fprintf(stderr, "%s: wrote %s; %s repeats the replicate\n", program, directory.c_str(), command.c_str());
    return std::fflush(stdout) == 0 ? 0 : report_failure("cannot write to standard output");
  } catch (const std::exception& e) {
    return report_failure(e.what());
  }
}

}  // namespace estimator
