#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace estimator {

struct ProfileCommandOptions {
  std::filesystem::path directory;  // a run directory with the six inputs
  std::optional<int32_t> seed;      // default: the calendar time, as the estimator
  std::string estimator = "multistart";  // genetic, refined, multistart or weighted: the estimate profiled
  std::string refit = "least-squares";   // least-squares (continuation) or genetic (the fixed grid)
  // The genetic grid's values per parameter; none: ProfileSettings' default.
  // Given with the least-squares re-fit, which chooses its own steps, it is
  // refused.
  std::optional<int> points;
  int threads = 0;  // processors to integrate on; 0: one per processor
  std::filesystem::path out;
  std::filesystem::path plan_file;  // as InspectOptions::plan_file
  // Empty: the built-in model; else a model file, profiled by the
  // least-squares re-fit only.
  std::filesystem::path model_file;
  // With a model file: the search box, and so the profiles' range, from the
  // run directory's lower_bounds.txt and upper_bounds.txt, as for inspect.
  // Refused without a model file.
  bool bounds = false;

  // Empty when the estimator, the re-fit, the points and the threads go
  // together and lie in their ranges, otherwise one line naming the option
  // and the values it takes.
  std::string validate() const;
  // The seed given, or one from the calendar time.
  int32_t seed_or_calendar_time() const;
};

// `estimator-study profile`: the run's estimate by the chosen estimator,
// on the built-in model or a model file's, the profiles (one per
// parameter, named by the model's parameters) by the chosen re-fit and the
// Fisher information at the estimate, written to OUT as profile.csv,
// intervals.csv, fisher.csv and the picture. Returns the exit status; a failure (a bad option value
// included) is one line on stderr, status 1, and leaves no half-written file.
int profile_command(const ProfileCommandOptions& options);

}  // namespace estimator
