#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "petab/petab_objective.h"
#include "petab/petab_simulation.h"

namespace estimator {

// A PEtab problem evaluated at one parameter vector.
struct PetabEvaluation {
  PetabProblem problem;
  std::vector<double> parameter_values;  // linear, one per parameter-table row
  PetabSimulation simulation;
  PetabObjective objective;
};

// Reads the problem at `yaml` and its SBML model and binds them. Returns
// false with the first fault (a bad table or model; events are refused).
bool load_petab_problem(const std::filesystem::path& yaml, PetabProblem& problem, PetabModel& bound, PetabError& error);

// Reads `file`, a table of parameterId and value (linear scale), into
// `values` (one per row of the problem's parameter table): each row it
// names overwritten, the others kept. Returns false with the file, row and
// column of the first fault: a missing column, an id not in the parameter
// table, a value that is not a number.
bool read_petab_parameter_values(const std::filesystem::path& file, const PetabProblem& problem, std::vector<double>& values,
                                 PetabError& error);

// Reads the problem at `yaml` and its SBML model, takes the parameters at
// their nominal values or, where `parameters_file` (a table of parameterId
// and value, linear scale; empty path: none) gives one, at that value,
// simulates every condition and computes the objective. Returns false with
// the first fault, one line in `error`: a bad table or model (events are
// refused), an unknown parameter id in `parameters_file`, a failed
// simulation, a sigma that is not positive and finite.
bool evaluate_petab_problem(const std::filesystem::path& yaml, const std::filesystem::path& parameters_file,
                            PetabEvaluation& evaluation, PetabError& error);

// The measurement tables with `simulation` in place of `measurement`, in
// the layout of the first measurement table (the simulation table).
std::string simulation_table_text(const PetabEvaluation& evaluation);

// Per measurement: ids, time, measurement, simulation, sigma, the
// normalised residual on the transformed scale and the point's negative
// log-likelihood, full precision.
std::string residual_table_text(const PetabEvaluation& evaluation);

}  // namespace estimator
