#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

#include "experiment/experiment.h"
#include "runfiles/run_report.h"

namespace estimator {

struct RunOptions {
  std::filesystem::path directory;  // where the run files are; empty = working directory
  MillisecondClock clock = steady_milliseconds;
  std::FILE* report_stream = stdout;
  std::FILE* error_stream = stderr;
  ExperimentSettings experiment;  // the seed, the engine and its threads, an observer

  // Empty when both streams and the clock are set, the start count lies in
  // min_start_count .. max_start_count, the thread count is not negative
  // and the fit options are valid; otherwise one line naming the field.
  std::string validate() const;
};

// Runs the whole experiment in `directory` and returns the exit status: 0
// after a completed run (report printed), 1 when an input is bad or a
// result cannot be written (one line on the error stream naming the file;
// the result files are not touched when an input is at fault).
int run_experiment(const RunOptions& options);

}  // namespace estimator
