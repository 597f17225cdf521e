/*
 * Writes results as text and finds out whether they reached the file. The writers take the stream
 * of an opened OutputFile, and their bool goes to finish, which flushes, closes and names the
 * cause of a failure. finish needs a successful open before it and must directly follow a failed
 * write, because it reads the errno that write left.
 */
#include "runfiles/output_files.h"

#include <cerrno>
#include <cstring>

namespace estimator {

bool write_estimated_parameters(std::FILE* stream, const parameter_set& estimate) {
  for (const double value : estimate) {
    if (std::fprintf(stream, "%.8lf\n", value) < 0) return false;
  }
  return true;
}

bool write_relative_errors(std::FILE* stream, const std::array<double, parameter_count>& relative_errors,
                           double common_relative_error) {
  for (const double value : relative_errors) {
    if (std::fprintf(stream, "%.8lf\n", value) < 0) return false;
  }
  return std::fprintf(stream, "%.8lf\n", common_relative_error) >= 0;
}

bool write_fitted_trajectory(std::FILE* stream, const Trajectory& trajectory, double step_size) {
  for (int i = 0; i < grid_point_count; ++i) {
    // Multiplying by the index, instead of adding the step repeatedly, keeps rounding errors from
    // building up along the grid.
    const double t = static_cast<double>(i) * step_size;
    if (std::fprintf(stream, "%.8lf %.8lf %.8lf %.8lf %.8lf %.8lf %.8lf\n", t, trajectory.row(0)[i],
                     trajectory.row(1)[i], trajectory.row(2)[i], trajectory.row(3)[i],
                     trajectory.row(4)[i], trajectory.row(5)[i]) < 0) {
      return false;
    }
  }
  return true;
}

OutputFile::~OutputFile() {
  // Reached with an open stream only if finish was not called; a failure to close then goes
  // unreported.
  if (file_ != nullptr) std::fclose(file_);
}

std::string OutputFile::open(const std::filesystem::path& directory, const char* name) {
  file_ = std::fopen((directory / name).c_str(), "w");
  if (file_ == nullptr) return std::string("cannot create: ") + std::strerror(errno);
  return {};
}

std::string OutputFile::finish(bool written_ok) {
  const int write_errno = written_ok ? 0 : errno;  // the failed write's cause, if any
  errno = 0;
  const bool flushed = std::fflush(file_) == 0 && !std::ferror(file_);
  const int flush_errno = errno;
  const bool closed = std::fclose(file_) == 0;
  const int close_errno = errno;
  // fclose gives up the stream even when it fails, so the destructor must not close it again.
  file_ = nullptr;
  if (written_ok && flushed && closed) return {};
  // The earliest recorded cause wins, as later errors may only follow from it.
  const int cause = write_errno != 0 ? write_errno : (flush_errno != 0 ? flush_errno : close_errno);
  return std::string("cannot write: ") + (cause != 0 ? std::strerror(cause) : "write failed");
}

}  // namespace estimator
