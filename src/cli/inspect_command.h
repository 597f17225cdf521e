#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "experiment/estimator_choice.h"
#include "pictures/gnuplot_runner.h"
#include "pictures/picture_files.h"

namespace estimator {

struct InspectOptions {
  std::filesystem::path directory;  // a run directory with the six inputs
  std::optional<int32_t> seed;      // none: the calendar time, as the estimator takes it
  std::filesystem::path out;
  // Empty: the even plan of the run's measurement count; else a plan file
  // (read_plan_file) whose plan replaces it.
  std::filesystem::path plan_file;
  // Empty: the built-in model; else a model file (rk4, cvodes or SBML), whose
  // report and files name its parameters and observables.
  std::filesystem::path model_file;
  // With a model file: the search box comes from the run directory's
  // lower_bounds.txt and upper_bounds.txt (one number per parameter each)
  // instead of 0.5 to 1.5 times exact. Refused without a model file.
  bool bounds = false;
  // As given on the command line, checked by the command: genetic, refined
  // or multistart; the multistart starts, a whole number in
  // min_start_count .. max_start_count (none: default_start_count), refused
  // with any other estimator.
  std::string estimator = "genetic";
  std::optional<std::string> starts;
  int threads = 0;  // processors the searches' batches are split over; 0: one per processor
  std::string path_variable = current_path_variable();  // where gnuplot is looked for
  std::FILE* report_stream = stdout;

  // Empty when the estimator, the start count and the thread count are
  // acceptable, otherwise one line naming the option and the values it takes.
  std::string validate() const;
};

// estimator-study inspect: runs the experiment of a run directory with the
// chosen estimator (genetic, on the built-in model: exactly as
// estimator_with_seed does), on the built-in model or a model file's, prints
// the seed and the run's report, and
// writes to OUT the estimator's estimated_parameters.txt and
// relative_error.txt, trace.csv, fit.csv, fisher.csv (standard errors,
// correlations and the information's eigen-decomposition at the estimate)
// and the fit and convergence pictures; a model file's report and files
// name its parameters and observables and hold every number exactly. Returns the exit status; a run that
// gave no estimate (inspected_run_failure) writes all of this and then ends
// with one line and status 1; a bad input, an unusable OUT or a
// missing gnuplot is one line on stderr and status 1 (the CSVs are written
// whenever the run itself finished); so is a bad model file, or a plan
// beyond the model's steps; so is an unknown estimator, a bad
// start count or a start count for an estimator without starts, which names
// its option and is checked before anything runs.
int inspect_command(const InspectOptions& options);

// Why the inspected run gave no estimate, or "" when it gave one: a
// least-squares estimator that found no usable fit (the result then holds
// a start, not a fit), or searches that all found no finite functional, or
// a final functional that is not finite.
std::string inspected_run_failure(Estimator estimator, bool failed, const std::string& failure_reason,
                                  int searches_without_finite_result, double functional);

// The warnings an inspected run's result calls for, on stderr, whatever
// the model: searches without a finite result (unless `run_failure` says
// the run failed: that is reported once, at the end), points left without
// weight, and the weighted estimator's note.
void warn_about_inspected_result(Estimator estimator, const std::string& run_failure,
                                 int searches_without_finite_result, int points_without_weight);

// Draws the inspect pictures into OUT: 0, or the exit status of the one
// line that says why not; then, when `run_failure` is not empty, one line
// saying that the run gave no estimate and why, and status 1.
int draw_inspect_pictures(const std::vector<Picture>& pictures, const InspectOptions& options,
                          const std::string& run_failure);

}  // namespace estimator
