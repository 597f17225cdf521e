#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

#include "common/run_constants.h"
#include "model/trajectory.h"

namespace estimator {

inline constexpr const char* estimated_parameters_file = "estimated_parameters.txt";
inline constexpr const char* relative_error_file = "relative_error.txt";
inline constexpr const char* fitted_trajectory_file = "DP_for_est_param.txt";

// Every number of a result file is written "%.8lf": fixed point, eight
// decimals, no padding. The writers return false when a write fails.
bool write_estimated_parameters(std::FILE* stream, const parameter_set& estimate);
bool write_relative_errors(std::FILE* stream, const std::array<double, parameter_count>& relative_errors,
                           double common_relative_error);
// One line per grid index: t_i = i * step_size, then y0..y5 at column i.
bool write_fitted_trajectory(std::FILE* stream, const Trajectory& trajectory, double step_size);

// An output stream that is created (or emptied) when opened; finish() closes
// it and reports whether everything written reached the file.
class OutputFile {
 public:
  OutputFile() = default;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  // Returns an empty string on success, otherwise what went wrong.
  std::string open(const std::filesystem::path& directory, const char* name);
  std::FILE* get() const { return file_; }
  // Closes the file; `written_ok` is false when a write already failed.
  // Returns an empty string on success, otherwise what went wrong.
  std::string finish(bool written_ok);

 private:
  std::FILE* file_ = nullptr;
};

}  // namespace estimator
