#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include "pictures/gnuplot_runner.h"

namespace estimator {

struct InspectOptions {
  std::filesystem::path directory;  // a run directory with the six inputs
  std::optional<int32_t> seed;      // none: the calendar time, as the estimator takes it
  std::string estimator = "genetic";  // genetic, refined or multistart
  std::filesystem::path out;
  std::string path_variable = current_path_variable();  // where gnuplot is looked for
  std::FILE* report_stream = stdout;
};

// estimator-study inspect: runs the experiment of a run directory exactly
// as estimator_with_seed does (or with another estimator), prints the seed
// and the run's report, and writes to OUT the estimator's
// estimated_parameters.txt and relative_error.txt, trace.csv, fit.csv,
// fisher.csv (standard errors, correlations and the information's
// eigen-decomposition at the estimate) and the fit and convergence
// pictures. Returns the exit status; a bad input, an unusable OUT or a
// missing gnuplot is one line on stderr and status 1 (the CSVs are written
// whenever the run itself finished).
int inspect_command(const InspectOptions& options);

}  // namespace estimator
