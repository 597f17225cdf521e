// Scalar reference against the fast engine, side by side in one process:
// one generation's batch of ten evaluations, one integration lane alone
// (the latency floor of a generation, per step in time-stamp-counter
// cycles), a fixed fraction of a whole run (the first genetic search of the
// example data, seed fixed) on two threads and on one, interleaved chains,
// a study's replicates packed against one after another (on the built-in
// model and on the example model file), and the divider's throughput. At
// the end the ratios of the pairs are printed.
#include <benchmark/benchmark.h>
#include <x86intrin.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "estimation/genetic_search.h"
#include "estimation/model_genetic_search.h"
#include "estimation/packed_model_rounds.h"
#include "estimation/packed_evaluation.h"
#include "estimation/parallel_evaluator.h"
#include "estimation/scalar_evaluator.h"
#include "experiment/model_experiment.h"
#include "measurements/even_plan.h"
#include "model/batch_integration.h"
#include "test_support.h"

using namespace estimator;

namespace {

const state_vector& initial_state = test_support::example_initial_state;
const parameter_set& exact_parameters = test_support::example_exact_parameters;

// Measurements like the example's: 15 points, a few per cent of noise.
const MeasurementContext& measurements() {
  static const test_support::MeasuredFixture fixture(initial_state, exact_parameters, 15, 0.05);
  static const MeasurementContext context = fixture.context();
  return context;
}

std::array<parameter_set, population_size> a_generation() {
  UniformRandom random;
  random.set_random_seed(1);
  std::array<parameter_set, population_size> individuals;
  for (auto& individual : individuals) {
    for (int g = 0; g < parameter_count; ++g) individual[g] = draw_gene(exact_parameters[g], random);
  }
  return individuals;
}

const double unit_variances[3] = {1.0, 1.0, 1.0};

void generation_batch(benchmark::State& state, BatchEvaluator& evaluator) {
  const auto individuals = a_generation();
  double functional[population_size];
  for (auto _ : state) {
    evaluator.evaluate_batch(individuals.data(), population_size, unit_variances, functional);
    benchmark::DoNotOptimize(functional);
  }
}

void BM_GenerationBatch_Scalar(benchmark::State& state) {
  auto buffers = std::make_unique<EvaluationBuffers>();
  ScalarEvaluator evaluator(measurements(), *buffers);
  generation_batch(state, evaluator);
}

void BM_GenerationBatch_Fast(benchmark::State& state) {
  ParallelEvaluator evaluator(measurements());
  state.SetLabel(std::string(simd_target_name(evaluator.simd_target())) + ", " + std::to_string(evaluator.thread_count()) + " threads");
  generation_batch(state, evaluator);
}

// One lane on its own: every step waits on the one before, so this is the
// floor that a generation cannot beat.
void BM_OneIntegrationLatency(benchmark::State& state) {
  LaneParameters parameters;
  for (int lane = 0; lane < batch_lane_count; ++lane) {
    for (int g = 0; g < parameter_count; ++g) parameters.gene[g][lane] = exact_parameters[g];
  }
  const SamplingPlan& plan = measurements().plan;
  const BatchIntegrator integrate = batch_integrator_for(best_simd_target());
  LaneSamples samples[SamplingPlan::max_points];
  const unsigned long long start = __rdtsc();
  for (auto _ : state) {
    integrate(initial_state.data(), parameters, plan.indices.data(), plan.count, samples);
    benchmark::DoNotOptimize(samples);
  }
  const double steps = plan.indices[plan.count - 1];
  state.counters["steps"] = steps;
  state.counters["tsc_per_step"] = static_cast<double>(__rdtsc() - start) / (steps * static_cast<double>(state.iterations()));
}

// Independent 8-lane divisions back to back: the divider's throughput, in
// time-stamp-counter cycles per division instruction.
__attribute__((target("avx512f"), noinline)) double divisions(long rounds) {
  typedef double v8 __attribute__((vector_size(64)));
  constexpr int chains = 12;  // enough in flight to cover the division's latency
  v8 x[chains];
  const v8 divisor = v8{} + 1.0000001;
  for (int c = 0; c < chains; ++c) x[c] = v8{} + (1.0 + c);
  for (long r = 0; r < rounds; ++r) {
#pragma GCC unroll 12
    for (int c = 0; c < chains; ++c) {
      x[c] = x[c] / divisor;
      asm volatile("" : "+v"(x[c]));  // keeps every division
    }
  }
  double sum = 0.0;
  for (int c = 0; c < chains; ++c) sum += x[c][0];
  return sum;
}

void BM_DividerThroughput(benchmark::State& state) {
  if (!__builtin_cpu_supports("avx512f")) {
    state.SkipWithError("no AVX-512");
    return;
  }
  constexpr long rounds = 100000;
  const unsigned long long start = __rdtsc();
  for (auto _ : state) benchmark::DoNotOptimize(divisions(rounds));
  const double per_division = static_cast<double>(__rdtsc() - start) / (12.0 * rounds * static_cast<double>(state.iterations()));
  state.counters["tsc_per_vdivpd"] = per_division;
  // A step takes 8 divisions per lane; one instruction serves 8 lanes.
  state.counters["tsc_per_lane_step"] = per_division * 8.0 / batch_lane_count;
}

// K chains of eight lanes in one kernel call: how the chains' latencies
// overlap (time per call against K = 1).
void BM_InterleavedChains(benchmark::State& state) {
  const int k = static_cast<int>(state.range(0));
  LaneParameters parameters;
  for (int lane = 0; lane < batch_lane_count; ++lane) {
    for (int g = 0; g < parameter_count; ++g) parameters.gene[g][lane] = exact_parameters[g];
  }
  const SamplingPlan& plan = measurements().plan;
  LaneSamples samples[max_chain_count][SamplingPlan::max_points];
  LaneChain chains[max_chain_count];
  for (int c = 0; c < k; ++c) chains[c] = {initial_state.data(), &parameters, plan.indices.data(), plan.count, samples[c]};
  const ChainIntegrator integrate = chain_integrator_for(best_simd_target());
  for (auto _ : state) {
    integrate(chains, k);
    benchmark::DoNotOptimize(samples);
  }
  state.counters["lanes"] = k * batch_lane_count;
}

void first_search(benchmark::State& state, BatchEvaluator& evaluator) {
  GeneticSearchState search;
  for (auto _ : state) {
    UniformRandom random;
    random.set_random_seed(1765000000);
    run_genetic_search(exact_parameters, unit_variances, evaluator, random, search);
    benchmark::DoNotOptimize(search.population_functional);
  }
  state.counters["generations"] = search.generation_count;
}

void BM_FirstSearch_Scalar(benchmark::State& state) {
  auto buffers = std::make_unique<EvaluationBuffers>();
  ScalarEvaluator evaluator(measurements(), *buffers);
  first_search(state, evaluator);
}

void BM_FirstSearch_Fast(benchmark::State& state) {
  ParallelEvaluator evaluator(measurements());
  first_search(state, evaluator);
}

// The same search on one worker thread: ten lanes as two chains in one call.
void BM_FirstSearch_OneThread(benchmark::State& state) {
  ParallelEvaluator evaluator(measurements(), 1);
  first_search(state, evaluator);
}

// A study's replicates: first searches of the example data with their own
// seeds, each abandoned after its own number of generations (so that they
// end at different times), integrated either one after another with the
// parallel engine on two threads, or as a study runs them packed: a few
// replicates per processor on their own threads, each taking the next
// replicate when its own ends, their integrations shared by one group.
constexpr int study_replicates = 24;
constexpr int packed_workers = 8;  // four per processor, as estimator-study run

class StopAfter final : public SearchObserver {
 public:
  explicit StopAfter(int last) : last_(last) {}
  void generation_finished(int generation, double) override {
    if (generation == last_) throw std::runtime_error("enough");
  }

