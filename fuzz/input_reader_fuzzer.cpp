// libFuzzer target: any byte string as any of the six input files must end
// in valid finite numbers or in one printable line saying what is wrong.
// The first byte chooses the file kind; the rest is the file.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runfiles/input_files.h"

using namespace estimator;

namespace {

void check_message(const InputError& error) {
  if (error.problem.empty()) std::abort();
  for (const char c : error.problem) {
    if (c < 0x20 || c > 0x7e) std::abort();  // one printable line
  }
}

template <class Container>
void check_finite(const Container& values) {
  for (const double v : values) {
    if (!std::isfinite(v)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int kind = data[0] % 4;
  std::FILE* file = std::tmpfile();
  if (file == nullptr) return 0;
  std::fwrite(data + 1, 1, size - 1, file);
  std::rewind(file);
  InputError error;
  switch (kind) {
    case 0: {
      state_vector state{};
      if (read_initial_state(file, state, error)) check_finite(state); else check_message(error);
      break;
    }
    case 1: {
      parameter_set parameters{};
      if (read_exact_parameters(file, parameters, error)) check_finite(parameters); else check_message(error);
      break;
    }
    case 2: {
      int level = 0, count = 0;
      if (!read_noise_settings(file, level, count, error)) check_message(error);
      break;
    }
    default: {
      noise_table table;
      if (read_noise_table(file, table, error)) {
        if (table.size() != static_cast<size_t>(grid_point_count)) std::abort();
        for (const auto& row : table) check_finite(row);
      } else {
        check_message(error);
      }
      break;
    }
  }
  std::fclose(file);
  return 0;
}
