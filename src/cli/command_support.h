#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

namespace estimator {

// What every command of estimator-study shares: the one-line failure, the
// output directory, and files written whole or not at all.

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

}  // namespace estimator
