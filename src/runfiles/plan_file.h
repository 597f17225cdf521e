#pragma once

#include <filesystem>
#include <string>

#include "measurements/sampling_plan.h"

namespace estimator {

// Reads a sampling plan from a text file of one grid index per line, or
// from a design table whose header is "grid_index,time" and whose rows
// start with the index (the rest of a row is not read). Blank lines are
// skipped; the indices are sorted. Returns false with one line in
// `problem`, "FILE: line N: what is wrong" (or "FILE: what is wrong" for
// the plan as a whole), when the file cannot be read, a line is not a
// whole number, or the indices do not make a plan (check_plan_indices).
bool read_plan_file(const std::filesystem::path& file, SamplingPlan& plan, std::string& problem);

}  // namespace estimator