 private:
  int last_;
};

int replicate_generations(int r) { return 100 + 20 * (r % 5); }

void run_replicate(int r, BatchEvaluator& evaluator, GeneticSearchState& search) {
  UniformRandom random;
  random.set_random_seed(1765000000 + r);
  StopAfter stop(replicate_generations(r));
  SearchHooks hooks;
  hooks.observer = &stop;
  try {
    run_genetic_search(exact_parameters, unit_variances, evaluator, random, search, hooks);
  } catch (const std::runtime_error&) {
  }
}

// The lane-steps a study integrates: ten lanes per evaluation batch (the
// initial one and one per generation), each up to the plan's last index.
double study_lane_steps() {
  double batches = 0.0;
  for (int r = 0; r < study_replicates; ++r) batches += replicate_generations(r) + 1.0;
  const SamplingPlan& plan = measurements().plan;
  return batches * population_size * plan.indices[plan.count - 1];
}

void study_counters(benchmark::State& state) {
  state.counters["lane_steps"] = study_lane_steps();
  state.counters["replicates"] = study_replicates;
}

void BM_Study_OneAtATime(benchmark::State& state) {
  ParallelEvaluator evaluator(measurements(), 2);
  auto search = std::make_unique<GeneticSearchState>();
  for (auto _ : state) {
    for (int r = 0; r < study_replicates; ++r) run_replicate(r, evaluator, *search);
  }
  study_counters(state);
}

// Runs the study's replicates as a study packs them: packed_workers
// threads, each taking the next replicate when its own ends, one member
// of `group` per replicate.
template <class Search, class Group, class Run>
void run_packed_study(Group& group, const typename Group::Context& context, Run run_one) {
  std::vector<std::unique_ptr<Search>> searches;
  for (int w = 0; w < packed_workers; ++w) searches.push_back(std::make_unique<Search>());
  std::atomic<int> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < packed_workers; ++w) {
    workers.emplace_back([&, w] {
      for (int r = next++; r < study_replicates; r = next++) {
        auto evaluator = group.join(context);
        run_one(r, *evaluator, *searches[w]);
      }
    });
  }
  for (auto& worker : workers) worker.join();
}

