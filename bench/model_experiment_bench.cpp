// A whole experiment on the example model file beside the same experiment
// on the built-in model: a multistart replicate (20 starts) and a genetic
// run, on the example run directory; and the genetic grid profile of the
// multistart estimate on both, three points a parameter on one worker. The model file's module is compiled
// into a cache of the benchmark's own before the clock starts.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "experiment/experiment.h"
#include "experiment/model_experiment.h"
#include "profile/least_squares_refit.h"
#include "profile/profile_run.h"
#include "runfiles/model_run_inputs.h"
#include "runfiles/run_inputs.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;

struct ExampleInputs {
  RunInputs builtin;
  ModelDefinition model;
  ModelRunInputs model_inputs;
  std::unique_ptr<ModelModule> module;
};

const ExampleInputs& example() {
  static const std::unique_ptr<ExampleInputs> inputs = [] {
    auto in = std::make_unique<ExampleInputs>();
    InputError error;
    ModelFileError model_error;
    if (!read_run_inputs(EXAMPLES_DIR, in->builtin, error)) throw std::runtime_error(error.problem);
    if (!read_model_file(MODELS_DIR "/example.toml", in->model, model_error)) throw std::runtime_error(model_error.message());
    if (!read_model_run_inputs(EXAMPLES_DIR, in->model, in->model_inputs, error)) throw std::runtime_error(error.problem);
    std::string problem;
    in->module = ModelModule::load(in->model, problem,
                                   fs::temp_directory_path() / ("model_experiment_bench_" + std::to_string(::getpid())));
    if (!in->module) throw std::runtime_error(problem);
    return in;
  }();
  return *inputs;
}

// Both on one worker thread per processor, as inspect runs them.
void BuiltIn(benchmark::State& state, Estimator estimator) {
  const ExampleInputs& in = example();
  auto buffers = std::make_unique<ExperimentBuffers>();
  ExperimentSettings settings;
  settings.seed = 7;
  settings.estimator = estimator;
  settings.thread_count = 0;
  for (auto _ : state) benchmark::DoNotOptimize(run_experiment_in_memory(in.builtin.experiment, settings, *buffers).functional);
}

void ModelFile(benchmark::State& state, Estimator estimator) {
  const ExampleInputs& in = example();
  auto buffers = std::make_unique<ModelExperimentBuffers>();
  ModelExperimentSettings settings;
  settings.seed = 7;
  settings.estimator = estimator;
  settings.thread_count = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(run_model_experiment(in.model, *in.module, in.model_inputs.experiment, settings, *buffers).functional);
  }
}

constexpr int grid_points = 3;

// The multistart estimate that the grid profiles, on either model's settings.
template <class Settings>
Settings profiled_settings() {
  Settings settings;
  settings.seed = 7;
  settings.estimator = Estimator::multistart;
  return settings;
}

void BuiltInGrid(benchmark::State& state) {
  const ExampleInputs& in = example();
  auto buffers = std::make_unique<ExperimentBuffers>();
  const auto settings = profiled_settings<ExperimentSettings>();
  const ExperimentResult result = run_experiment_in_memory(in.builtin.experiment, settings, *buffers);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        profile_experiment(in.builtin.experiment, result, settings.seed, *buffers, grid_points, 1).chi_square_factor);
  }
}

void ModelFileGrid(benchmark::State& state) {
  const ExampleInputs& in = example();
  auto buffers = std::make_unique<ModelExperimentBuffers>();
  const auto settings = profiled_settings<ModelExperimentSettings>();
  const ModelExperimentInputs& inputs = in.model_inputs.experiment;
  const ModelExperimentResult result = run_model_experiment(in.model, *in.module, inputs, settings, *buffers);
  const ModelContext context = model_experiment_context(in.model, in.module.get(), inputs, buffers->measured);
  const ProfileProblem problem = model_profile_problem(in.model, inputs, result, settings.seed);
  for (auto _ : state) benchmark::DoNotOptimize(profile_model_grid(context, problem, grid_points, 1).chi_square_factor);
}

}  // namespace

// CPU time is the whole process's, which on a shared machine compares the
// two more fairly than wall time.
BENCHMARK_CAPTURE(BuiltIn, multistart, Estimator::multistart)
    ->Unit(benchmark::kSecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(ModelFile, multistart, Estimator::multistart)
    ->Unit(benchmark::kSecond)->Iterations(3)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(BuiltIn, genetic, Estimator::genetic)
    ->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK_CAPTURE(ModelFile, genetic, Estimator::genetic)
    ->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK(BuiltInGrid)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(ModelFileGrid)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime()->UseRealTime();

BENCHMARK_MAIN();
