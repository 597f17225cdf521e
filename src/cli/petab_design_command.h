#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "design/petab_design.h"
#include "pictures/gnuplot_runner.h"

namespace estimator {

struct PetabDesignOptions {
  std::filesystem::path problem;     // the PEtab YAML
  std::filesystem::path parameters;  // empty: the nominal values
  PetabDesignRequest request;
  std::string criterion = "d";
  std::vector<std::string> fixed;  // estimated parameters held at their values instead
  int verify = 0;   // replicates of a checking study; 0: none
  int threads = 0;  // the checking study's replicates side by side; 0: one per processor
  std::filesystem::path out;
  std::string path_variable = current_path_variable();
};

// True when `design` is called on a PEtab problem: an argument after it
// ends in .yaml or .yml. argv[1] is the subcommand.
bool is_petab_design_call(int argc, char** argv);

// estimator-study design PROBLEM.yaml --condition C --observable O
// --points K [--candidates N] [--criterion d|a|e|se:ID] [--seed S]
// [--restarts R] [--parameters FILE] [--fix ID,...] --out OUT: the K new measurement
// times of O in C that minimise the criterion of the fit's covariance with
// the problem's measurements kept (design_petab_measurements), at the
// nominal parameters or those of FILE (parameterId and value, linear, as
// evaluate reads; --fix holds those estimated parameters at these values,
// as if their estimate were 0). Writes design.csv, design_summary.csv,
// design_trajectory.csv, design_measured.csv, measurements_added.tsv and
// the picture to OUT and prints the designed times. With --verify R it then
// runs a study of R replicates of the problem without new points, with
// the designed and with the even ones (verify_petab_design) and writes
// verify_summary.csv. A bad option or input
// is one line on stderr and status 1, with nothing written; a failed
// drawing is one line and status 1 after the files.
int petab_design_command(const PetabDesignOptions& options);

// The command line from argv[1] = "design" on: parsed, then run. Returns
// the exit status (a bad command line is one line and status 1).
int petab_design_main(int argc, char** argv);

}  // namespace estimator
