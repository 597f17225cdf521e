// CVODES on a model's parsed trees: Robertson's kinetics to t = 4e10, Van
// der Pol at mu = 1000 and a non-stiff predator-prey pair, with and
// without forward sensitivities (CPU time, steps, right-hand-side and
// Jacobian evaluations per integration), and the dense against the sparse
// (KLU) solver on stiff chains of growing size. bench/stiff_against_scipy.py
// runs this beside scipy's Radau at the same tolerances.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "integration/cvodes_integrator.h"
#include "stiff_models.h"
#include "usermodel/model_definition.h"
#include "usermodel/model_evaluator.h"
#include "usermodel/model_module.h"
#include "example_model.h"

using namespace estimator;

namespace {

// One model to integrate: its model-file source and the output times. The times also size the
// result buffers and are spread by spaced(), so they are never empty here.
struct Problem {
  const char* text;
  std::vector<double> times;
};

// Gives count values from first to last inclusive, in equal steps or, when logarithmic, in equal
// ratios. count must be at least 2 because of the division by count - 1, and logarithmic spacing
// needs first and last nonzero and of one sign. For example, spaced(1, 30, 30, false) gives 1, 2,
// ..., 30.
std::vector<double> spaced(double first, double last, int count, bool logarithmic) {
  std::vector<double> times;
  for (int k = 0; k < count; ++k) {
    const double f = static_cast<double>(k) / (count - 1);
    times.push_back(logarithmic ? first * std::pow(last / first, f) : first + (last - first) * f);
  }
  // Rounding in the power or the product can miss last slightly, so the end time is set exactly.
  times.back() = last;
  return times;
}

// The range spans 11 decades over 11 intervals, so each time is ten times the one before: 0.4, 4,
// 40, up to 4e10.
const Problem robertson = {stiff_models::robertson_model, spaced(0.4, 4e10, 12, true)};
const Problem van_der_pol = {stiff_models::van_der_pol_model, spaced(100, 3000, 30, false)};

// The start is away from the equilibrium at prey = gamma / delta = 4 and predator = alpha / beta =
// 2.75, so the populations keep cycling during the run.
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

// Throws on a fault in the text, so a bad model stops the program before anything is timed.
ModelDefinition parsed(const char* text) {
  ModelDefinition model;
  ModelFileError error;
  if (!parse_model_text(text, "bench.toml", model, error)) throw std::runtime_error(error.message());
  return model;
}

// Takes the outcome of the last iteration alone: the counters are plain values for one
// integration, neither summed nor averaged over the iterations. A failed integration marks the
// benchmark as an error with the integrator's own message.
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
    // One direction for each parameter, in the model's order. Without sensitivities the list stays
    // empty, and the sensitivity buffers below are sized from its count.
    for (int j = 0; j < static_cast<int>(model.parameters.size()); ++j) directions.parameters.push_back(j);
  }
  std::string why;
  // Parsing and solver creation stay outside the timed loop; one integrator serves all iterations,
  // so the time is that of integrate() alone.
  auto integrator = CvodesIntegrator::create(evaluator, CvodesSettings{}, directions, why);
  if (!integrator) throw std::runtime_error(why);
  std::vector<double> p;
  // The value is dereferenced without a check, so a model used here must give a value for every
  // parameter.
  for (const auto& value : model.parameter_values) p.push_back(*value);
  const size_t n = model.states.size(), s = static_cast<size_t>(directions.count());
  // Each output time takes n states and n * s sensitivities. Predator-prey with sensitivities has
  // n = 2, s = 4 and 30 times: 60 states, 240 sensitivities and 8 starting sensitivities.
  std::vector<double> x0(n), s0(n * s), scratch, states(problem.times.size() * n), sens(problem.times.size() * n * s);
  integrator->evaluator().initial_state(p.data(), x0.data());
  // The start can itself depend on the parameters, so its derivatives are computed from the model
  // and not assumed to be zero.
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
  // Maps "c" to parameter 0 and a name such as x12 to state 12, by dropping the first letter. An
  // index outside the chain is refused; a name without digits would make stoi throw, but the
  // equations below contain none.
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
    // Rates grow geometrically along the chain: for n = 10 the first is 1, the fourth about 21.5
    // and the last 1e4. The max keeps a chain of one state from dividing zero by zero.
    const double rate = std::pow(1e4, static_cast<double>(i) / std::max(1, n - 1));
    char text[160];
    // The first state has no predecessor, so its inflow term is left out and it only decays.
    // Seventeen significant digits carry the double through the text unchanged.
    if (i == 0) std::snprintf(text, sizeof text, "-%.17g * x0 - c * x0 * x0", rate);
    else std::snprintf(text, sizeof text, "%.17g * (x%d - x%d) - c * x%d * x%d", rate, i - 1, i, i, i);
    ExpressionNode root;
    ExpressionError error;
    if (!parse_expression(text, resolve, root, error)) throw std::runtime_error(error.problem);
    e.equations.push_back(root);
  }
  // The first equation doubles as the observable, so n must be at least 1.
  e.observables.push_back(e.equations.front());
  return e;
}

void StiffChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  // The second argument picks the solver: 0 is dense, anything else sparse.
  const bool sparse = state.range(1) != 0;
  ModelEvaluator evaluator(stiff_chain(n));
  CvodesSettings settings;
  settings.linear_solver = sparse ? CvodesSettings::LinearSolver::sparse : CvodesSettings::LinearSolver::dense;
  std::string why;
  // No sensitivity directions are asked for, which is why integrate() below gets null for both
  // sensitivity buffers.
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
// Every size is paired with both solvers, giving 12 runs, with names such as
// StiffChain/states:80/sparse:1.
BENCHMARK(StiffChain)->ArgsProduct({{10, 20, 40, 80, 160, 320}, {0, 1}})->ArgNames({"states", "sparse"})->Unit(benchmark::kMicrosecond);

// A generated mass-action network the size of the largest models to be
// imported: 500 species, 800 reactions (A -> B, A + B -> C, A + B -> C + D
// in turn) over 50 rate parameters.
ModelExpressions mass_action_network(int species, int reactions, int rates) {
  // Collects, for each species, the signed rate terms of the reactions that touch it, as text to
  // be parsed at the end.
  std::vector<std::string> terms(static_cast<size_t>(species));
  // The fixed seed gives the same network in every run, so times and nonzero counts can be
  // compared between runs.
  std::uint64_t seed = 2026;
  const auto next = [&seed](int below) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // The high bits are used because the low bits of a generator modulo 2^64 repeat after short
    // periods.
    return static_cast<int>((seed >> 33) % static_cast<std::uint64_t>(below));
  };
  for (int r = 0; r < reactions; ++r) {
    // All four species are drawn even when the reaction uses fewer, so each reaction consumes the
    // same number of draws. Draws may coincide: with a equal to b the rate is quadratic in that
    // species and is subtracted from it twice.
    const int a = next(species), b = next(species), c = next(species), d = next(species);
    std::string rate = "k";
    rate += std::to_string(r % rates);
    rate += " * s";
    rate += std::to_string(a);
    if (r % 3 != 0) {
      rate += " * s";
      rate += std::to_string(b);
    }
    const auto add = [&](int to, const char* sign) {
      std::string& sum = terms[static_cast<size_t>(to)];
      sum += sign;
      sum += "(";
      sum += rate;
      sum += ")";
    };
    // Reactants lose the rate and products gain it. For r = 5, 5 % 3 = 2, so k5 * s_a * s_b is
    // subtracted from a and b and added to c and d; for r = 6 only a loses and c gains k6 * s_a.
    add(a, " - ");
    if (r % 3 != 0) add(b, " - ");
    add(c, " + ");
    if (r % 3 == 2) add(d, " + ");
  }
  ModelExpressions e;
  e.state_count = species;
  e.parameter_count = rates;
  // The first letter tells states from parameters and the rest is the index. Nothing is refused,
  // since the names generated above are all within range.
  const NameResolver resolve = [](const std::string& name, NameMeaning& meaning, std::string&) {
    const int i = std::stoi(name.substr(1));
    meaning = {name[0] == 's' ? ExpressionNode::Kind::state : ExpressionNode::Kind::parameter, i, 0.0};
    return true;
  };
  for (const std::string& term : terms) {
    ExpressionNode root;
    ExpressionError error;
    // Each term begins with its sign, so a leading zero makes the sum a complete expression, as in
    // "0 - (k0 * s7)". A species in no reaction gets "0" and stays constant.
    std::string text = "0";
    text += term;
    if (!parse_expression(text, resolve, root, error)) throw std::runtime_error(error.problem);
    e.equations.push_back(std::move(root));
  }
  e.observables.push_back(e.equations.front());
  return e;
}

// Times building and destroying the evaluator; the network is generated and parsed once
// beforehand. The counters are set inside the loop because the evaluator exists only there, and
// each iteration writes the same values.
void LargeNetworkSetUp(benchmark::State& state) {
  const ModelExpressions network = mass_action_network(500, 800, 50);
  for (auto _ : state) {
    ModelEvaluator evaluator(network);
    benchmark::DoNotOptimize(evaluator.state_jacobian_size());
    state.counters["jacobian_nonzeros"] = evaluator.state_jacobian_pattern().nonzeros();
    state.counters["jacobian_instructions"] = static_cast<double>(evaluator.state_jacobian_size());
  }
}
BENCHMARK(LargeNetworkSetUp)->Unit(benchmark::kMillisecond);

