#include "cli/command_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "common/message_text.h"

namespace estimator {

namespace {

// umask can only be read by setting it; it is read once, on the first
// write, and put back at once.
mode_t process_umask() {
  static const mode_t mask = [] {
    const mode_t previous = ::umask(022);
    ::umask(previous);
    return previous;
  }();
  return mask;
}
}  // namespace

int report_failure(const std::string& message) {
  // Names in a message come from files and arguments: escaped, the message
  // stays one line, and a NUL in it does not cut it short.
  const std::string line = std::string(program) + ": " + one_line(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  return 1;
}

std::string thread_count_problem(int threads) {
  if (threads >= 0 && threads <= max_requested_threads) return {};
  return "--threads must be from 1 to " + std::to_string(max_requested_threads) + " (0: one per processor), not " +
         std::to_string(threads);
}

std::string prepare_output_directory(const std::filesystem::path& directory) {
  if (directory.empty()) return "the output directory is empty";
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return directory.string() + ": cannot create the output directory: " + error.message();
  if (!std::filesystem::is_directory(directory, error)) return directory.string() + ": not a directory";
  // A probe file, so that an unwritable directory is found before the work.
  std::string probe = (directory / ".write_probe_XXXXXX").string();
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return directory.string() + ": cannot write in the output directory: " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::string write_file_atomically(const std::filesystem::path& file, const std::string& content) {
  // mkstemp creates the name with O_CREAT|O_EXCL, so a file or a symbolic
  // link planted under a predictable name is never opened or followed.
  std::string temporary = file.string() + ".partial.XXXXXX";
  const int fd = ::mkstemp(temporary.data());
  if (fd < 0) return file.string() + ": cannot write: " + std::strerror(errno);
  // mkstemp makes the file private (0600); a result is as readable as any
  // file the user creates.
  ::fchmod(fd, 0666 & ~process_umask());
  std::FILE* out = ::fdopen(fd, "wb");
  if (out == nullptr) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return file.string() + ": cannot write: " + std::strerror(errno);
  }
  const bool written = std::fwrite(content.data(), 1, content.size(), out) == content.size();
  const bool closed = std::fclose(out) == 0;
  if (!written || !closed) {
    ::unlink(temporary.c_str());
    return file.string() + ": cannot write (disk full?)";
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return file.string() + ": cannot write: " + reason;
  }
  return {};
}

std::string printed_text(const std::function<bool(std::FILE*)>& write, bool& ok) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* stream = ::open_memstream(&buffer, &size);
  ok = stream != nullptr;
  if (!ok) return {};
  ok = write(stream);
  ok = std::fclose(stream) == 0 && ok;
  std::string text = ok && buffer != nullptr ? std::string(buffer, size) : std::string();
  std::free(buffer);
  return text;
}

FisherInformation estimate_information(Estimator estimator, const MeasurementContext& context,
                                       const ExperimentResult& result, const parameter_set& exact) {
  if (estimator == Estimator::weighted &&
      result.point_variances.size() == static_cast<size_t>(observable_count * context.plan.count)) {
    return fisher_information_point_weighted(context, result.point_variances.data(), result.estimate, exact);
  }
  return fisher_information(context, result.variance_estimates.data(), result.estimate, exact);
}

void warn_if_points_without_weight(int points) {
  if (points <= 0) return;
  std::fprintf(stderr,
               "estimator-study: %d sampling point%s got no weight for some observable: the variance function "
               "there is zero or not finite\n",
               points, points == 1 ? "" : "s");
}

}  // namespace estimator
