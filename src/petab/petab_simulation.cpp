/*
 * Computes the model's value at each measurement by running one simulation per distinct pair of
 * pre-equilibration and simulation condition. For a pair, the condition is applied to a copy of
 * the model, an integrator is built from that copy, and the start state is taken from the model or
 * from a pre-equilibration run to steady state. The pair's finite times are then integrated
 * together, infinite ones are served by a steady-state run, and the observable formulas are
 * evaluated on the resulting states. Helpers report failure as a text, empty on success, which
 * `simulate_petab` turns into an error at the pair's first measurement.
 */
#include "petab/petab_simulation.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

#include "common/number_text.h"
#include "integration/cvodes_integrator.h"
#include "petab/petab_objective.h"

namespace estimator {

namespace {

// Every constant leaf of `index` set to `value`: a compartment's size.
void set_constant(ExpressionNode& node, int index, double value) {
  if (node.kind == ExpressionNode::Kind::constant && node.index == index) node.value = value;
  for (ExpressionNode& operand : node.operands) set_constant(operand, index, value);
}

// NaN marks a state the condition does not set, which keeps its value in `x`. `overrides` needs at
// least as many entries as `x`.
void override_states(const std::vector<double>& overrides, std::vector<double>& x) {
  for (size_t i = 0; i < x.size(); ++i) {
    if (!std::isnan(overrides[i])) x[i] = overrides[i];
  }
}

// `f` is scratch for the derivatives and must have one entry per state. With the default settings
// a state at 2 may still move at 2.0001e-6, and a state at 0 at 1e-10, which is why the absolute
// part is needed.
bool at_steady_state(ModelEvaluator& evaluator, double t, const double* x, const double* p,
                     const SteadyStateSettings& settings, std::vector<double>& f) {
  evaluator.right_hand_side(t, x, p, f.data());
  for (size_t i = 0; i < f.size(); ++i) {
    // The negated <= makes a NaN derivative count as not steady.
    if (!(std::fabs(f[i]) <= settings.absolute + settings.relative * std::fabs(x[i]))) return false;
  }
  return true;
}

// Runs without sensitivities, as only the state is needed for simulated values.
std::string run_to_steady_state(CvodesIntegrator& integrator, const std::vector<double>& p, std::vector<double>& x) {
  return simulate_to_steady_state(integrator, p, x, nullptr);
}

// The simulation condition's start: its own initial state, or the
// pre-equilibrated one with the simulation condition's states set.
struct ConditionRun {
  // Kept beside the integrator because its parameters are passed to each run and its state
  // overrides are needed after the integrator is built.
  AppliedCondition applied;
  std::unique_ptr<CvodesIntegrator> integrator;
};

// Applies the condition before creating the integrator, since compartment sizes are written into
// the expression trees the evaluator is built from. The caller takes an empty return as success
// and uses `run.integrator` only then.
std::string start_condition(const PetabProblem& problem, const PetabModel& bound, int condition,
                            const std::vector<double>& parameter_values, ConditionRun& run) {
  run.applied = apply_petab_condition(problem, bound, condition, parameter_values);
  CvodesSettings settings;
  settings.relative_tolerance = petab_relative_tolerance;
  settings.absolute_tolerance = petab_absolute_tolerance;
  std::string why;
  run.integrator = CvodesIntegrator::create(ModelEvaluator(run.applied.expressions), settings, {}, why);
  return why;
}

// The overrides come after the model's own initial values, which would otherwise overwrite them.
std::vector<double> initial_state(ConditionRun& run) {
  std::vector<double> x(run.applied.state_overrides.size());
  run.integrator->evaluator().initial_state(run.applied.parameters.data(), x.data());
  override_states(run.applied.state_overrides, x);
  return x;
}

}  // namespace

std::string simulate_to_steady_state(CvodesIntegrator& integrator, const std::vector<double>& p, std::vector<double>& x,
                                     std::vector<double>* s) {
  // 1. Perhaps already there.
  const SteadyStateSettings settings;
  // One buffer serves this first test and the tests during the integration.
  std::vector<double> f(x.size());
  if (at_steady_state(integrator.evaluator(), 0.0, x.data(), p.data(), settings, f)) return "";
  // 2. The check times: the ends of spans 1, 10, 100, ... while the time
  //    reached before a span is below the final time.
  std::vector<double> times;
  double reached = 0.0;
  // With the default final time the spans run from 1 to 1e10, giving 11 check times. The tenth is
  // 1111111111, still below 1e10, so one more span is added and the last check falls at
  // 11111111111.
  for (double span = 1.0; reached < settings.final_time; span *= 10.0) times.push_back(reached += span);
  // 3. One integration through them, stopping at the first steady one.
  const bool sensitive = s != nullptr && integrator.sensitivity_count() > 0;
  // `x` and `*s` are both the start and the destination of the integration, so the start is copied
  // first.
  const std::vector<double> x0 = x, s0 = sensitive ? *s : std::vector<double>();
  // One past the last index stands for "no check time was steady" and is tested below, after the
  // integration's own failure.
  size_t stopped_at = times.size();
  const CvodesIntegrator::Reached steady = [&](double t, const double* state) {
    return at_steady_state(integrator.evaluator(), t, state, p.data(), settings, f);
  };
  const IntegrationOutcome outcome = integrator.integrate_until(p.data(), x0.data(), sensitive ? s0.data() : nullptr, times, steady,
                                                                x.data(), sensitive ? s->data() : nullptr, stopped_at);
  if (!outcome.succeeded) return "on the way to steady state: " + outcome.failure;
  if (stopped_at == times.size()) {
    return "no steady state by time " + exact_number(settings.final_time) + " (some |dx/dt| above " +
           exact_number(settings.relative) + " |x| + " + exact_number(settings.absolute) + ")";
  }
  return "";
}

// An id has to name a row of the parameter table, as its index is used without a check.
double petab_condition_value(const PetabProblem& problem, const NumberOrId& value, const std::vector<double>& parameter_values) {
  return value.is_id() ? parameter_values[static_cast<size_t>(problem.parameter_index(value.id))] : value.number;
}

// Later sources win: with k = 1 in the model, 2 in the parameter table and 3 in the condition, the
// run uses 3; where the condition's value is NaN it uses 2. The expressions are a copy, so one
// condition's compartment sizes do not carry over to the next.
AppliedCondition apply_petab_condition(const PetabProblem& problem, const PetabModel& bound, int condition,
                                 const std::vector<double>& parameter_values) {
  // 1. The model's parameters, then the parameter table's, then the condition's.
  AppliedCondition applied{bound.expressions, bound.parameter_values,
                           std::vector<double>(bound.model.states.size(), NAN)};
  for (size_t row = 0; row < problem.parameters.size(); ++row) {
    // A row at -1 sets no model parameter; it can still reach the formulas through
    // `symbol_parameter` in `simulate_petab`.
    if (bound.model_parameter_of[row] >= 0) applied.parameters[static_cast<size_t>(bound.model_parameter_of[row])] = parameter_values[row];
  }
  const PetabCondition& values = problem.conditions[static_cast<size_t>(condition)];
  for (size_t k = 0; k < bound.targets.size(); ++k) {
    const double value = petab_condition_value(problem, values.values[k], parameter_values);
    // NaN means the condition leaves this target as it is.
    if (std::isnan(value)) continue;
    const ConditionTarget& target = bound.targets[k];
    const size_t at = static_cast<size_t>(target.index);
    if (target.kind == ConditionTarget::Kind::parameter) applied.parameters[at] = value;
    if (target.kind == ConditionTarget::Kind::state) applied.state_overrides[at] = value;
    if (target.kind == ConditionTarget::Kind::compartment) {
      // A compartment's size is a constant inside the trees, not a parameter, so the equations,
      // observables and initial values each have to be rewritten; a tree left out would go on
      // using the old size.
      for (ExpressionNode& tree : applied.expressions.equations) set_constant(tree, target.index, value);
      for (ExpressionNode& tree : applied.expressions.observables) set_constant(tree, target.index, value);
      for (ExpressionNode& tree : applied.expressions.initial_values) set_constant(tree, target.index, value);
    }
  }
  return applied;
}

bool simulate_petab(const PetabProblem& problem, const PetabModel& bound, const std::vector<double>& parameter_values,
                    PetabSimulation& simulation, PetabError& error) {
  PetabSimulation result;
  result.simulations.assign(problem.measurements.size(), NAN);
  result.symbols.assign(problem.measurements.size(), {});
  // The key is (pre-equilibration, simulation), a negative first index meaning no
  // pre-equilibration. Measurements 0 and 2 under (-1, 0) and 1 under (1, 0) give two entries, {0,
  // 2} and {1}. The map's order also fixes which failing pair is reported.
  std::map<std::pair<int, int>, std::vector<size_t>> pairs;
  for (size_t k = 0; k < problem.measurements.size(); ++k) {
    const PetabMeasurement& point = problem.measurements[k];
    pairs[{point.preequilibration_condition, point.simulation_condition}].push_back(k);
  }
  const size_t n = bound.model.states.size(), symbols = problem.formula_symbols.size();
  FormulaValues formulas = observable_formula_values(problem, false);
  for (const auto& entry : pairs) {
    // Named, not bound: a structured binding cannot be captured by clang 14's lambdas.
    const std::pair<int, int>& pair = entry.first;
    const std::vector<size_t>& points = entry.second;
    // A pair exists only once a measurement was added to it, so `front` is valid.
    const PetabMeasurement& first = problem.measurements[points.front()];
    const auto fail = [&](const std::string& why) {
      error = {first.file, first.row, "simulationConditionId",
               "condition '" + problem.conditions[static_cast<size_t>(pair.second)].id + "': " + why};
      return false;
    };
    // 1. The start, pre-equilibrated where the measurements ask.
    ConditionRun run;
    if (const std::string why = start_condition(problem, bound, pair.second, parameter_values, run); !why.empty()) return fail(why);
    std::vector<double> x0 = initial_state(run);
    if (pair.first >= 0) {
      ConditionRun before;
      if (const std::string why = start_condition(problem, bound, pair.first, parameter_values, before); !why.empty()) return fail(why);
      // The pre-equilibration starts from its own condition's initial state and replaces the start
      // computed above.
      x0 = initial_state(before);
      if (const std::string why = run_to_steady_state(*before.integrator, before.applied.parameters, x0); !why.empty()) {
        return fail("pre-equilibration '" + problem.conditions[static_cast<size_t>(pair.first)].id + "' " + why);
      }
      // States the simulation condition sets are applied after the steady state is reached; the
      // others carry over from the pre-equilibration.
      override_states(run.applied.state_overrides, x0);
    }
    // 2. The finite times in one integration, time = inf at steady state.
    std::vector<double> times;
    for (const size_t k : points) {
      if (std::isfinite(problem.measurements[k].time)) times.push_back(problem.measurements[k].time);
    }
    // Replicates share a time, so times 10, 0, 10, inf become {0, 10}. The states are stored one
    // row of n values per time, here time 10 at offset n.
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    std::vector<double> states(times.size() * n);
    const std::vector<double>& p = run.applied.parameters;
    if (!times.empty()) {
      const IntegrationOutcome outcome = run.integrator->integrate(p.data(), x0.data(), nullptr, times, states.data(), nullptr);
      if (!outcome.succeeded) return fail(outcome.failure);
    }
    // The steady-state run starts again from `x0`, not from the last finite time.
    std::vector<double> steady = x0;
    const bool any_steady = std::any_of(points.begin(), points.end(), [&](size_t k) { return std::isinf(problem.measurements[k].time); });
    if (any_steady) {
      if (const std::string why = run_to_steady_state(*run.integrator, p, steady); !why.empty()) return fail(why);
    }
    // 3. Each point's formula symbols and observable.
    for (const size_t k : points) {
      const PetabMeasurement& point = problem.measurements[k];
      const double t = point.time;
      // The search hits its time exactly, because `t` itself was put into `times` above.
      const double* x = std::isinf(t) ? steady.data()
                                      : states.data() + (std::lower_bound(times.begin(), times.end(), t) - times.begin()) * n;
      std::vector<double> values(symbols);
      run.integrator->evaluator().observables(t, x, p.data(), values.data());
      for (size_t s = 0; s < symbols; ++s) {
        // Symbols the model lacks take their parameter-table value. This has to follow the
        // evaluator call, which fills `values`.
        if (bound.symbol_parameter[s] >= 0) values[s] = parameter_values[static_cast<size_t>(bound.symbol_parameter[s])];
      }
      result.simulations[k] = formulas.value(static_cast<size_t>(point.observable), t,
                                             placeholder_values(problem, point, parameter_values), values);
      // Moved only after the formula has read the values.
      result.symbols[k] = std::move(values);
    }
  }
  // Assigned at the end, so a failure leaves the caller's `simulation` unchanged.
  simulation = std::move(result);
  return true;
}

}  // namespace estimator
