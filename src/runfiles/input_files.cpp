/*
 * Gets a run directory's inputs off the disk, as trimmed text lines or as numbers parsed from a C
 * stream. Both routes begin in open_regular_file, which checks the opened descriptor itself and
 * hands it to the caller to close; open_input passes that duty on to an InputStream. The numeric
 * readers take a stream that is already open and leave the parsing to the number reader. Failures
 * come back as false with a problem text, to which the outer functions add the file's name.
 */
#include "runfiles/input_files.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/message_text.h"
#include "runfiles/number_reader.h"

namespace estimator {

// The stream held so far is closed first, or it would leak, and the source is emptied so that only
// one object closes the file. Without the self-check, close() would destroy the very stream being
// kept.
InputStream& InputStream::operator=(InputStream&& other) noexcept {
  if (this != &other) {
    close();
    file_ = other.file_;
    other.file_ = nullptr;
  }
  return *this;
}

// Resetting the pointer makes a second call harmless, which matters because the destructor calls
// this again after an explicit close.
void InputStream::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

int open_regular_file(const std::filesystem::path& file, std::uintmax_t max_bytes, std::string& problem) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    problem = std::string("cannot open: ") + std::strerror(errno);
    return -1;
  }
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    // The errno text is taken here, before the close below can overwrite errno.
    problem = std::string("cannot read: ") + std::strerror(errno);
  } else if (S_ISDIR(status.st_mode)) {
    problem = std::string("cannot read: ") + std::strerror(EISDIR);
  } else if (!S_ISREG(status.st_mode)) {
    problem = "cannot read: not a regular file (a FIFO, a device or a socket)";
  } else if (static_cast<std::uintmax_t>(status.st_size) > max_bytes) {
    problem = "cannot read: " + std::to_string(status.st_size) + " bytes, more than the " +
              std::to_string(max_bytes) + " an input may hold";
  } else {
    // Reads block as usual from here on.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // Only this branch keeps the descriptor open; the refusals above fall through to the close.
    return fd;
  }
  ::close(fd);
  return -1;
}

bool read_regular_file(const std::filesystem::path& file, std::uintmax_t max_bytes, std::string& content,
                       std::string& problem) {
  const int fd = open_regular_file(file, max_bytes, problem);
  if (fd < 0) return false;
  // Cleared only once the file is open, so a failed open leaves the caller's string as it was.
  content.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the read before any byte arrived, so it is simply tried again.
      if (errno == EINTR) continue;
      problem = std::string("cannot read: ") + std::strerror(errno);
      ::close(fd);
      return false;
    }
    // A file that grows while it is read is still held to the limit.
    if (content.size() + static_cast<size_t>(got) > max_bytes) {
      problem = "cannot read: more than the " + std::to_string(max_bytes) + " bytes an input may hold";
      ::close(fd);
      return false;
    }
    content.append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return true;
}

std::string trimmed_line(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r");
  // Blank or empty text ends here; substr would throw if it were given npos as its start.
  if (first == std::string::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

bool read_text_lines(const std::filesystem::path& file, std::vector<TextLine>& lines, std::string& problem) {
  std::string content, why;
  if (!read_regular_file(file, max_input_file_bytes, content, why)) {
    problem = one_line(file.string()) + ": " + why;
    return false;
  }
  lines.clear();
  size_t start = 0;
  for (int line = 1; start < content.size(); ++line) {
    size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string text = trimmed_line(content.substr(start, end - start));
    start = end + 1;
    if (!text.empty()) lines.push_back({line, std::move(text)});
  }
  return true;
}

bool open_input(const std::filesystem::path& directory, const char* name, InputStream& stream,
                InputError& error) {
  std::string problem;
  const int fd = open_regular_file(directory / name, max_input_file_bytes, problem);
  if (fd < 0) {
    error = {name, problem};
    return false;
  }
  std::FILE* f = ::fdopen(fd, "r");
  if (f == nullptr) {
    ::close(fd);
    error = {name, std::string("cannot open: ") + std::strerror(errno)};
    return false;
  }
  // From here the stream owns the descriptor through `f`, and whatever it held before is closed.
  stream = InputStream(f);
  return true;
}

namespace {
// Converts the number reader's convention, where an empty text means success, into a bool; `error`
// is written only on failure.
bool fail_with(const char* name, std::string problem, InputError& error) {
  if (problem.empty()) return true;
  error = {name, std::move(problem)};
  return false;
}
}  // namespace

bool read_initial_state(std::FILE* stream, state_vector& initial_state, InputError& error) {
  return fail_with(initial_data_file, read_required_doubles(stream, initial_state.data(), state_size), error);
}

bool read_exact_parameters(std::FILE* stream, parameter_set& exact_parameters, InputError& error) {
  return fail_with(exact_parameters_file,
                   read_required_doubles(stream, exact_parameters.data(), parameter_count), error);
}

bool read_noise_settings(std::FILE* stream, int& noise_level, int& measurement_count, InputError& error) {
  // Read into a local array first, so a failure leaves both outputs unchanged.
  int settings[2] = {0, 0};
  if (!fail_with(noise_settings_file, read_required_ints(stream, settings, 2), error)) return false;
  noise_level = settings[0];
  measurement_count = settings[1];
  return true;
}

bool read_noise_table(std::FILE* stream, noise_table& table, InputError& error) {
  // The table gets its full size before reading, because read_table_rows indexes into it and never
  // grows it.
  table.assign(grid_point_count, noise_row{0.0, 0.0, 0.0, 0.0});
  NumberReader reader(stream);
  // A table that ends early keeps zeros (no perturbation) in its last rows.
  return read_table_rows(reader, table, grid_point_count, noise_column_count, error.problem).end !=
         TableRead::End::failed;
}

}  // namespace estimator