void BM_Study_Packed(benchmark::State& state) {
  PackedEvaluationGroup group(2);
  for (auto _ : state) run_packed_study<GeneticSearchState>(group, measurements(), run_replicate);
  study_counters(state);
}

// The same study on the example model file (the built-in model's
// equations, integrated by its compiled module over the whole grid): 15
// points, a few per cent of noise. Its module is compiled into a cache of
// the benchmark's own before the clock starts, removed once loaded.
struct ModelStudy {
  ModelDefinition model;
  std::unique_ptr<ModelModule> module;
  ModelTrajectory measured;
  ModelContext context;
  std::vector<double> exact, variances;
};

const ModelStudy& model_study() {
  static const std::unique_ptr<ModelStudy> study = [] {
    auto s = std::make_unique<ModelStudy>();
    ModelFileError error;
    if (!read_model_file(MODELS_DIR "/example.toml", s->model, error)) throw std::runtime_error(error.message());
    std::string problem;
    const std::filesystem::path cache =
        std::filesystem::temp_directory_path() / ("estimator_bench_" + std::to_string(::getpid()));
    s->module = ModelModule::load(s->model, problem, cache);
    std::filesystem::remove_all(cache);  // the loaded module no longer needs its file
    if (!s->module) throw std::runtime_error(problem);
    ModelExperimentInputs inputs;
    inputs.initial_state.assign(initial_state.begin(), initial_state.end());
    inputs.exact_parameters.assign(exact_parameters.begin(), exact_parameters.end());
    if (const std::string bad = even_plan(15, s->model.steps, inputs.plan); !bad.empty()) throw std::runtime_error(bad);
    for (int j = 0; j <= s->model.steps; ++j) {
      inputs.noise.push_back(std::vector<double>(s->model.components.size(), j % 2 == 0 ? 0.05 : -0.05));
    }
    make_model_measurements(s->model, *s->module, inputs, s->measured);
    s->context = model_experiment_context(s->model, s->module.get(), inputs, s->measured);
    s->exact = inputs.exact_parameters;
    s->variances.assign(s->model.observables.size(), 1.0);
    return s;
  }();
  return *study;
}

