// A model file's module beside the built-in model: one trajectory of the
// example model file against the built-in integrator, eight lanes at once,
// and the cost of a model's first use (compiling) and of a later use
// (reading, generating, finding the module in the cache and loading it).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "model/integrate_trajectory.h"
#include "usermodel/model_definition.h"
#include "usermodel/model_module.h"
#include "example_model.h"

using namespace estimator;

namespace {

namespace fs = std::filesystem;

// Times integrations of a six-state, four-parameter example, and optionally of a model named in
// the environment, through modules loaded from a cache folder private to this process. Each
// benchmark obtains its module and fills its input and output buffers before the timed loop, so
// the loop holds only the integration call; the two load benchmarks at the end put reading and
// loading inside the loop instead. Loaded modules are kept in function-local statics and shared by
// the benchmarks, and main deletes the cache folder after the last one has run.
const state_vector initial_state = {500.0, 1.5, 5.0, 0.02, 30.0, 0.0};
const parameter_set exact_parameters = {0.1, 0.3198, 0.8, 0.1};

// The process id keeps two simultaneous runs from sharing, or deleting, each other's cache.
fs::path bench_cache() { return fs::temp_directory_path() / ("usermodel_bench_" + std::to_string(::getpid())); }


// The example model file's module in either form (argument 0: templated,
// 1: plain), to show what the templated form's lanes and derivatives pay.
ModuleForm form_of(const benchmark::State& state) {
  return state.range(0) == 0 ? ModuleForm::templated : ModuleForm::plain;
}

// The first call loads both forms, whichever is asked for, and later calls return the kept ones.
// The library may call a benchmark function several times while it settles the iteration count, so
// without the statics each of those calls would load again. Call this before the timed loop, or
// the first load is counted.
const ModelModule& example_module(ModuleForm form = ModuleForm::templated) {
  const auto load = [](ModuleForm f) {
    std::string problem;
    auto m = ModelModule::load(example_model(), problem, bench_cache(), configured_module_compiler(), f);
    if (!m) throw std::runtime_error(problem);
    return m;
  };
  static const std::unique_ptr<ModelModule> templated = load(ModuleForm::templated);
  static const std::unique_ptr<ModelModule> plain = load(ModuleForm::plain);
  return form == ModuleForm::plain ? *plain : *templated;
}

// Output storage for an integration: one row per state, with width consecutive values for each of
// the step_count + 1 grid points, so value j at step s is at s * width + j. The pointers refer to
// this object's own rows; a copy's pointers would still refer to the original, and resizing a row
// would leave its pointer stale.
struct Rows {
  Rows(int count, int width) : values(count, std::vector<double>(static_cast<size_t>(step_count + 1) * width)) {
    for (auto& row : values) pointers.push_back(row.data());
  }
  std::vector<std::vector<double>> values;
  std::vector<double*> pointers;
};

void BuiltInTrajectory(benchmark::State& state) {
  Rk4Workspace workspace;
  Trajectory trajectory;
  for (auto _ : state) {
    integrate_over_run_grid(initial_state, exact_parameters, workspace, trajectory);
    benchmark::DoNotOptimize(trajectory.row(5)[step_count]);
  }
}
BENCHMARK(BuiltInTrajectory)->Unit(benchmark::kMicrosecond);

void ModelFileTrajectory(benchmark::State& state) {
  const ModelModule& module = example_module(form_of(state));
  Rows rows(6, 1);
  for (auto _ : state) {
    module.integrate(initial_state.data(), exact_parameters.data(), step_count, final_time, rows.pointers.data());
    benchmark::DoNotOptimize(rows.values[5][step_count]);
  }
}
BENCHMARK(ModelFileTrajectory)->Arg(0)->Arg(1)->ArgName("plain")->Unit(benchmark::kMicrosecond);

// Eight trajectories per iteration.
void ModelFileEightLanes(benchmark::State& state) {
  const ModelModule& module = example_module(form_of(state));
  constexpr int lanes = ModelModule::lane_count;
  std::vector<double> initial(6 * lanes), parameters(4 * lanes);
  for (int lane = 0; lane < lanes; ++lane) {
    // All lanes of one component lie side by side: with eight lanes, state 2 of lane 3 is at 2 * 8
    // + 3 = 19. The lanes share the initial state but differ in parameters, whose factor runs from
    // 0.9 in lane 0 to 1.075 in lane 7.
    for (int r = 0; r < 6; ++r) initial[r * lanes + lane] = initial_state[r];
    for (int g = 0; g < 4; ++g) parameters[g * lanes + lane] = exact_parameters[g] * (0.9 + 0.025 * lane);
  }
  Rows rows(6, lanes);
  for (auto _ : state) {
    module.integrate_lanes(initial.data(), parameters.data(), step_count, final_time, rows.pointers.data());
    benchmark::DoNotOptimize(rows.values[5][step_count * lanes]);
  }
}
BENCHMARK(ModelFileEightLanes)->Arg(0)->Arg(1)->ArgName("plain")->Unit(benchmark::kMicrosecond);

// One trajectory with its derivatives by the four parameters.
void ModelFileDerivatives(benchmark::State& state) {
  const ModelModule& module = example_module(form_of(state));
  // Each number carries its value and four derivatives, one per parameter.
  constexpr int width = 5;
  std::vector<double> seeded(4 * width, 0.0);
  for (int g = 0; g < 4; ++g) {
    seeded[g * width] = exact_parameters[g];
    // A parameter's derivative by itself is 1 and by the others 0. For g = 2 the value 0.8 goes to
    // index 10 and the 1 to index 13. The initial state is passed as plain values, without
    // derivative slots.
    seeded[g * width + 1 + g] = 1.0;
  }
  Rows rows(6, width);
  for (auto _ : state) {
    module.integrate_derivatives(initial_state.data(), seeded.data(), step_count, final_time, rows.pointers.data());
    benchmark::DoNotOptimize(rows.values[5][step_count * width]);
  }
}
BENCHMARK(ModelFileDerivatives)->Arg(0)->Arg(1)->ArgName("plain")->Unit(benchmark::kMicrosecond);

// A model file of one's own (ESTIMATOR_BENCH_MODEL, e.g. one that
// bench/generated_models.py writes) in both forms, from the state 1 and its
// own parameter values (0.1 where it gives none); skipped without it.
struct GivenModel {
  ModelDefinition model;
  // Indexed by the benchmark's first argument: 0 is templated, 1 is plain.
  std::unique_ptr<ModelModule> modules[2];
  std::vector<double> state, parameters;
};

const GivenModel* given_model() {
  // The variable is read once; an unset one is remembered as null, which callers must test for. A
  // file that cannot be read or loaded throws instead.
  static const std::unique_ptr<GivenModel> given = []() -> std::unique_ptr<GivenModel> {
    const char* path = std::getenv("ESTIMATOR_BENCH_MODEL");
    if (path == nullptr) return nullptr;
    auto g = std::make_unique<GivenModel>();
    ModelFileError error;
    if (!read_model_file(path, g->model, error)) throw std::runtime_error(error.message());
    for (int form = 0; form < 2; ++form) {
      std::string problem;
      g->modules[form] = ModelModule::load(g->model, problem, bench_cache(), configured_module_compiler(),
                                           form == 0 ? ModuleForm::templated : ModuleForm::plain);
      if (!g->modules[form]) throw std::runtime_error(problem);
    }
    g->state.assign(g->model.states.size(), 1.0);
    for (const auto& value : g->model.parameter_values) g->parameters.push_back(value.value_or(0.1));
    return g;
  }();
  return given.get();
}

// Kind 0: one trajectory; 1: eight lanes; 2: with the derivatives by every parameter.
void GivenModelRuns(benchmark::State& state) {
  const GivenModel* g = given_model();
  if (g == nullptr) return state.SkipWithError("ESTIMATOR_BENCH_MODEL names no model file");
  const ModelModule& module = *g->modules[state.range(0)];
  const int n = module.state_count(), count = module.parameter_count(), steps = g->model.steps;
  // Values per grid point: one per lane for kind 1, the value and its derivatives for kind 2, a
  // single value for kind 0.
  const int lanes = ModelModule::lane_count, width = state.range(1) == 1 ? lanes : state.range(1) == 2 ? 1 + count : 1;
  std::vector<std::vector<double>> rows(n, std::vector<double>(static_cast<size_t>(steps + 1) * width));
  std::vector<double*> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  std::vector<double> initial, parameters;
  // This fill relies on every state starting at 1.0: i % n does not follow the lane layout, which
  // would need i / lanes as the parameters use below.
  for (int i = 0; i < n * (state.range(1) == 1 ? lanes : 1); ++i) initial.push_back(g->state[i % n]);
  if (state.range(1) == 1) {
    for (int i = 0; i < count * lanes; ++i) {
      // With eight lanes, i = 19 is parameter 2 in lane 3, scaled by 0.975.
      parameters.push_back(g->parameters[i / lanes] * (0.9 + 0.025 * (i % lanes)));
    }
  } else if (state.range(1) == 2) {
    parameters.assign(static_cast<size_t>(count * width), 0.0);
    for (int k = 0; k < count; ++k) {
      parameters[k * width] = g->parameters[k];
      // The same seeding as in ModelFileDerivatives, for any number of parameters.
      parameters[k * width + 1 + k] = 1.0;
    }
  } else {
    parameters = g->parameters;
  }
  for (auto _ : state) {
    if (state.range(1) == 0) {
      module.integrate(initial.data(), parameters.data(), steps, g->model.final_time, pointers.data());
    }
    if (state.range(1) == 1) {
      module.integrate_lanes(initial.data(), parameters.data(), steps, g->model.final_time, pointers.data());
    }
    if (state.range(1) == 2) {
      module.integrate_derivatives(initial.data(), parameters.data(), steps, g->model.final_time, pointers.data());
    }
    benchmark::DoNotOptimize(rows.back().back());
  }
}
BENCHMARK(GivenModelRuns)->ArgsProduct({{0, 1}, {0, 1, 2}})->ArgNames({"plain", "kind"})->Unit(benchmark::kMillisecond);

// Reading the file through to a loaded module, with the module compiled (a
// fresh cache each time) or found in the cache.
void FirstUseOfAModel(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    // A new folder name each round means that no earlier module can be found, so each iteration
    // compiles.
    const fs::path cache = bench_cache() / ("fresh_" + std::to_string(round++));
    ModelDefinition model;
    ModelFileError error;
    std::string problem;
    if (!read_model_file(MODELS_DIR "/example.toml", model, error) ||
        !ModelModule::load(model, problem, cache, configured_module_compiler(), form_of(state))) {
      state.SkipWithError("the model did not load");
    }
    // Deleting the folder is kept out of the measured time. The loaded module was a temporary of
    // the condition above, so it is already destroyed here.
    state.PauseTiming();
    fs::remove_all(cache);
    state.ResumeTiming();
  }
}
BENCHMARK(FirstUseOfAModel)->Arg(0)->Arg(1)->ArgName("plain")->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

void CachedUseOfAModel(benchmark::State& state) {
  // Called outside the loop so that the compilation is not timed; the loop must use the same cache
  // folder to find the result.
  example_module();  // the module is in the cache
  for (auto _ : state) {
    ModelDefinition model;
    ModelFileError error;
    std::string problem;
    if (!read_model_file(MODELS_DIR "/example.toml", model, error) ||
        !ModelModule::load(model, problem, bench_cache())) {
      state.SkipWithError("the model did not load");
    }
  }
}
BENCHMARK(CachedUseOfAModel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Done last, since the benchmarks share this folder. If a filter left out every benchmark that
  // loads a module, the folder does not exist, and remove_all accepts that without an error.
  fs::remove_all(bench_cache());
  return 0;
}
