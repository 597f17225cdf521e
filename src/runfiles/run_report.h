#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>

#include "common/run_constants.h"
#include "experiment/experiment.h"

namespace estimator {

// A clock that counts milliseconds, read as a signed 32-bit integer.
using MillisecondClock = std::function<int32_t()>;

// The default run clock: a steady wall clock (a processor-time clock would
// count every worker thread).
int32_t steady_milliseconds();

// The elapsed seconds of the report: the difference of two readings (taken
// modulo 2^32, so a wrapped clock still gives the right difference) in
// single precision, divided by 1000 in single precision.
float elapsed_seconds(int32_t start_tick, int32_t end_tick);

struct RunReport {
  parameter_set estimate{};  // population slot 0
  std::array<double, parameter_count> relative_errors{};
  double common_relative_error = 0.0;
  double functional = 0.0;  // population_functional[0] of the last search
  int ols_iteration = 0;
};

// The report's figures of an experiment's result.
RunReport run_report_of(const ExperimentResult& result);

// Prints report lines 1 to 17, reads the clock, prints line 18 (the
// elapsed time since start_tick). Returns false if the stream failed.
bool print_run_report(std::FILE* out, const RunReport& report, int32_t start_tick,
                      const MillisecondClock& clock);

// When some searches found no parameter set with a finite functional, says
// so in one line "PROGRAM: warning: ..." on `errors`.
void warn_if_searches_found_nothing(std::FILE* errors, const char* program, int searches_without_finite_result);

}  // namespace estimator
