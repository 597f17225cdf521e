#pragma once

#include <vector>

#include "integration/cvodes_integrator.h"
#include "petab/petab_problem.h"
#include "usermodel/model_evaluator.h"
#include "usermodel/sbml_import.h"

namespace estimator {

// What a condition column sets in the model.
struct ConditionTarget {
  enum class Kind { parameter, state, compartment };
  Kind kind = Kind::parameter;
  int index = 0;  // the model's parameter, state or constant
};

// A PEtab problem bound to its imported SBML model: the model's trees with
// one observable per formula symbol (its value over time), and where each
// PEtab parameter and condition column acts in the model.
struct PetabModel {
  ModelDefinition model;
  ModelExpressions expressions;            // observables: one per formula symbol
  std::vector<int> symbol_parameter;       // per formula symbol: its parameter-table row when the model lacks it, else -1
  std::vector<int> model_parameter_of;     // per parameter-table row: the model parameter it sets, or -1
  std::vector<ConditionTarget> targets;    // per condition column
  std::vector<double> parameter_values;    // the model's own
};

// Binds `problem` to `sbml`. Returns false with the place at fault: a
// condition column that names no parameter, species or compartment of the
// model, a formula symbol that names nothing in the model or the parameter
// table, a model parameter without a value.
bool bind_petab_model(const PetabProblem& problem, const SbmlImport& sbml, PetabModel& bound, PetabError& error);

// The simulated observable at every measurement, and the formula symbols'
// values there (for the noise formulas).
struct PetabSimulation {
  std::vector<double> simulations;
  std::vector<std::vector<double>> symbols;
};

// A condition applied to the model: its trees (compartment sizes set), its
// parameters, and the states it sets (NaN: left as they are).
struct AppliedCondition {
  ModelExpressions expressions;
  std::vector<double> parameters;
  std::vector<double> state_overrides;
};

// A condition table cell's value: its number, or the parameter it names at
// `parameter_values` (linear, one per parameter-table row).
double petab_condition_value(const PetabProblem& problem, const NumberOrId& value, const std::vector<double>& parameter_values);

// The model under `condition` at `parameter_values`: the model's
// parameters, then the parameter table's, then the condition's; never fails.
AppliedCondition apply_petab_condition(const PetabProblem& problem, const PetabModel& bound, int condition,
                                       const std::vector<double>& parameter_values);

// The integration tolerances of a PEtab problem's conditions. An absolute
// tolerance of 1e-12 makes CVODES creep across a step of an input (a
// piecewise function of time) in a model whose states are small; 1e-10
// costs small states their accuracy.
inline constexpr double petab_relative_tolerance = 1e-8;
inline constexpr double petab_absolute_tolerance = 1e-11;

// How steady state is found: simulation until every |dx_i/dt| <= absolute
// + relative |x_i|, in spans growing tenfold from 1 up to `final_time`.
struct SteadyStateSettings {
  double relative = 1e-6;
  double absolute = 1e-10;
  double final_time = 1e10;
};

// Simulates from `x` (and its sensitivities `s`, when not null and the
// integrator has directions) until steady state under `p`: one
// integration, checked at t = 1, 11, 111, ... (spans growing tenfold) until
// every |dx_i/dt| <= absolute + relative |x_i|. Returns "" with x (and s)
// there, or why not (a failed integration, or no steady state by
// `final_time`), x and s then unspecified.
std::string simulate_to_steady_state(CvodesIntegrator& integrator, const std::vector<double>& p, std::vector<double>& x,
                                     std::vector<double>* s);

// Simulates every (pre-equilibration, simulation) condition pair of the
// measurements at `parameter_values` (linear, one per parameter-table row):
// pre-equilibration and time = inf to steady state. Returns false with the
// first measurement of the failing pair (its simulationConditionId) and
// the solver's reason, or the steady state's failure.
bool simulate_petab(const PetabProblem& problem, const PetabModel& bound, const std::vector<double>& parameter_values,
                    PetabSimulation& simulation, PetabError& error);

}  // namespace estimator
