// Scalar reference against the fast engine, side by side in one process:
// one generation's batch of ten evaluations, one integration lane alone
// (the latency floor of a generation), and a fixed fraction of a whole run
// (the first genetic search of the example data, seed fixed). At the end
// the ratios of the pairs are printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "estimation/genetic_search.h"
#include "estimation/parallel_evaluator.h"
#include "estimation/scalar_evaluator.h"
#include "model/batch_integration.h"
#include "test_support.h"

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
  for (auto _ : state) {
    integrate(initial_state.data(), parameters, plan.indices.data(), plan.count, samples);
    benchmark::DoNotOptimize(samples);
  }
  state.counters["steps"] = plan.indices[plan.count - 1];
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
  const ChainIntegrator integrate = chain_integrator_for(state.range(1) == 0 ? best_simd_target() : SimdTarget::avx2);
  for (auto _ : state) {
    integrate(chains, k);
    benchmark::DoNotOptimize(samples);
  }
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

BENCHMARK(BM_GenerationBatch_Scalar)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GenerationBatch_Fast)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneIntegrationLatency)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InterleavedChains)->ArgsProduct({{1, 2, 3, 4}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FirstSearch_Scalar)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_FirstSearch_Fast)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FirstSearch_OneThread)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// Keeps each benchmark's real time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) seconds_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    print("generation batch, scalar / fast", "BM_GenerationBatch_Scalar/real_time", "BM_GenerationBatch_Fast/real_time");
    print("first search of a run, scalar / fast", "BM_FirstSearch_Scalar/iterations:1/real_time", "BM_FirstSearch_Fast/iterations:3/real_time");
    print("generation batch / one integration's latency", "BM_GenerationBatch_Fast/real_time", "BM_OneIntegrationLatency/real_time");
    print("first search, one thread / two threads", "BM_FirstSearch_OneThread/iterations:3/real_time", "BM_FirstSearch_Fast/iterations:3/real_time");
  }

 private:
  void print(const char* label, const std::string& a, const std::string& b) const {
    const auto ia = seconds_.find(a), ib = seconds_.find(b);
    if (ia == seconds_.end() || ib == seconds_.end() || ib->second == 0.0) return;
    std::printf("ratio %-46s %8.2f\n", label, ia->second / ib->second);
  }
  std::map<std::string, double> seconds_;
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
