#pragma once

#include <filesystem>
#include <string>

#include "pictures/gnuplot_runner.h"

namespace estimator {

struct SimulateOptions {
  std::filesystem::path model_file;
  std::filesystem::path directory;  // empty: the model's own values
  std::filesystem::path times_file;
  bool sensitivities = false;
  std::filesystem::path out;
  std::string path_variable = current_path_variable();  // where gnuplot is looked for
};

// estimator-study simulate MODEL [DIR] --times FILE [--sensitivities] --out
// OUT: integrates the model from DIR's initial_data.txt and
// exact_parameters.txt, or from the model's own [initial_values] and
// [parameter_values], and writes OUT/simulation.csv (time, every state,
// every observable as fit.csv's exact_LABEL column; full precision), with
// --sensitivities OUT/sensitivities.csv (time,state,parameter,value), and
// simulation.png/.svg. A bad input or a failed integration is one line on
// stderr and status 1, with nothing written.
int simulate_command(const SimulateOptions& options);

}  // namespace estimator
