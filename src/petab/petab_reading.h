#pragma once

#include <vector>

#include "petab/petab_problem.h"

namespace estimator {

// The readers of the four tables, each false with the first fault of its
// table in `error` (see read_petab_problem).

// Appends the table's rows to `parameters`.
bool read_parameter_table(const TsvTable& table, std::vector<PetabParameter>& parameters, PetabError& error);

// Appends the table's conditions to `problem`, adding its override columns
// to the targets (a condition of another table leaves them NaN).
bool read_condition_table(const TsvTable& table, PetabProblem& problem, PetabError& error);

// Appends the table's observables, their formulas parsed, to `problem`.
bool read_observable_table(const TsvTable& table, PetabProblem& problem, PetabError& error);

// Appends the table's measurements to `problem`, whose parameters,
// conditions and observables are read.
bool read_measurement_table(const TsvTable& table, PetabProblem& problem, PetabError& error);

}  // namespace estimator
