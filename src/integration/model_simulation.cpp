/*
 * Turns a model, a start and a list of times into states, observables and, if asked for,
 * sensitivities at those times. simulate_model checks the times, sizes a local result and picks
 * one of two routes: an rk4 model is run over its whole grid by the compiled module and the wanted
 * columns are copied out, another model goes through CVODES, which writes the wanted rows itself.
 * Both routes index into vectors that must already have their full size. Errors travel as text,
 * with an empty string for success, and the caller's result is replaced only at the very end.
 */
#include "integration/model_simulation.h"

#include <cmath>
#include <memory>

#include "integration/cvodes_integrator.h"
#include "usermodel/model_evaluator.h"
#include "usermodel/model_module.h"

namespace estimator {

namespace {

// The largest grid trajectory with derivatives an rk4 simulation holds.
constexpr double max_grid_doubles = 1 << 27;

// Rounds to the nearest grid step: with final_time 10 and 4 steps, h is 2.5 and t = 7.5 gives 3.
// Rounding accepts a time between grid points too, so simulation_times_problem must have compared
// the time with its step before the index is used as a column.
int grid_index(const ModelDefinition& model, double t) {
  return static_cast<int>(std::lround(t / (model.final_time / model.steps)));
}

// States without an initial value expression are skipped; one expression with a variable in it is
// enough for true.
bool depends_on_parameters(const ModelDefinition& model) {
  for (const auto& value : model.initial_values) {
    if (value && depends_on_variables(*value)) return true;
  }
  return false;
}

std::string simulate_on_grid(const ModelDefinition& model, const SimulationStart& start, bool with_sensitivities,
                             Simulation& s) {
  std::string problem;
  const auto module = ModelModule::load(model, problem);
  if (module == nullptr) return problem;
  const size_t n = model.states.size(), m = model.components.size(), count = model.parameters.size();
  // A grid column holds `width` doubles per state: the value, then one derivative per parameter.
  // With 100 steps and 3 parameters a state's row has 101 * 4 = 404 doubles.
  const size_t columns = static_cast<size_t>(model.steps) + 1, width = with_sensitivities ? 1 + count : 1;
  // Tested before the rows are allocated, and multiplied as doubles so that a huge step count
  // cannot wrap around.
  if (static_cast<double>(columns) * static_cast<double>(width * n) > max_grid_doubles) {
    return "the grid of " + std::to_string(model.steps) + " steps is too long to hold with sensitivities";
  }
  // 1. The whole grid, with the parameters' derivatives when asked for.
  std::vector<std::vector<double>> rows(n, std::vector<double>(columns * width));
  // The module writes through one pointer per state; `rows` must not be resized while these are in
  // use.
  std::vector<double*> pointers;
  for (auto& row : rows) pointers.push_back(row.data());
  if (with_sensitivities) {
    // Each parameter is followed by its derivatives with respect to all parameters, a unit row.
    // Two parameters give p0, 1, 0, p1, 0, 1. The initial state is passed without derivatives,
    // which is why simulate_model refuses initial values that depend on parameters here.
    std::vector<double> seeded(count * width, 0.0);
    for (size_t g = 0; g < count; ++g) {
      seeded[g * width] = start.parameters[g];
      seeded[g * width + 1 + g] = 1.0;
    }
    module->integrate_derivatives(start.initial_state.data(), seeded.data(), model.steps, model.final_time, pointers.data());
  } else {
    module->integrate(start.initial_state.data(), start.parameters.data(), model.steps, model.final_time, pointers.data());
  }
  // 2. The asked-for columns, and their observables from the components.
  std::vector<double> components(m);
  for (size_t k = 0; k < s.times.size(); ++k) {
    const size_t j = static_cast<size_t>(grid_index(model, s.times[k]));
    for (size_t i = 0; i < n; ++i) s.states[k * n + i] = rows[i][j * width];
    // observe() takes the component values, not the full state, so they are gathered by state
    // index first.
    for (size_t c = 0; c < m; ++c) components[c] = s.states[k * n + static_cast<size_t>(model.components[c])];
    module->observe(components.data(), s.observables.data() + k * model.observables.size());
    if (!with_sensitivities) continue;
    for (size_t g = 0; g < count; ++g) {
      // Slot 0 of the column is the value, hence the 1 + g.
      for (size_t i = 0; i < n; ++i) s.sensitivities[(k * count + g) * n + i] = rows[i][j * width + 1 + g];
    }
  }
  return "";
}

std::string simulate_adaptively(const ModelDefinition& model, const SimulationStart& start, bool with_sensitivities,
                                Simulation& s) {
  // 1. The solver on the model's trees.
  const ModelEvaluator trees(model);
  // Only the tolerances come from the model; the solver choice and step limit keep their defaults.
  CvodesSettings settings;
  settings.relative_tolerance = model.relative_tolerance;
  settings.absolute_tolerance = model.absolute_tolerance;
  SensitivityDirections directions;
  if (with_sensitivities) {
    // Directions follow the parameters' order, so the integrator's sensitivity rows already have
    // the layout Simulation promises.
    for (int j = 0; j < static_cast<int>(model.parameters.size()); ++j) directions.parameters.push_back(j);
  }
  std::string problem;
  auto integrator = CvodesIntegrator::create(trees, settings, directions, problem);
  if (integrator == nullptr) return problem;
  // 2. The initial sensitivities: d x0 / d p from the model's expressions,
  //    or none for a given initial state.
  const size_t n = model.states.size(), count = static_cast<size_t>(directions.count());
  // Zeros are right for a given initial state, which does not move with the parameters.
  std::vector<double> s0(n * count, 0.0), scratch;
  if (start.model_initial_values) initial_sensitivities(integrator->evaluator(), start.parameters.data(), directions, scratch, s0.data());
  const IntegrationOutcome outcome = integrator->integrate(start.parameters.data(), start.initial_state.data(), s0.data(),
                                                           s.times, s.states.data(), s.sensitivities.data());
  // Rows written before the failure stay in the local result, which simulate_model then drops.
  if (!outcome.succeeded) return outcome.failure;
  // 3. The observables of each row.
  const size_t o = model.observables.size();
  for (size_t k = 0; k < s.times.size(); ++k) {
    integrator->evaluator().observables(s.times[k], s.states.data() + k * n, start.parameters.data(), s.observables.data() + k * o);
  }
  return "";
}

}  // namespace

std::string model_own_start(const ModelDefinition& model, SimulationStart& start) {
  start = SimulationStart{};
  for (size_t j = 0; j < model.parameters.size(); ++j) {
    // The list of values may be shorter than the list of parameters, or have gaps; both count as
    // missing.
    if (j >= model.parameter_values.size() || !model.parameter_values[j]) {
      return "parameter_values: no value for the parameter '" + model.parameters[j] + "' (or give a run directory)";
    }
    start.parameters.push_back(*model.parameter_values[j]);
  }
  for (size_t i = 0; i < model.states.size(); ++i) {
    if (i >= model.initial_values.size() || !model.initial_values[i]) {
      return "initial_values: no initial value for the state '" + model.states[i] + "' (or give a run directory)";
    }
  }
  // Evaluated last, because the initial values' expressions need the complete parameter vector.
  ModelEvaluator evaluator(model);
  start.initial_state.resize(model.states.size());
  evaluator.initial_state(start.parameters.data(), start.initial_state.data());
  start.model_initial_values = true;
  return "";
}

std::string simulation_times_problem(const ModelDefinition& model, const std::vector<double>& times) {
  if (times.empty()) return "no times";
  const bool grid = model.integrator == ModelDefinition::Integrator::rk4;
  const double h = model.final_time / model.steps;
  for (size_t k = 0; k < times.size(); ++k) {
    const std::string at = "time " + std::to_string(k + 1) + ": ";
    const double t = times[k];
    if (!std::isfinite(t) || t < 0.0 || t > model.final_time) return at + "must lie from 0 to the final time";
    // Equal times are refused as well as falling ones.
    if (k > 0 && !(t > times[k - 1])) return at + "must be later than the time before it";
    if (grid) {
      const int j = grid_index(model, t);
      // The tolerance is absolute up to t = 1 and relative beyond. With h = 2.5, t = 7 rounds to
      // step 3, and 7.5 - 7 = 0.5 is refused.
      if (std::fabs(j * h - t) > 1e-12 * std::fmax(1.0, t)) return at + "is not a grid time (a multiple of final_time / steps)";
    }
  }
  return "";
}

std::string simulate_model(const ModelDefinition& model, const SimulationStart& start, const std::vector<double>& times,
                           bool with_sensitivities, Simulation& simulation) {
  if (const std::string problem = simulation_times_problem(model, times); !problem.empty()) return problem;
  const bool grid = model.integrator == ModelDefinition::Integrator::rk4;
  if (grid && with_sensitivities && start.model_initial_values && depends_on_parameters(model)) {
    return "sensitivities on an rk4 model whose initial values depend on parameters: use integrator = \"cvodes\"";
  }
  // Filled locally, so a failure leaves the caller's `simulation` untouched.
  Simulation s;
  s.times = times;
  const size_t n = model.states.size(), k = times.size();
  // Both routes write by index or raw pointer, so the sizes must be set before either runs.
  s.states.assign(k * n, 0.0);
  s.observables.assign(k * model.observables.size(), 0.0);
  if (with_sensitivities) s.sensitivities.assign(k * model.parameters.size() * n, 0.0);
  const std::string problem = grid ? simulate_on_grid(model, start, with_sensitivities, s)
                                   : simulate_adaptively(model, start, with_sensitivities, s);
  if (!problem.empty()) return problem;
  simulation = std::move(s);
  return "";
}

}  // namespace estimator
