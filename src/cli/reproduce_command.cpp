#include <algorithm>
#include <cstdio>
#include <optional>

#include "cli/command_support.h"
#include "common/message_text.h"
#include "cli/study_commands.h"
#include "common/number_text.h"
#include "study/petab_replicate.h"
#include "study/study_replicate.h"
#include "study/study_results.h"

namespace estimator {

namespace {

// One number per line, each ended by a newline; a count of 0 gives an empty text.
std::string exact_lines(const double* values, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += exact_number(values[i]) + "\n";
  return text;
}


// The files that repeat a replicate of a study on a PEtab problem, and the
// fit that repeats it.
int reproduce_petab_replicate(const StudyDefinition& definition, const StudyKey& key, const ReproduceOptions& options) {
  const PetabReplicates replicates(definition);
  std::error_code error;
  std::filesystem::create_directories(options.directory, error);
  if (error) return report_failure(options.directory.string() + ": cannot create: " + error.message());
  for (const auto& [name, content] : replicates.replicate_files(key)) {
    const std::string problem = write_file_atomically(options.directory / name, content);
    if (!problem.empty()) return report_failure(problem);
  }
  const int32_t seed = search_seed(definition, key.replicate);
  const std::string directory = one_line(options.directory.string());
  std::printf("%d\n", static_cast<int>(seed));
  std::fprintf(stderr, "%s: wrote %s; estimator-study fit %s/problem.yaml --starts %d --seed %d --out OUT repeats the replicate\n",
               program, directory.c_str(), directory.c_str(), definition.starts, static_cast<int>(seed));
  return std::fflush(stdout) == 0 ? 0 : report_failure("cannot write to standard output");
}

// The plan code of --plan (a PEtab study's plan by its name) or --count;
// false with the line to print.
bool plan_code_of(const StudyDefinition& definition, const ReproduceOptions& options, int& code, std::string& problem) {
  code = options.count;
  if (options.plan.empty()) return true;
  if (!definition.is_petab) {
    problem = options.database.string() + ": --plan reaches the plans of a study on a PEtab problem; this study's "
                                          "rows are reached by --count";
    return false;
  }
  std::string names;
  for (const int candidate : plan_codes(definition)) {
    if (plan_name(definition, candidate) == options.plan) {
      code = candidate;
      return true;
    }
    names += (names.empty() ? "" : ", ") + plan_name(definition, candidate);
  }
  problem = options.database.string() + ": the study has no plan named " + options.plan + "; its plans are " + names;
  return false;
}

// A key's inputs as the files of a run directory hold them, whichever
// model's inputs they come from.
struct ReproducedInputs {
  std::vector<double> initial_state, exact_parameters, lower_bounds, upper_bounds;  // no bounds: no search box
  std::vector<std::vector<double>> noise;
};

template <class Inputs>
ReproducedInputs reproduced_inputs(const StudyDefinition& definition, const StudyKey& key) {
  Inputs inputs;
  make_study_inputs(definition, key, inputs);
  ReproducedInputs files;
  files.initial_state.assign(inputs.initial_state.begin(), inputs.initial_state.end());
  files.exact_parameters.assign(inputs.exact_parameters.begin(), inputs.exact_parameters.end());
  for (const auto& row : inputs.noise) files.noise.emplace_back(row.begin(), row.end());
  // Only a model file's study may give its own search box.
  if constexpr (requires { inputs.lower_bounds; }) {
    files.lower_bounds = inputs.lower_bounds;
    files.upper_bounds = inputs.upper_bounds;
  }
  return files;
}

}  // namespace

std::string ReproduceOptions::validate() const {
  return estimator.empty() || parse_estimator(estimator) ? "" : "--estimator: " + unknown_estimator(estimator);
}


int reproduce_command(const ReproduceOptions& options) {
  // The options first: a mistyped one writes nothing.
  const std::string bad_option = options.validate();
  if (!bad_option.empty()) return report_failure(bad_option);
  try {
    const auto [store, definition] = open_study_results(options.database, true);
    // Without --estimator: genetic, the one estimator of a PEtab study's rows.
    const std::optional<Estimator> estimator =
        options.estimator.empty() ? (definition.is_petab ? Estimator::multistart : Estimator::genetic)
                                  : parse_estimator(options.estimator);
    int code = 0;
    std::string plan_problem;
    if (!plan_code_of(definition, options, code, plan_problem)) return report_failure(plan_problem);
    const std::vector<int>& counts = definition.measurement_counts;
    const bool known = std::find(definition.noise_levels.begin(), definition.noise_levels.end(), options.level) !=
                           definition.noise_levels.end() &&
                       (code < 0 ? has_plan_code(definition, code)
                                 : std::find(counts.begin(), counts.end(), code) != counts.end()) &&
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
                            estimator_name(*estimator) + ", level " + exact_number(options.level) + ", " +
                            (options.plan.empty() ? "count " + std::to_string(options.count) : "plan " + options.plan) +
                            ", replicate " + std::to_string(options.replicate) + "); its estimators are " + estimators);
    }
    if (definition.is_petab) return reproduce_petab_replicate(definition, {options.level, code, options.replicate, *estimator}, options);
    // The inputs of the key, on either model: a model file's study needs no
    // module for them.
    const StudyKey key{options.level, options.count, options.replicate, *estimator};
    const ReproducedInputs in = definition.model ? reproduced_inputs<ModelExperimentInputs>(definition, key)
                                                 : reproduced_inputs<ExperimentInputs>(definition, key);

    // The level only selects a noise file: a table of any level is written
    // to the file of a level that has one.
    const int file_level = options.level == 10.0 ? 10 : options.level == 15.0 ? 15 : 5;
    const int written_level = in.noise.empty() ? 0 : file_level;
    std::string table;
    for (const std::vector<double>& row : in.noise) {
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
        {"exact_parameters.txt", exact_lines(in.exact_parameters.data(), static_cast<int>(in.exact_parameters.size()))},
        {"Noise_measurements.txt", std::to_string(written_level) + " " + std::to_string(options.count) + "\n"},
        {"Noise_5.txt", written_level == 5 ? table : ""},
        {"Noise_10.txt", written_level == 10 ? table : ""},
        {"Noise_15.txt", written_level == 15 ? table : ""},
    };
    // A study on the model's own [initial_values] leaves the initial state
    // to the model, so that it follows the parameters there too.
    if (!definition.model_initial_values) {
      files.insert(files.begin(), {"initial_data.txt", exact_lines(in.initial_state.data(), static_cast<int>(in.initial_state.size()))});
    }
    // A model file's study: the model as the study holds it, beside the inputs.
    if (definition.model) files.push_back({"model.toml", definition.model->canonical_text});
    // Its search box, if it gives one, read back by inspect --bounds.
    const bool bounded = !in.lower_bounds.empty();
    if (bounded) {
      files.push_back({"lower_bounds.txt", exact_lines(in.lower_bounds.data(), static_cast<int>(in.lower_bounds.size()))});
      files.push_back({"upper_bounds.txt", exact_lines(in.upper_bounds.data(), static_cast<int>(in.upper_bounds.size()))});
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
