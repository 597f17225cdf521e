#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "experiment/experiment.h"
#include "profile/fisher_information.h"

namespace estimator {

// The program every study message starts with.
inline constexpr const char* program = "estimator-study";

// What every command of estimator-study shares: the one-line failure, the
// output directory, and files written whole or not at all.

// The most processors a command may be asked to use (0 asks for one per
// processor).
inline constexpr int max_requested_threads = 1024;

// Empty when `threads` lies in 0 .. max_requested_threads, otherwise the
// problem, naming --threads and that range.
std::string thread_count_problem(int threads);

// Prints "estimator-study: MESSAGE" on stderr and returns the exit status 1.
int report_failure(const std::string& message);

// Creates the output directory if needed and checks that a file can be
// made in it. Returns an empty string on success, otherwise one line naming
// the directory and what is wrong.
std::string prepare_output_directory(const std::filesystem::path& directory);

// Writes `content` to `file` by way of a temporary that this call creates
// exclusively (a fresh unique name in the same directory, never an existing
// file or link), then a rename, so that a reader never sees half a file and
// nothing outside the directory is touched. Returns an empty string on
// success, otherwise what went wrong (the temporary is removed).
std::string write_file_atomically(const std::filesystem::path& file, const std::string& content);

// What `write` prints to a stream, as a string; empty with `ok` false when
// it reports a failure.
std::string printed_text(const std::function<bool(std::FILE*)>& write, bool& ok);

// The information at an experiment's estimate under the weights of its own
// objective: the functional's variance estimates, or the weighted
// estimator's per-point variances.
FisherInformation estimate_information(Estimator estimator, const MeasurementContext& context,
                                       const ExperimentResult& result, const parameter_set& exact_parameters);

// One line on stderr when the weighted estimator left points without
// weight (their variance function was zero or not finite); nothing for 0.
void warn_if_points_without_weight(int points);

}  // namespace estimator
