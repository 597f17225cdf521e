#include "runfiles/input_files.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "runfiles/number_reader.h"

namespace estimator {

InputStream& InputStream::operator=(InputStream&& other) noexcept {
  if (this != &other) {
    close();
    file_ = other.file_;
    other.file_ = nullptr;
  }
  return *this;
}

void InputStream::close() {
  if (file_ != nullptr) std::fclose(file_);
  file_ = nullptr;
}

bool open_input(const std::filesystem::path& directory, const char* name, InputStream& stream,
                InputError& error) {
  std::FILE* f = std::fopen((directory / name).c_str(), "r");
  if (f == nullptr) {
    error = {name, std::string("cannot open: ") + std::strerror(errno)};
    return false;
  }
  stream = InputStream(f);
  // A directory opens for reading but holds no numbers; say so at once,
  // also for a noise file that this run would not read.
  struct stat status;
  if (fstat(fileno(f), &status) == 0 && S_ISDIR(status.st_mode)) {
    error = {name, std::string("cannot read: ") + std::strerror(EISDIR)};
    return false;
  }
  return true;
}

namespace {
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
  int settings[2] = {0, 0};
  if (!fail_with(noise_settings_file, read_required_ints(stream, settings, 2), error)) return false;
  noise_level = settings[0];
  measurement_count = settings[1];
  return true;
}

bool read_noise_table(std::FILE* stream, noise_table& table, InputError& error) {
  table.assign(grid_point_count, noise_row{0.0, 0.0, 0.0, 0.0});
  NumberReader reader(stream);
  for (int row = 0; row < grid_point_count; ++row) {
    for (int column = 0; column < noise_column_count; ++column) {
      switch (reader.read_double(table[row][column])) {
        case NumberReader::Result::number: break;
        case NumberReader::Result::end_of_input: return true;
        case NumberReader::Result::bad_token:
          error.problem = "row " + std::to_string(row + 1) + " (grid index " + std::to_string(row) + "), number " + std::to_string(column + 1) +
                          ": " + reader.error();
          return false;
        case NumberReader::Result::read_error: error.problem = reader.error(); return false;
      }
    }
  }
  return true;
}

}  // namespace estimator
