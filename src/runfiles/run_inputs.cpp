/*
 * Reads the six files of a run directory into one RunInputs. open_all opens them all before any is
 * parsed, so a file that cannot be opened is reported before after_open runs. The settings are
 * parsed before the noise because their level decides which noise table is read. Streams are
 * closed one by one after use, and an early return leaves the rest to the destructors in
 * OpenInputs.
 */
#include "runfiles/run_inputs.h"

namespace estimator {

namespace {

constexpr int noise_file_count = 3;
constexpr int noise_file_levels[noise_file_count] = {5, 10, 15};

// The six input streams, open until each is read.
struct OpenInputs {
  InputStream initial, exact, settings, noise[noise_file_count];
};

bool open_all(const std::filesystem::path& directory, OpenInputs& files, InputError& error) {
  if (!open_input(directory, initial_data_file, files.initial, error)) return false;
  if (!open_input(directory, exact_parameters_file, files.exact, error)) return false;
  if (!open_input(directory, noise_settings_file, files.settings, error)) return false;
  // All three noise files must open, even though at most one of them is parsed.
  for (int f = 0; f < noise_file_count; ++f) {
    if (!open_input(directory, noise_file_name(noise_file_levels[f]), files.noise[f], error)) return false;
  }
  return true;
}

}  // namespace

bool read_run_inputs(const std::filesystem::path& directory, RunInputs& inputs, InputError& error,
                     const std::function<void()>& after_open) {
  OpenInputs files;
  if (!open_all(directory, files, error)) return false;
  // Calling an empty std::function would throw, and empty is the default.
  if (after_open) after_open();
  ExperimentInputs& in = inputs.experiment;
  if (!read_initial_state(files.initial.get(), in.initial_state, error)) return false;
  files.initial.close();
  if (!read_exact_parameters(files.exact.get(), in.exact_parameters, error)) return false;
  files.exact.close();
  if (!read_noise_settings(files.settings.get(), inputs.noise_level, in.measurement_count, error)) return false;
  files.settings.close();
  for (int f = 0; f < noise_file_count; ++f) {
    // Level 10 matches only f = 1. A level outside the list, such as 0, matches none and leaves
    // in.noise as it was.
    if (noise_file_levels[f] == inputs.noise_level && !read_noise_table(files.noise[f].get(), in.noise, error)) {
      error.file = noise_file_name(noise_file_levels[f]);
      return false;
    }
  }
  for (auto& stream : files.noise) stream.close();  // Noise_5, Noise_10, Noise_15, in this order
  return true;
}

}  // namespace estimator
