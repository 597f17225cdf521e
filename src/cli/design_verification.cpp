#include "cli/design_verification.h"

#include <charconv>
#include <cstdio>
#include <memory>

#include "cli/command_support.h"
#include "cli/study_commands.h"
#include "common/number_text.h"
#include "study/study_results.h"
#include "study/study_summary.h"

namespace estimator {

namespace {

template <typename Values>
std::string toml_array(const Values& values) {
  std::string text = "[";
  for (size_t k = 0; k < values.size(); ++k) {
    if (k > 0) text += ", ";
    // The shortest text that reads back to the same double.
    char number[32];
    const auto written = std::to_chars(number, number + sizeof number, values[k]);
    text.append(number, written.ptr);
  }
  return text + "]";
}

}  // namespace

namespace {

// The study's model key; none for the built-in model (an empty name). The
// name is the command's own plain file name, never a path of the user's.
std::string model_line(const std::string& model_name) {
  return model_name.empty() ? std::string() : "model = \"" + model_name + "\"\n";
}

// `initial_state` empty: no such key. `sampling_plans` is the designed
// plan's table.
std::string study_text(const std::string& model_line, const std::string& initial_state, const std::string& exact,
                       double level, const std::string& sampling_plans, int compared_count, int replicates,
                       int32_t base_seed, Estimator estimator) {
  std::string text =
      "# Written by estimator-study design --verify: the designed plan beside the even plan of the\n"
      "# nearest count, with generated noise at the design's level, estimated by the design's estimator.\n";
  text.append(model_line);
  if (!initial_state.empty()) text.append("initial_state = ").append(initial_state).append("\n");
  text.append("exact_parameters = ").append(exact).append("\n");
  text.append("noise_levels = [").append(exact_number(level)).append("]\n");
  text.append("measurement_counts = [").append(std::to_string(compared_count)).append("]\n");
  text.append("replicates = ").append(std::to_string(replicates)).append("\n");
  text.append("base_seed = ").append(std::to_string(base_seed)).append("\n");
  text.append("noise = \"generated\"\n");
  text.append("estimators = [\"").append(estimator_name(estimator)).append("\"]\n\n");
  // The table comes last: every key after its header would belong to it.
  return text + sampling_plans;
}

}  // namespace

std::string verification_study_text(const state_vector& initial_state, const parameter_set& exact, double level,
                                    const std::vector<int>& designed, int compared_count, int replicates,
                                    int32_t base_seed, Estimator estimator) {
  return verification_study_text("", {initial_state.begin(), initial_state.end()}, {exact.begin(), exact.end()}, level,
                                 designed, compared_count, replicates, base_seed, estimator);
}

std::string verification_study_text(const std::string& model_name, const std::vector<double>& initial_state,
                                    const std::vector<double>& exact, double level, const std::vector<int>& designed,
                                    int compared_count, int replicates, int32_t base_seed, Estimator estimator) {
  return study_text(model_line(model_name), toml_array(initial_state), toml_array(exact), level,
                    sampling_plans_toml(designed), compared_count, replicates, base_seed, estimator);
}

std::string verification_study_times_text(const std::string& model_name, const std::vector<double>& initial_state,
                                          const std::vector<double>& exact, double level,
                                          const std::vector<double>& designed_times, int compared_count,
                                          int replicates, int32_t base_seed, Estimator estimator) {
  return study_text(model_line(model_name), initial_state.empty() ? "" : toml_array(initial_state),
                    toml_array(exact), level, sampling_plan_times_toml(designed_times), compared_count, replicates,
                    base_seed, estimator);
}

int run_verification_study(const std::filesystem::path& out, const std::string& study_text, int compared_count, int threads,
                           Estimator estimator, std::vector<ObservedErrors>& observed) {
  // 1. The study file, whole, so that the usual commands can resume and read it.
  RunCommandOptions run;
  run.study_file = out / "verify.toml";
  run.database = out / "verify.db";
  run.threads = threads;
  // Nothing outside --out is written: verify.db is opened only as itself.
  run.refuse_linked_database = true;
  const std::string problem = write_file_atomically(run.study_file, study_text);
  if (!problem.empty()) return report_failure(problem);

  // 2. The run, with its progress on stderr.
  const int status = run_study_command(run);
  if (status != 0) return status;

  // 3. The errors of the two plans from the stored rows.
  try {
    const auto [store, definition] = open_study_results(run.database, false);
    observed.clear();
    bool designed_failed = false, compared_failed = false;  // every replicate of the plan
    for (const SettingSummary& s : summarise(store->rows(), definition)) {
      if (s.estimator != estimator) continue;
      const bool designed = s.measurement_count == named_plan_code(0);
      if (!designed && s.measurement_count != compared_count) continue;
      // Without a replicate that did not fail there is nothing to observe:
      // the plan's observed columns stay empty.
      if (s.failed == s.done) {
        (designed ? designed_failed : compared_failed) = true;
        continue;
      }
      observed.push_back({designed ? std::string("designed") : std::to_string(compared_count),
                          std::vector<double>(s.are.begin(), s.are.end()),
                          std::vector<double>(s.rms_relative_error.begin(), s.rms_relative_error.end())});
    }
    if (designed_failed || compared_failed) {
      const std::string even = "the even " + std::to_string(compared_count) + "-point plan";
      const std::string plans = designed_failed && compared_failed ? "the designed plan and " + even
                                : designed_failed                  ? std::string("the designed plan")
                                                                   : even;
      std::fprintf(stderr, "estimator-study: every replicate of %s failed: no observed errors for %s\n", plans.c_str(),
                   designed_failed && compared_failed ? "them" : "it");
    }
    return 0;
  } catch (const std::exception& e) {
    return report_failure(e.what());
  }
}

}  // namespace estimator
