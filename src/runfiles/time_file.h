#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "measurements/sampling_plan.h"

namespace estimator {

// Reads a file of one time per line (a decimal or C floating-point number;
// blank lines skipped) into `times`, in file order. Returns false with one
// line in `problem`, "FILE: line N: what is wrong" (or "FILE: what is
// wrong"), when the file cannot be read (a regular file of at most
// max_input_file_bytes), a line is not one finite number, the times are not
// strictly increasing, or there are none.
bool read_time_file(const std::filesystem::path& file, std::vector<double>& times, std::string& problem);

// Reads a cvodes model's plan file: one time per line as read_time_file
// reads them, each in (0, final_time] (a time outside is refused with its
// line), 2 to SamplingPlan::max_points of them; `plan` then holds the
// columns 1 .. N (plan_of_times). False with one line in `problem`.
bool read_plan_time_file(const std::filesystem::path& file, double final_time, std::vector<double>& times,
                         SamplingPlan& plan, std::string& problem);

}  // namespace estimator
