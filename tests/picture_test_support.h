/*
 * Lets tests skip when a program is missing, run a command line with its output captured, and take
 * text results apart. run_command quotes the capture paths with shell_quoted and returns the
 * streams as strings, while read_csv builds its rows by applying split twice, first to lines and
 * then to fields.
 */
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pictures/gnuplot_runner.h"
#include "test_support.h"

using namespace estimator;

namespace picture_test_support {

inline bool on_path(const char* program) { return !find_on_path(program, current_path_variable()).empty(); }

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test's body. The
// program must be a string literal, because the message is joined to it by literal concatenation.
#define SKIP_WITHOUT(program)                                                        \
  do {                                                                               \
    if (!picture_test_support::on_path(program)) GTEST_SKIP() << program " is not on the PATH"; \
  } while (0)

inline std::string shell_quoted(const std::filesystem::path& p) {
  std::string text = "'";
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes 'it'\''s'.
  for (const char c : p.string()) text += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return text + "'";
}

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs a command line in the shell (a test's convenience, not the
// program's), with its output streams captured in `scratch`.
inline Outcome run_command(const std::string& command, const std::filesystem::path& scratch) {
  const std::filesystem::path out = scratch / "command_stdout.txt", err = scratch / "command_stderr.txt";
  const int raw = std::system((command + " >" + shell_quoted(out) + " 2>" + shell_quoted(err)).c_str());
  // The status is -1 when the shell did not exit normally, for instance when a signal ended it.
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, test_support::read_file(out), test_support::read_file(err)};
}

inline std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = text.find(separator, start);
    // Empty parts are kept: "a,,b" gives three parts, and an empty text gives one empty part.
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

// The lines of a CSV file, each split into its fields; the header first.
inline std::vector<std::vector<std::string>> read_csv(const std::filesystem::path& file) {
  std::vector<std::vector<std::string>> rows;
  for (const std::string& line : split(test_support::read_file(file), '\n')) {
    // Drops the empty part that split yields after the file's final newline.
    if (!line.empty()) rows.push_back(split(line, ','));
  }
  return rows;
}

inline size_t line_count(const std::string& text) {
  size_t n = 0;
  for (const char c : text) n += c == '\n' ? 1 : 0;
  return n;
}

}  // namespace picture_test_support
