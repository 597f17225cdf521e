#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "pictures/gnuplot_runner.h"

namespace estimator {

struct PetabProfileCommandOptions {
  std::filesystem::path problem;     // the PEtab YAML
  int starts = 100;                  // the first fit's multistart, unless `parameters` is given
  std::uint64_t seed = 1;
  int threads = 1;
  std::filesystem::path parameters;  // a table of parameterId and value (linear) to start from; empty: fit first
  std::filesystem::path out;
  std::string path_variable = current_path_variable();
};

// estimator-study profile PROBLEM.yaml [--starts N] [--seed S] [--threads
// T] [--parameters FILE] --out OUT: fits (fit's multistart, or a local fit
// from FILE's values), profiles every estimated parameter on its scale
// (see profile_petab_problem), writes OUT/best_parameters.tsv,
// OUT/profile.csv, OUT/intervals.csv and profiles.png/.svg, and prints each
// interval with its class. A bad input is one line on stderr and status 1,
// with nothing written; a failed drawing is one line and status 1 after
// the tables.
int petab_profile_command(const PetabProfileCommandOptions& options);

// True when argv (a whole command line) calls `profile` on a PEtab problem:
// its first word is "profile" and an argument that is not an option's
// value ends in .yaml or .yml.
bool is_petab_profile_call(int argc, const char* const* argv);

// Parses such a command line (status 1 and one line on a bad option,
// 0 after --help) and runs petab_profile_command.
int petab_profile_main(int argc, const char* const* argv);

}  // namespace estimator
