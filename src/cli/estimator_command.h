#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>

#include "experiment/experiment.h"
#include "runfiles/run_report.h"

namespace estimator {

struct RunOptions {
  std::filesystem::path directory;  // where the run files are; empty = working directory
  int32_t seed = 0;                 // the generator's seed
  MillisecondClock clock = steady_milliseconds;
  std::FILE* report_stream = stdout;
  std::FILE* error_stream = stderr;
  EvaluationEngine engine = EvaluationEngine::parallel;
  int thread_count = 0;  // 0: one per available processor
  SimdTarget simd_target = best_simd_target();
  SearchObserver* observer = nullptr;  // hears of every search and generation
};

// Runs the whole experiment in `directory` and returns the exit status: 0
// after a completed run (report printed), 1 when an input is bad or a
// result cannot be written (one line on the error stream naming the file;
// the result files are not touched when an input is at fault).
int run_experiment(const RunOptions& options);

}  // namespace estimator