void run_model_replicate(int r, ModelIndividualEvaluator& evaluator, ModelSearchState& search) {
  const ModelStudy& study = model_study();
  UniformRandom random;
  random.set_random_seed(1765000000 + r);
  StopAfter stop(replicate_generations(r));
  try {
    run_model_genetic_search(study.context, study.exact, study.variances.data(), evaluator, random, search, &stop);
  } catch (const std::runtime_error&) {
  }
}

// One or two chains of eight lanes of the example model file in one call of
// its module (eight or sixteen lanes), kept at the plan's indices, as a
// packed round calls it.
void BM_ModelChains(benchmark::State& state) {
  const ModelStudy& study = model_study();
  const int chains = static_cast<int>(state.range(0));
  const int width = chains * ModelModule::lane_count;
  const int states = static_cast<int>(study.model.states.size());
  std::vector<double> initial, parameters;
  for (int r = 0; r < states; ++r) initial.insert(initial.end(), width, study.context.initial_state[r]);
  for (const double p : study.exact) parameters.insert(parameters.end(), width, p);
  const SamplingPlan& plan = study.context.plan;
  std::vector<double> samples(static_cast<size_t>(plan.count * states * width));
  for (auto _ : state) {
    if (chains == 1) {
      study.module->integrate_lanes_at(initial.data(), parameters.data(), study.model.steps, study.model.final_time,
                                       plan.indices.data(), plan.count, samples.data());
    } else {
      study.module->integrate_wide_lanes_at(initial.data(), parameters.data(), study.model.steps,
                                            study.model.final_time, plan.indices.data(), plan.count, samples.data());
    }
    benchmark::DoNotOptimize(samples.data());
  }
  state.counters["lanes"] = width;
}

void model_study_counters(benchmark::State& state) {
  double batches = 0.0;
  for (int r = 0; r < study_replicates; ++r) batches += replicate_generations(r) + 1.0;
  state.counters["lane_steps"] = batches * population_size * model_study().model.steps;
  state.counters["replicates"] = study_replicates;
}

void BM_ModelStudy_OneAtATime(benchmark::State& state) {
  ModelBatchEvaluator evaluator(model_study().context, 2);
  auto search = std::make_unique<ModelSearchState>();
  for (auto _ : state) {
    for (int r = 0; r < study_replicates; ++r) run_model_replicate(r, evaluator, *search);
  }
  model_study_counters(state);
}

void BM_ModelStudy_Packed(benchmark::State& state) {
  ModelPackedEvaluationGroup group(2);
  for (auto _ : state) run_packed_study<ModelSearchState>(group, model_study().context, run_model_replicate);
  model_study_counters(state);
}

