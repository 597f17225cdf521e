#pragma once

#include <string>
#include <vector>

#include "usermodel/model_definition.h"

namespace estimator {

// A model's trajectory at chosen times: states[k * n + i], observables[k *
// O + o] and, when asked for, sensitivities[(k * P + j) * n + i], the
// derivative of state i with respect to parameter j at times[k].
struct Simulation {
  std::vector<double> times;
  std::vector<double> states;
  std::vector<double> observables;
  std::vector<double> sensitivities;
};

// Where a simulation starts: the initial state and the parameters, and
// whether the initial state is the model's own (its [initial_values],
// whose expressions then carry their parameters' sensitivities) or given.
struct SimulationStart {
  std::vector<double> initial_state;
  std::vector<double> parameters;
  bool model_initial_values = false;
};

// The model's own start from [initial_values] and [parameter_values]; ""
// when every state and parameter has one, else what is missing (naming the
// first state or parameter without a value).
std::string model_own_start(const ModelDefinition& model, SimulationStart& start);

// Empty when `times` (ascending, from 0) can be simulated on `model`: at
// most its final time, strictly increasing, and on an rk4 model each a
// grid time j * final_time / steps (to 1e-12 relative). Otherwise what is
// wrong with the first bad time, naming its position from 1.
std::string simulation_times_problem(const ModelDefinition& model, const std::vector<double>& times);

// Integrates `model` from `start` and fills `simulation` at `times`: an rk4
// model by its compiled module on the grid (bit for bit the grid's
// values), a cvodes model by CVODES on the parsed trees to the model's
// tolerances. "" on success, else one line: the solver's reason for a
// failed integration, or why the module cannot be loaded.
std::string simulate_model(const ModelDefinition& model, const SimulationStart& start, const std::vector<double>& times,
                           bool with_sensitivities, Simulation& simulation);

}  // namespace estimator
