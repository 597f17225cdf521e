#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "petab/petab_problem.h"
#include "pictures/gnuplot_runner.h"

namespace estimator {

struct EvaluateOptions {
  std::filesystem::path problem;     // the PEtab YAML
  std::filesystem::path parameters;  // empty: the nominal values
  std::filesystem::path out;
  std::string path_variable = current_path_variable();  // where gnuplot is looked for
};

// estimator-study evaluate PROBLEM.yaml [--parameters FILE] --out OUT:
// simulates every condition of the PEtab problem, prints "llh = X" and
// "chi2 = X" (full precision, one line each) and writes
// OUT/simulations.tsv, OUT/residuals.tsv and a picture per observable
// (observable_a.png/.svg, observable_b, ... in the observable table's
// order: data and simulation per condition). A bad input
// or failed simulation is one line on stderr and status 1, with nothing
// written; a failed drawing is one line and status 1 after the tables.
int evaluate_command(const EvaluateOptions& options);

struct FitOptions {
  std::filesystem::path problem;  // the PEtab YAML
  int starts = 100;
  std::uint64_t seed = 1;
  int threads = 1;
  std::filesystem::path out;
  std::string path_variable = current_path_variable();
};

// estimator-study fit PROBLEM.yaml [--starts N] [--seed S] [--threads T]
// --out OUT: minimises the negative log-posterior over the estimated
// parameters by multistart (see fit_petab_problem), writes
// OUT/best_parameters.tsv, OUT/starts.tsv, OUT/waterfall.tsv and its
// picture, and evaluate's tables and pictures at the best fit; prints
// evaluate's lines, then "best llh = X", the starts within 0.1 of the best
// and the time. A bad input is one line on stderr and status 1, with
// nothing written.
int fit_command(const FitOptions& options);

// best_parameters.tsv: per estimated parameter (table rows `estimated`,
// values `scaled` on their scales) parameterId, value (linear: what
// evaluate --parameters reads), scaledValue and parameterScale.
std::string best_parameters_text(const PetabProblem& problem, const std::vector<int>& estimated,
                                 const std::vector<double>& scaled);

// petab_test_suite CASES_DIR: evaluates every case folder NNNN (its
// _NNNN.yaml) and compares llh, chi2 and the simulations with the case's
// solution and tolerances; prints "NNNN pass" or "NNNN fail: WHAT" per
// case, then "N passed, M failed, K skipped". Status 0 when none fails, 77
// (skipped) when CASES_DIR does not exist, else 1.
int run_petab_test_suite(const std::filesystem::path& cases);

}  // namespace estimator
