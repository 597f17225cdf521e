// The least-squares estimators' costs, side by side in one process: one
// full Jacobian of the weighted residuals (forward mode through the RK4
// step) against one scalar integration of the run's grid, and whole
// replicates of the example (examples/default, seed fixed) with each
// estimator, in processor time, and the Fisher information a study row adds. At the end the ratios are printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "estimation/residual_jacobian.h"
#include "experiment/experiment.h"
#include "profile/fisher_information.h"
#include "runfiles/run_inputs.h"
#include "test_support.h"

using namespace estimator;

namespace {

const state_vector& initial_state = test_support::example_initial_state;
const parameter_set& exact_parameters = test_support::example_exact_parameters;
const parameter_set off_exact = {0.12, 0.25, 0.9, 0.13};
const double unit_variances[3] = {1.0, 1.0, 1.0};

const MeasurementContext& measurements() {
  static const test_support::MeasuredFixture fixture(initial_state, exact_parameters, 15, 0.05);
  static const MeasurementContext context = fixture.context();
  return context;
}

void BM_ScalarIntegration(benchmark::State& state) {
  auto trajectory = std::make_unique<Trajectory>();
  Rk4Workspace workspace;
  for (auto _ : state) {
    integrate_over_run_grid(initial_state, off_exact, workspace, *trajectory);
    benchmark::DoNotOptimize(trajectory->row(5)[step_count]);
  }
}

void BM_PlainResiduals(benchmark::State& state) {
  double residuals[max_residual_count];
  const auto scales = residual_scales(unit_variances);
  for (auto _ : state) {
    weighted_residuals(measurements(), scales, off_exact, residuals);
    benchmark::DoNotOptimize(residuals);
  }
}

void BM_FullJacobian(benchmark::State& state) {
  double residuals[max_residual_count], jacobian[max_residual_count * parameter_count];
  const auto scales = residual_scales(unit_variances);
  for (auto _ : state) {
    weighted_residuals_and_jacobian(measurements(), scales, off_exact, residuals, jacobian);
    benchmark::DoNotOptimize(jacobian);
  }
}

// What a study adds to every row: the Fisher information at its estimate.
void BM_FisherInformation(benchmark::State& state) {
  for (auto _ : state) {
    const FisherInformation fisher = fisher_information(measurements(), unit_variances, off_exact, exact_parameters);
    benchmark::DoNotOptimize(fisher.standard_errors);
  }
}

// One whole replicate of the example run directory, on one thread.
void replicate(benchmark::State& state, Estimator estimator) {
  RunInputs in;
  InputError error;
  if (!read_run_inputs(EXAMPLES_DIR, in, error)) throw std::runtime_error(error.file + ": " + error.problem);
  auto buffers = std::make_unique<ExperimentBuffers>();
  ExperimentSettings settings;
  settings.seed = 1765000000;
  settings.estimator = estimator;
  settings.thread_count = 1;
  for (auto _ : state) {
    const ExperimentResult result = run_experiment_in_memory(in.experiment, settings, *buffers);
    benchmark::DoNotOptimize(result.functional);
  }
}

void BM_Replicate_Genetic(benchmark::State& state) { replicate(state, Estimator::genetic); }
void BM_Replicate_Refined(benchmark::State& state) { replicate(state, Estimator::refined); }
void BM_Replicate_Multistart(benchmark::State& state) { replicate(state, Estimator::multistart); }

BENCHMARK(BM_ScalarIntegration)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainResiduals)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FullJacobian)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FisherInformation)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Replicate_Genetic)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(1);
BENCHMARK(BM_Replicate_Refined)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(1);
BENCHMARK(BM_Replicate_Multistart)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

// Keeps each benchmark's processor time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions, the median stands for the benchmark.
    for (const auto& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      if (!median && medians_.count(run.run_name.function_name) > 0) continue;
      if (median) medians_.insert(run.run_name.function_name);
      seconds_[run.run_name.function_name] = run.cpu_accumulated_time / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    print("one full Jacobian / one scalar integration", "BM_FullJacobian", "BM_ScalarIntegration");
    print("plain residuals / one scalar integration", "BM_PlainResiduals", "BM_ScalarIntegration");
    print("genetic replicate / multistart replicate (processor time)", "BM_Replicate_Genetic", "BM_Replicate_Multistart");
    print("refined replicate / genetic replicate (processor time)", "BM_Replicate_Refined", "BM_Replicate_Genetic");
  }

 private:
  void print(const char* label, const std::string& a, const std::string& b) const {
    const auto x = seconds_.find(a), y = seconds_.find(b);
    if (x != seconds_.end() && y != seconds_.end()) std::printf("%s: %.2f\n", label, x->second / y->second);
  }
  std::map<std::string, double> seconds_;
  std::set<std::string> medians_;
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
