#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/run_constants.h"
#include "measurements/synthetic_measurements.h"

namespace estimator {

inline constexpr const char* initial_data_file = "initial_data.txt";
inline constexpr const char* exact_parameters_file = "exact_parameters.txt";
inline constexpr const char* noise_settings_file = "Noise_measurements.txt";

// A bad input: the file it concerns and what is wrong with it.
struct InputError {
  std::string file;
  std::string problem;
};

// An open C stream that closes itself.
class InputStream {
 public:
  InputStream() = default;
  explicit InputStream(std::FILE* f) : file_(f) {}
  InputStream(InputStream&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }
  InputStream& operator=(InputStream&& other) noexcept;
  ~InputStream() { close(); }
  std::FILE* get() const { return file_; }
  void close();

 private:
  std::FILE* file_ = nullptr;
};

// No input of this program is ever near this size: a larger file is a
// mistake (a link to a disk image, /dev/zero) and is refused before reading.
inline constexpr std::uintmax_t max_input_file_bytes = 16u << 20;

// Opens `file` for reading only if the opened descriptor is a regular file
// (checked with fstat, so a FIFO, a device or a link to one is refused
// without blocking) of at most `max_bytes`. Returns the descriptor, or -1
// with what is wrong (without the file's name) in `problem`.
int open_regular_file(const std::filesystem::path& file, std::uintmax_t max_bytes, std::string& problem);

// The whole content of a regular file of at most `max_bytes`; false with
// what is wrong (without the file's name) in `problem`.
bool read_regular_file(const std::filesystem::path& file, std::uintmax_t max_bytes, std::string& content,
                       std::string& problem);

// `text` without its leading and trailing spaces, tabs and carriage returns.
std::string trimmed_line(const std::string& text);

// A line of a text file that is not blank: its number (from 1) and its
// trimmed text.
struct TextLine {
  int number = 0;
  std::string text;
};

// The lines of `file` (a regular file of at most max_input_file_bytes) that
// are not blank, each trimmed; false with "<file>: <what is wrong>" in
// `problem` when it cannot be read.
bool read_text_lines(const std::filesystem::path& file, std::vector<TextLine>& lines, std::string& problem);

// Opens a run file for reading (a regular file of at most
// max_input_file_bytes); on failure returns false and fills `error`.
bool open_input(const std::filesystem::path& directory, const char* name, InputStream& stream,
                InputError& error);

// Each reader fills its target from an open stream, or describes in `error`
// what is wrong (too few numbers, a token that is not a number, a number
// that is not finite). Extra numbers after the required ones are ignored.
bool read_initial_state(std::FILE* stream, state_vector& initial_state, InputError& error);
bool read_exact_parameters(std::FILE* stream, parameter_set& exact_parameters, InputError& error);
bool read_noise_settings(std::FILE* stream, int& noise_level, int& measurement_count, InputError& error);

// Fills a table of N + 1 rows, row 0 first, four numbers a row. A file that
// ends early leaves the remaining entries at 0.0 (no perturbation); a bad
// token fails and names its row.
bool read_noise_table(std::FILE* stream, noise_table& table, InputError& error);

}  // namespace estimator
