/*
 * Times a run with 32-bit millisecond ticks and prints its results. run_report_of copies the
 * printed values out of an ExperimentResult, and print_run_report writes them and reads the clock
 * near the end. start_tick must come from the same clock that is passed in, since only the
 * difference of two ticks has a meaning.
 */
#include "runfiles/run_report.h"

#include <chrono>

namespace estimator {

int32_t steady_milliseconds() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
  // Keeps the low 32 bits, so the tick may be negative and repeats after about 49.7 days.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(ms)));
}

float elapsed_seconds(int32_t start_tick, int32_t end_tick) {
  // Unsigned subtraction stays correct across the wrap: from 2147483000 to -2147483296 it gives
  // 1000, one second. This holds for spans below 2^31 milliseconds, about 24.8 days.
  const auto difference = static_cast<int32_t>(static_cast<uint32_t>(end_tick) - static_cast<uint32_t>(start_tick));
  return static_cast<float>(difference) / 1000.0f;
}

bool print_run_report(std::FILE* out, const RunReport& r, int32_t start_tick, const MillisecondClock& clock) {
  std::fprintf(out, "\n");
  std::fprintf(out, "Parameter lambda_1: %.8f\n", r.estimate[0]);
  std::fprintf(out, "Parameter lambda_2: %.8f\n", r.estimate[1]);
  std::fprintf(out, "Parameter k_1:      %.8f\n", r.estimate[2]);
  std::fprintf(out, "Parameter k_2:      %.8f\n", r.estimate[3]);
  std::fprintf(out, "\n");
  std::fprintf(out, "Relative error for lambda_1: %.8lf\n", r.relative_errors[0]);
  std::fprintf(out, "Relative error for lambda_2: %.8lf\n", r.relative_errors[1]);
  std::fprintf(out, "Relative error for k_1:      %.8lf\n", r.relative_errors[2]);
  std::fprintf(out, "Relative error for k_2:      %.8lf\n", r.relative_errors[3]);
  std::fprintf(out, "\n");
  std::fprintf(out, "Common relative error:  %.8lf\n", r.common_relative_error);
  std::fprintf(out, "\n");
  std::fprintf(out, "Functional:             %.8lf\n", r.functional);
  std::fprintf(out, "\n");
  std::fprintf(out, "Number of iterations n for OLS method: %d\n", r.ols_iteration);
  std::fprintf(out, "\n");
  // Read after the lines above are written, so the time shown includes printing them.
  const int32_t end_tick = clock();
  std::fprintf(out, "The time was: %.5f\n", static_cast<double>(elapsed_seconds(start_tick, end_tick)));
  // The stream's error flag stays set once a write fails, so this one test covers all the fprintf
  // calls above.
  return std::fflush(out) == 0 && !std::ferror(out);
}

RunReport run_report_of(const ExperimentResult& result) {
  RunReport report;
  report.estimate = result.estimate;
  report.relative_errors = result.errors.relative_errors;
  report.common_relative_error = result.errors.common_relative_error;
  report.functional = result.functional;
  report.ols_iteration = result.ols_iteration;
  return report;
}

void warn_if_searches_found_nothing(std::FILE* errors, const char* program, int searches_without_finite_result) {
  if (searches_without_finite_result <= 0) return;
  std::fprintf(errors,
               "%s: warning: %d of %d searches found no parameter set with a finite functional; "
               "their results are not meaningful\n",
               program, searches_without_finite_result, ols_iteration_limit);
}

}  // namespace estimator