void LargeNetworkSensitivities(benchmark::State& state) {
  const ModelEvaluator evaluator(mass_action_network(500, 800, 50));
  SensitivityDirections directions;
  for (int j = 0; j < 50; ++j) directions.parameters.push_back(j);
  std::string why;
  auto integrator = CvodesIntegrator::create(evaluator, CvodesSettings{}, directions, why);
  if (!integrator) throw std::runtime_error(why);
  // The start is fixed at ones whatever the rates, so its sensitivities are zero.
  std::vector<double> p(50), x0(500, 1.0), s0(500 * 50, 0.0);
  // The rates cycle through 0.01, 0.1, 1, 10 and 100: j = 7 gives 10^(2 - 2) = 1.
  for (int j = 0; j < 50; ++j) p[static_cast<size_t>(j)] = std::pow(10.0, (j % 5) - 2.0);
  const std::vector<double> times = spaced(0.01, 10, 10, true);
  // The sensitivities take 10 * 500 * 50 = 250000 doubles, about 2 MB.
  std::vector<double> states(times.size() * 500), sens(times.size() * 500 * 50);
  IntegrationOutcome outcome;
  for (auto _ : state) {
    outcome = integrator->integrate(p.data(), x0.data(), s0.data(), times, states.data(), sens.data());
    benchmark::DoNotOptimize(states.back());
  }
  report(state, outcome);
}
BENCHMARK(LargeNetworkSensitivities)->Unit(benchmark::kMillisecond)->Iterations(1);

// The example model file's right-hand side three ways: the flat program,
// a recursive walk of the parsed trees, and the compiled module.

double walked(const ExpressionNode& node, double t, const double* x, const double* p) {
  using Kind = ExpressionNode::Kind;
  // Evaluates a child only when its case asks for it, so a leaf never touches its operands.
  const auto operand = [&](size_t i) { return walked(node.operands[i], t, x, p); };
  switch (node.kind) {
    case Kind::number:
    case Kind::constant: return node.value;
    case Kind::state: return x[node.index];
    case Kind::parameter: return p[node.index];
    case Kind::time: return t;
    case Kind::negate: return -operand(0);
    case Kind::add: return operand(0) + operand(1);
    case Kind::subtract: return operand(0) - operand(1);
    case Kind::multiply: return operand(0) * operand(1);
    case Kind::divide: return operand(0) / operand(1);
    case Kind::power: return std::pow(operand(0), operand(1));
    // An operation outside this list throws, so that the walk cannot time a wrong result.
    default: throw std::runtime_error("the walk covers the example model's operations only");
  }
}

// These values are read by index, so their order must be that of the example model's states, and
// of its parameters below.
const double example_state[] = {500.0, 1.5, 5.0, 0.02, 30.0, 0.02};
const double example_parameters[] = {0.1, 0.3198, 0.8, 0.1};

void RightHandSideProgram(benchmark::State& state) {
  ModelEvaluator evaluator(example_model());
  double f[6];
  for (auto _ : state) {
    evaluator.right_hand_side(0.5, example_state, example_parameters, f);
    benchmark::DoNotOptimize(f[5]);
  }
}
void RightHandSideTreeWalk(benchmark::State& state) {
  const ModelDefinition& model = example_model();
  double f[6];
  for (auto _ : state) {
    // Walks each equation separately from its root, so nothing is shared between equations.
    for (size_t i = 0; i < 6; ++i) f[i] = walked(model.equations[i], 0.5, example_state, example_parameters);
    benchmark::DoNotOptimize(f[5]);
  }
}
void RightHandSideCompiledModule(benchmark::State& state) {
  std::string problem;
  // Loaded before the loop, so its cost is not in the measured time; a null module carries its
  // reason in problem.
  const auto module = ModelModule::load(example_model(), problem);
  if (!module) throw std::runtime_error(problem);
  double f[6];
  for (auto _ : state) {
    // The time comes third here, but first in the evaluator's right_hand_side.
    module->slope(example_state, example_parameters, 0.5, f);
    benchmark::DoNotOptimize(f[5]);
  }
}
void StateJacobianProgram(benchmark::State& state) {
  ModelEvaluator evaluator(example_model());
  // Holds only the entries in the sparsity pattern, not a full 6 by 6 matrix.
  std::vector<double> values(static_cast<size_t>(evaluator.state_jacobian_pattern().nonzeros()));
  for (auto _ : state) {
    evaluator.state_jacobian(0.5, example_state, example_parameters, values.data());
    benchmark::DoNotOptimize(values.back());
  }
}
BENCHMARK(RightHandSideProgram);
BENCHMARK(RightHandSideTreeWalk);
BENCHMARK(RightHandSideCompiledModule);
BENCHMARK(StateJacobianProgram);

}  // namespace

BENCHMARK_MAIN();
