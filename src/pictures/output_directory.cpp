/*
 * Helpers for writing output that report failure through return values: one proves a directory
 * usable by creating and removing a file, the other captures stdio output in memory.
 */
#include "pictures/output_directory.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

std::string prepare_output_directory(const std::filesystem::path& directory) {
  if (directory.empty()) return "the output directory is empty";
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return directory.string() + ": cannot create the output directory: " + error.message();
  if (!std::filesystem::is_directory(directory, error)) return directory.string() + ": not a directory";
  // A probe file, so that an unwritable directory is found before the work.
  std::string probe = (directory / ".write_probe_XXXXXX").string();
  // mkstemp replaces the X's in place, so `probe` then holds the real name that unlink needs.
  const int fd = ::mkstemp(probe.data());
  if (fd < 0) return directory.string() + ": cannot write in the output directory: " + std::strerror(errno);
  ::close(fd);
  ::unlink(probe.c_str());
  return {};
}

std::string printed_text(const std::function<bool(std::FILE*)>& write, bool& ok) {
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* stream = ::open_memstream(&buffer, &size);
  ok = stream != nullptr;
  if (!ok) return {};
  ok = write(stream);
  // Closing comes first in the expression so that it happens even after a failed write; it also
  // makes `buffer` and `size` final.
  ok = std::fclose(stream) == 0 && ok;
  std::string text = ok && buffer != nullptr ? std::string(buffer, size) : std::string();
  // The stream's buffer belongs to the caller, also on failure.
  std::free(buffer);
  return text;
}