BENCHMARK(BM_GenerationBatch_Scalar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GenerationBatch_Fast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneIntegrationLatency)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DividerThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InterleavedChains)->DenseRange(1, max_chain_count)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSearch_Scalar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FirstSearch_Fast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FirstSearch_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Study_OneAtATime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Study_Packed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ModelChains)->DenseRange(1, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ModelStudy_OneAtATime)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ModelStudy_Packed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Keeps each benchmark's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Real time per iteration in seconds, whatever the display unit.
      seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      for (const auto& [name, counter] : run.counters) counters_[run.benchmark_name() + ":" + name] = counter.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    print("generation batch, scalar / fast", "BM_GenerationBatch_Scalar/real_time", "BM_GenerationBatch_Fast/real_time");
    print("first search of a run, scalar / fast", "BM_FirstSearch_Scalar/iterations:1/real_time", "BM_FirstSearch_Fast/iterations:3/real_time");
    print("generation batch / one integration's latency", "BM_GenerationBatch_Fast/real_time", "BM_OneIntegrationLatency/real_time");
    print("first search, one thread / two threads", "BM_FirstSearch_OneThread/iterations:3/real_time", "BM_FirstSearch_Fast/iterations:3/real_time");
    print("study, one at a time / packed", "BM_Study_OneAtATime/iterations:1/real_time", "BM_Study_Packed/iterations:1/real_time");
    print("model-file study, one at a time / packed", "BM_ModelStudy_OneAtATime/iterations:1/real_time",
          "BM_ModelStudy_Packed/iterations:1/real_time");
    print("model-file study packed / built-in packed", "BM_ModelStudy_Packed/iterations:1/real_time",
          "BM_Study_Packed/iterations:1/real_time");
    const auto one = seconds_.find("BM_OneIntegrationLatency/real_time");
    const auto tsc = counters_.find("BM_OneIntegrationLatency/real_time:tsc_per_step");
    if (one != seconds_.end() && tsc != counters_.end()) {
      std::printf("one step of one chain: %.2f ns, %.1f time-stamp-counter cycles\n",
                  one->second * 1e9 / counters_.at("BM_OneIntegrationLatency/real_time:steps"), tsc->second);
    }
    for (int k = 1; k <= 2; ++k) {
      const auto t = seconds_.find("BM_ModelChains/" + std::to_string(k) + "/real_time");
      if (t != seconds_.end()) std::printf("model file, %d chains in one call: %.1f us per lane-integration\n", k, t->second * 1e6 / (k * batch_lane_count));
    }
    for (int k = 1; k <= max_chain_count; ++k) {
      const auto t = seconds_.find("BM_InterleavedChains/" + std::to_string(k) + "/real_time");
      if (t != seconds_.end()) std::printf("%d chains in one call: %.1f us per lane-integration\n", k, t->second * 1e6 / (k * batch_lane_count));
    }
    const auto divider = counters_.find("BM_DividerThroughput/real_time:tsc_per_lane_step");
    const auto ticks = counters_.find("BM_DividerThroughput/real_time:tsc_per_vdivpd");
    const auto divider_time = seconds_.find("BM_DividerThroughput/real_time");
    if (divider == counters_.end() || divider_time == seconds_.end()) return;
    // Nanoseconds per lane-step at the divider's pace, from the probe's own
    // time: 8 divisions per lane-step, 8 lanes per instruction.
    const double bound_ns = divider_time->second * 1e9 / (12.0 * 100000) * 8.0 / batch_lane_count;
    std::printf("divider bound: %.2f time-stamp-counter cycles per vdivpd, %.2f cycles = %.3f ns per lane-step\n",
                ticks->second, divider->second, bound_ns);
    for (const char* name : {"BM_Study_OneAtATime/iterations:1/real_time", "BM_Study_Packed/iterations:1/real_time"}) {
      const auto t = seconds_.find(name);
      if (t == seconds_.end()) continue;
      // Both study forms use two processors: the bound is per processor.
      const double ns = t->second * 1e9 / study_lane_steps();
      std::printf("%s: %.3f ns per lane-step on two processors, %.0f %% of the divider bound\n", name, ns,
                  100.0 * bound_ns / (2.0 * ns));
    }
  }

 private:
  void print(const char* label, const std::string& a, const std::string& b) const {
    const auto ia = seconds_.find(a), ib = seconds_.find(b);
    if (ia == seconds_.end() || ib == seconds_.end() || ib->second == 0.0) return;
    std::printf("ratio %-46s %8.2f\n", label, ia->second / ib->second);
  }
  std::map<std::string, double> seconds_;
  std::map<std::string, double> counters_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
