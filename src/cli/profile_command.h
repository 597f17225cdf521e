#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace estimator {

struct ProfileCommandOptions {
  std::filesystem::path directory;  // a run directory with the six inputs
  std::optional<int32_t> seed;      // default: the calendar time, as the estimator
  int points = 21;
  int threads = 0;  // processors to integrate on; 0: one per processor
  std::filesystem::path out;
};

// `estimator-study profile`: the run's estimate, then the four profiles,
// written to OUT as profile.csv, intervals.csv and the picture. Returns the
// exit status; a failure is one line on stderr and leaves no half-written file.
int profile_command(const ProfileCommandOptions& options);

}  // namespace estimator
