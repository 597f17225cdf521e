#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "experiment/estimator_choice.h"
#include "pictures/profile_figures.h"
#include "profile/profile_continuation.h"

namespace estimator {

// The steps that `profile` shares between the built-in model and a model
// file, for any number of parameters.

// The profiles with each one's note ("" when none).
struct NotedProfiles {
  Profiles profiles;
  std::vector<std::string> notes;
};

// The estimate a profile starts from, whatever the model: "" after the
// warnings it calls for (points left without weight, the weighted
// estimator's note), or the one line saying that it failed.
std::string profiled_estimate_problem(Estimator estimator, const std::string& failure_reason, int points_without_weight);

// Walks every parameter of `problem` by continuation, parameters side by
// side on up to `threads` threads, each worker with its own fitter, and
// reports each walk on stderr. Throws std::runtime_error when the free fit
// from the estimate fails.
NotedProfiles walk_profiles(const ProfileProblem& problem, int threads,
                            const std::function<std::unique_ptr<ConstrainedFitter>()>& make_fitter);

// The local view at the estimate, as the files and the picture need it.
struct LocalView {
  std::vector<double> standard_errors;  // one per parameter; infinity: none
  std::string status;                   // the information's status
  std::string weakest_direction;
  std::string fisher_csv;               // fisher.csv's content
};

// Writes profile.csv, intervals.csv and fisher.csv to OUT, draws the
// picture, and prints each parameter's intervals and the Fisher line.
// `labels` is the picture's caption as far as the run says it (its seed,
// measurement count, panel titles and their kind); the rest comes from the
// problem, the profiles and the view. Returns the exit status: a file that
// cannot be written or a failed picture is one line on stderr and status 1
// (a missing gnuplot after the CSVs are written).
int finish_profile(const std::filesystem::path& out, const ProfileProblem& problem, const NotedProfiles& walked,
                   const LocalView& view, const ProfileCaption& labels);

}  // namespace estimator
