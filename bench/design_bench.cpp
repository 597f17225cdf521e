// A design of 15 points among the default 1000 candidates of the example,
// by each criterion (default starts and seed), for the functional's
// sandwich covariance (the default estimator's) and for the weighted
// estimator's inverse information; and the whole of it, with the one
// integration of the sensitivities. The target is under 2 s.
#include <benchmark/benchmark.h>

#include "design/exchange_search.h"

using namespace estimator;

namespace {

const state_vector example_state{500, 1.5, 5, 0.02, 30, 0.02};
const parameter_set example_parameters{0.1, 0.3198, 0.8, 0.1};

std::vector<PointInformation> example_candidates(const GridSensitivities& s) {
  std::vector<PointInformation> points;
  for (const int i : candidate_indices(10)) points.push_back(s.point(i, 1.0));
  return points;
}

void BM_DesignSearch15Of1000(benchmark::State& state, const char* criterion, PredictionKind kind) {
  const GridSensitivities sensitivities(example_state, example_parameters);
  const std::vector<PointInformation> candidates = example_candidates(sensitivities);
  const DesignCriterion chosen = *parse_design_criterion(criterion);
  for (auto _ : state) benchmark::DoNotOptimize(search_design(candidates, chosen, kind, ExchangeSettings{}));
}
BENCHMARK_CAPTURE(BM_DesignSearch15Of1000, sandwich_d, "d", PredictionKind::sandwich)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DesignSearch15Of1000, sandwich_a, "a", PredictionKind::sandwich)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DesignSearch15Of1000, sandwich_e, "e", PredictionKind::sandwich)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DesignSearch15Of1000, sandwich_se_k_2, "se:k_2", PredictionKind::sandwich)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DesignSearch15Of1000, information_d, "d", PredictionKind::information)
    ->Unit(benchmark::kMillisecond);

void BM_SensitivitiesAlongTheGrid(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(GridSensitivities(example_state, example_parameters));
}
BENCHMARK(BM_SensitivitiesAlongTheGrid)->Unit(benchmark::kMillisecond);

void BM_DesignWithSensitivities15Of1000(benchmark::State& state) {
  for (auto _ : state) {
    const GridSensitivities sensitivities(example_state, example_parameters);
    benchmark::DoNotOptimize(search_design(example_candidates(sensitivities), DesignCriterion{}, PredictionKind::sandwich,
                                           ExchangeSettings{}));
  }
}
BENCHMARK(BM_DesignWithSensitivities15Of1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
