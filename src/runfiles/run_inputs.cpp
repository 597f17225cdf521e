#include "runfiles/run_inputs.h"

#include <string>
#include <utility>
#include <vector>

#include "measurements/even_plan.h"
#include "runfiles/model_run_inputs.h"

namespace estimator {

namespace {

// The files of one run directory, each opened once: before the run's clock
// starts, or when first read. Closed in the order they were opened.
class RunFiles {
 public:
  explicit RunFiles(std::filesystem::path directory) : directory_(std::move(directory)) {}

  // The open stream of `name` (opening it now if it is not open yet), or
  // null with what is wrong in `error`.
  std::FILE* get(const char* name, InputError& error) {
    for (auto& [open_name, stream] : streams_) {
      if (open_name == name) return stream.get();
    }
    InputStream stream;
    if (!open_input(directory_, name, stream, error)) return nullptr;
    streams_.emplace_back(name, std::move(stream));
    return streams_.back().second.get();
  }

  void close(const char* name) {
    for (auto& [open_name, stream] : streams_) {
      if (open_name == name) stream.close();
    }
  }

  const std::filesystem::path& directory() const { return directory_; }

 private:
  std::filesystem::path directory_;
  std::vector<std::pair<std::string, InputStream>> streams_;
};

constexpr int noise_level_count = 3;
constexpr int noise_levels[noise_level_count] = {5, 10, 15};

// The built-in model's files: all six open before the clock starts, as the
// estimator opens them (a missing noise file of another level is refused
// too); fixed counts, extra numbers ignored, a short noise table padded
// with zeros.
struct BuiltinFormat {
  using Inputs = RunInputs;

  std::vector<const char*> opened_first() const {
    std::vector<const char*> names = {initial_data_file, exact_parameters_file, noise_settings_file};
    for (const int level : noise_levels) names.push_back(noise_file_name(level));
    return names;
  }
  bool read_start(RunFiles& files, RunInputs& in, InputError& error) const {
    ExperimentInputs& experiment = in.experiment;
    if (!read_initial_state(files.get(initial_data_file, error), experiment.initial_state, error)) return false;
    files.close(initial_data_file);
    if (!read_exact_parameters(files.get(exact_parameters_file, error), experiment.exact_parameters, error)) {
      return false;
    }
    files.close(exact_parameters_file);
    return true;
  }
  void take_settings(int level, int count, RunInputs& in) const {
    in.noise_level = level;
    in.experiment.measurement_count = count;
  }
  // The even plan of the count is chosen when the experiment runs.
  std::string make_plan(RunInputs&) const { return ""; }
  bool read_noise(std::FILE* stream, RunInputs& in, InputError& error) const {
    return read_noise_table(stream, in.experiment.noise, error);
  }
};

// A model file's files, sized by the model and each opened when read:
// exact counts, a noise table of exactly the plan's shape.
struct ModelFormat {
  using Inputs = ModelRunInputs;
  const ModelDefinition& model;
  bool even_plan_wanted = true;

  bool adaptive() const { return model.integrator == ModelDefinition::Integrator::cvodes; }
  std::vector<const char*> opened_first() const { return {}; }
  bool read_start(RunFiles& files, ModelRunInputs& in, InputError& error) const {
    ModelExperimentInputs& experiment = in.experiment;
    return adaptive() ? read_adaptive_model_start(files.directory(), model, experiment, error)
                      : read_model_start(files.directory(), model, experiment.initial_state,
                                         experiment.exact_parameters, error);
  }
  void take_settings(int level, int count, ModelRunInputs& in) const {
    in.noise_level = level;
    in.measurement_count = count;
    in.experiment.noise.clear();
  }
  std::string make_plan(ModelRunInputs& in) const {
    if (!even_plan_wanted) return "";
    ModelExperimentInputs& experiment = in.experiment;
    return adaptive() ? even_plan_times(in.measurement_count, model.final_time, experiment.plan_times, experiment.plan)
                      : even_plan(in.measurement_count, model.steps, experiment.plan);
  }
  bool read_noise(std::FILE* stream, ModelRunInputs& in, InputError& error) const {
    // A cvodes model's noise: one row per plan point.
    const int rows = adaptive() ? in.experiment.plan.count : model.steps + 1;
    if (read_model_noise_table(stream, rows, static_cast<int>(model.components.size()), in.experiment.noise, error)) {
      return true;
    }
    if (adaptive()) {
      const size_t at = error.problem.find(" rows (steps + 1)");
      if (at != std::string::npos) error.problem.replace(at, 17, " rows (one per plan point)");
    }
    return false;
  }
};

// Steps 1 to 5 of reading a run directory, the same for every format.
template <class Format>
bool read_run_directory(const std::filesystem::path& directory, const Format& format, typename Format::Inputs& in,
                        InputError& error, const std::function<void()>& after_open) {
  RunFiles files(directory);
  // 1. What the format opens before the run's clock starts.
  for (const char* name : format.opened_first()) {
    if (files.get(name, error) == nullptr) return false;
  }
  if (after_open) after_open();
  // 2. The initial state and the exact parameters.
  if (!format.read_start(files, in, error)) return false;
  // 3. The noise level and the measurement count.
  std::FILE* settings = files.get(noise_settings_file, error);
  int level = 0, count = 0;
  if (settings == nullptr || !read_noise_settings(settings, level, count, error)) return false;
  files.close(noise_settings_file);
  format.take_settings(level, count, in);
  // 4. The plan, from the count.
  const std::string plan_problem = format.make_plan(in);
  if (!plan_problem.empty()) {
    error = {noise_settings_file, plan_problem};
    return false;
  }
  // 5. The level's noise table; a level without a file has none.
  if (const char* noise_file = noise_file_name(level)) {
    std::FILE* noise = files.get(noise_file, error);
    if (noise == nullptr) return false;
    if (!format.read_noise(noise, in, error)) {
      error.file = noise_file;
      return false;
    }
  }
  return true;
}

}  // namespace

bool read_run_inputs(const std::filesystem::path& directory, RunInputs& inputs, InputError& error,
                     const std::function<void()>& after_open) {
  return read_run_directory(directory, BuiltinFormat{}, inputs, error, after_open);
}

bool read_model_run_inputs(const std::filesystem::path& directory, const ModelDefinition& model,
                           ModelRunInputs& inputs, InputError& error, bool even_plan_wanted) {
  return read_run_directory(directory, ModelFormat{model, even_plan_wanted}, inputs, error, {});
}

}  // namespace estimator
