#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace estimator {

// Reads a file of one time per line (a decimal or C floating-point number;
// blank lines skipped) into `times`, in file order. Returns false with one
// line in `problem`, "FILE: line N: what is wrong" (or "FILE: what is
// wrong"), when the file cannot be read (a regular file of at most
// max_input_file_bytes), a line is not one finite number, the times are not
// strictly increasing, or there are none.
bool read_time_file(const std::filesystem::path& file, std::vector<double>& times, std::string& problem);

}  // namespace estimator
