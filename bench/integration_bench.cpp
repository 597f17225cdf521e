// CVODES on a model's parsed trees: Robertson's kinetics to t = 4e10, Van
// der Pol at mu = 1000 and a non-stiff predator-prey pair, with and
// without forward sensitivities (CPU time, steps, right-hand-side and
// Jacobian evaluations per integration), and the dense against the sparse
// (KLU) solver on stiff chains of growing size. bench/stiff_against_scipy.py
// runs this beside scipy's Radau at the same tolerances.
#include <benchmark/benchmark.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/cvodes_integrator.h"
#include "usermodel/model_definition.h"
#include "usermodel/model_evaluator.h"

using namespace estimator;

namespace {

struct Problem {
  const char* text;
  std::vector<double> times;
};

std::vector<double> spaced(double first, double last, int count, bool logarithmic) {
  std::vector<double> times;
  for (int k = 0; k < count; ++k) {
    const double f = static_cast<double>(k) / (count - 1);
    times.push_back(logarithmic ? first * std::pow(last / first, f) : first + (last - first) * f);
  }
  times.back() = last;
  return times;
}

const Problem robertson = {R"model(
states = ["y1", "y2", "y3"]
parameters = ["k1", "k2", "k3"]
integrator = "cvodes"
[initial_values]
y1 = 1
y2 = 0
y3 = 0
[parameter_values]
k1 = 0.04
k2 = 3e7
k3 = 1e4
[equations]
y1 = "-k1 * y1 + k3 * y2 * y3"
y2 = "k1 * y1 - k3 * y2 * y3 - k2 * y2 ^ 2"
y3 = "k2 * y2 ^ 2"
[measurements]
components = ["y1", "y2", "y3"]
observables = ["y1"]
)model", spaced(0.4, 4e10, 12, true)};

const Problem van_der_pol = {R"model(
states = ["u", "v"]
parameters = ["mu"]
integrator = "cvodes"
[initial_values]
u = 2
v = 0
[parameter_values]
mu = 1000
[equations]
u = "v"
v = "mu * (1 - u * u) * v - u"
[measurements]
components = ["u"]
observables = ["u"]
)model", spaced(100, 3000, 30, false)};

const Problem predator_prey = {R"model(
states = ["prey", "predator"]
parameters = ["alpha", "beta", "delta", "gamma"]
integrator = "cvodes"
[initial_values]
prey = 10
predator = 5
[parameter_values]
alpha = 1.1
beta = 0.4
delta = 0.1
gamma = 0.4
[equations]
prey = "alpha * prey - (beta * prey) * predator"
predator = "(delta * prey) * predator - gamma * predator"
[measurements]
components = ["prey", "predator"]
observables = ["prey"]
)model", spaced(1, 30, 30, false)};

ModelDefinition parsed(const char* text) {
  ModelDefinition model;
  ModelFileError error;
  if (!parse_model_text(text, "bench.toml", model, error)) throw std::runtime_error(error.message());
  return model;
}

void report(benchmark::State& state, const IntegrationOutcome& outcome) {
  if (!outcome.succeeded) state.SkipWithError(outcome.failure.c_str());
  const IntegrationStatistics& w = outcome.statistics;
  state.counters["steps"] = static_cast<double>(w.steps);
  state.counters["rhs"] = static_cast<double>(w.right_hand_side_evaluations);
  state.counters["jacobians"] = static_cast<double>(w.jacobian_evaluations);
  state.counters["sensitivity_rhs"] = static_cast<double>(w.sensitivity_evaluations);
}

// One integration of `problem` at rtol, atol (1e-8, 1e-12 by default), with
// sensitivities to every parameter when asked.
void integrate_problem(benchmark::State& state, const Problem& problem, bool sensitivities) {
  const ModelDefinition model = parsed(problem.text);
  ModelEvaluator evaluator(model);
  SensitivityDirections directions;
  if (sensitivities) {
    for (int j = 0; j < static_cast<int>(model.parameters.size()); ++j) directions.parameters.push_back(j);
  }
  std::string why;
  auto integrator = CvodesIntegrator::create(evaluator, CvodesSettings{}, directions, why);
  if (!integrator) throw std::runtime_error(why);
  std::vector<double> p;
  for (const auto& value : model.parameter_values) p.push_back(*value);
  const size_t n = model.states.size(), s = static_cast<size_t>(directions.count());
  std::vector<double> x0(n), s0(n * s), scratch, states(problem.times.size() * n), sens(problem.times.size() * n * s);
  integrator->evaluator().initial_state(p.data(), x0.data());
  initial_sensitivities(integrator->evaluator(), p.data(), directions, scratch, s0.data());
  IntegrationOutcome outcome;
  for (auto _ : state) {
    outcome = integrator->integrate(p.data(), x0.data(), s0.data(), problem.times, states.data(), sens.data());
    benchmark::DoNotOptimize(states.back());
  }
  report(state, outcome);
}

void Robertson(benchmark::State& state) { integrate_problem(state, robertson, false); }
void RobertsonSensitivities(benchmark::State& state) { integrate_problem(state, robertson, true); }
void VanDerPol(benchmark::State& state) { integrate_problem(state, van_der_pol, false); }
void VanDerPolSensitivities(benchmark::State& state) { integrate_problem(state, van_der_pol, true); }
void PredatorPrey(benchmark::State& state) { integrate_problem(state, predator_prey, false); }
void PredatorPreySensitivities(benchmark::State& state) { integrate_problem(state, predator_prey, true); }
BENCHMARK(Robertson)->Unit(benchmark::kMicrosecond);
BENCHMARK(RobertsonSensitivities)->Unit(benchmark::kMicrosecond);
BENCHMARK(VanDerPol)->Unit(benchmark::kMicrosecond);
BENCHMARK(VanDerPolSensitivities)->Unit(benchmark::kMicrosecond);
BENCHMARK(PredatorPrey)->Unit(benchmark::kMicrosecond);
BENCHMARK(PredatorPreySensitivities)->Unit(benchmark::kMicrosecond);

// A stiff chain of n states: x_i' = k_i (x_{i-1} - x_i) - c x_i^2, the
// rates from 1 to 1e4; each equation reads two states.
ModelExpressions stiff_chain(int n) {
  ModelExpressions e;
  e.state_count = n;
  e.parameter_count = 1;
  const NameResolver resolve = [n](const std::string& name, NameMeaning& meaning, std::string&) {
    if (name == "c") {
      meaning = {ExpressionNode::Kind::parameter, 0, 0.0};
      return true;
    }
    const int i = std::stoi(name.substr(1));
    if (i < 0 || i >= n) return false;
    meaning = {ExpressionNode::Kind::state, i, 0.0};
    return true;
  };
  for (int i = 0; i < n; ++i) {
    const double rate = std::pow(1e4, static_cast<double>(i) / std::max(1, n - 1));
    char text[160];
    if (i == 0) std::snprintf(text, sizeof text, "-%.17g * x0 - c * x0 * x0", rate);
    else std::snprintf(text, sizeof text, "%.17g * (x%d - x%d) - c * x%d * x%d", rate, i - 1, i, i, i);
    ExpressionNode root;
    ExpressionError error;
    if (!parse_expression(text, resolve, root, error)) throw std::runtime_error(error.problem);
    e.equations.push_back(root);
  }
  e.observables.push_back(e.equations.front());
  return e;
}

void StiffChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const bool sparse = state.range(1) != 0;
  ModelEvaluator evaluator(stiff_chain(n));
  CvodesSettings settings;
  settings.linear_solver = sparse ? CvodesSettings::LinearSolver::sparse : CvodesSettings::LinearSolver::dense;
  std::string why;
  auto integrator = CvodesIntegrator::create(evaluator, settings, {}, why);
  if (!integrator) throw std::runtime_error(why);
  const std::vector<double> times = spaced(1e-3, 10, 20, true);
  std::vector<double> x0(static_cast<size_t>(n), 1.0), states(times.size() * static_cast<size_t>(n));
  const double c = 0.1;
  IntegrationOutcome outcome;
  for (auto _ : state) {
    outcome = integrator->integrate(&c, x0.data(), nullptr, times, states.data(), nullptr);
    benchmark::DoNotOptimize(states.back());
  }
  report(state, outcome);
}
BENCHMARK(StiffChain)->ArgsProduct({{10, 20, 40, 80, 160, 320}, {0, 1}})->ArgNames({"states", "sparse"})->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
