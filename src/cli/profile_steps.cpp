/*
 * Takes a profile run from its starting estimate to CSV files, a picture and printed lines, for
 * any number of parameters. The caller has the estimate checked first, then walks every parameter
 * into profiles and notes, and hands both with the local view to the finishing step. That step
 * derives the 95% intervals once and gives the same vector to the CSV, the caption and the
 * printout, so the three agree. Profiles, notes, intervals and standard errors are matched by
 * index and must keep the problem's parameter order.
 */
#include "cli/profile_steps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cli/command_support.h"
#include "common/number_text.h"
#include "pictures/profile_figures.h"
#include "profile/fisher_information.h"
#include "profile/profile_output.h"

namespace estimator {

namespace {

// The panel's x range in value / exact: the profile interval, the Wald
// interval, the estimate and the exact value, with a margin, inside the
// box the run searched (an open side reaches its bound).
// The box's sides are given as ratios to exact (0.5 and 1.5 for the
// default box, exactly).
std::pair<double, double> panel_range(const ProfileInterval95& interval, const WaldInterval& wald, double estimate,
                                      double exact, double box_lo, double box_hi) {
  // Starting from 1 and the estimate's ratio keeps both inside the range. With exact 2, estimate
  // 2.2, profile interval 1.8 to 2.6 and a narrower Wald interval, lo is 0.9 and hi 1.3; the
  // margin is 0.12 * 0.4 = 0.048, so the panel runs from 0.852 to 1.348.
  double lo = std::min(1.0, estimate / exact), hi = std::max(1.0, estimate / exact);
  const auto include = [&](double value, double bound_if_open) {
    const double ratio = std::isfinite(value) ? value / exact : bound_if_open;
    lo = std::min(lo, ratio);
    hi = std::max(hi, ratio);
  };
  include(interval.lower, box_lo);
  include(interval.upper, box_hi);
  // A Wald interval without a finite standard error is the whole line and
  // says nothing; stretching the panel to the box for it would squeeze the
  // profile into a sliver of a wide box.
  if (std::isfinite(wald.lower) && std::isfinite(wald.upper)) {
    // A finite but very large standard error is cut at the box's sides, so it cannot widen the
    // panel beyond them.
    include(std::max(wald.lower, box_lo * exact), box_lo);
    include(std::min(wald.upper, box_hi * exact), box_hi);
  }
  // The floor of 0.002 gives the panel a width even when the estimate, the exact value and the
  // interval coincide.
  const double pad = std::max(0.12 * (hi - lo), 0.002);
  const double box_pad = 0.02 * (box_hi - box_lo);
  return {std::max(box_lo - box_pad, lo - pad), std::min(box_hi + box_pad, hi + pad)};
}

// The per-panel vectors are appended to the copy of `labels`, so `labels` must arrive with
// delta_ceiling, x_low and x_high empty; otherwise the panels' entries would shift against the
// parameters.
ProfileCaption profile_caption(const ProfileProblem& problem, const Profiles& profiles,
                               const std::vector<ProfileInterval95>& intervals, const LocalView& view,
                               const ProfileCaption& labels) {
  ProfileCaption caption = labels;
  caption.names = problem.parameter_names;
  caption.exact = problem.exact_parameters;
  caption.estimate = problem.estimate;
  caption.standard_errors = view.standard_errors;
  for (int j = 0; j < problem.parameter_count(); ++j) {
    const size_t p = static_cast<size_t>(j);
    const bool own_box = !problem.lower_bounds.empty();
    const double box_lo = own_box ? problem.box_lower(j) / problem.exact_parameters[p] : 0.5;
    const double box_hi = own_box ? problem.box_upper(j) / problem.exact_parameters[p] : 1.5;
    // Up to a little above the largest difference, but never beyond 25
    // (the crossings of 3.84 are what matters) nor below twice 3.84.
    double largest = 0.0;
    for (const double delta : profile_deltas(profiles, j)) {
      // A single infinite difference would otherwise set the ceiling to 25 whatever the rest of
      // the curve does.
      if (std::isfinite(delta)) largest = std::max(largest, delta);
    }
    // A largest difference of 10 gives 11; 5 gives 5.5, raised to about 7.68; 40 gives 44, cut to
    // 25.
    caption.delta_ceiling.push_back(std::clamp(1.1 * largest, 2.0 * chi_square_95_one_parameter, 25.0));
    const auto [lo, hi] = panel_range(intervals[p], wald_interval_95(problem.estimate[p], view.standard_errors[p]),
                                      problem.estimate[p], problem.exact_parameters[p], box_lo, box_hi);
    caption.x_low.push_back(lo);
    caption.x_high.push_back(hi);
  }
  return caption;
}

void print_intervals(const ProfileProblem& problem, const std::vector<ProfileInterval95>& intervals,
                     const std::vector<std::string>& notes, const LocalView& view) {
  for (size_t j = 0; j < intervals.size(); ++j) {
    const char* name = problem.parameter_names[j].c_str();
    const WaldInterval wald = wald_interval_95(problem.estimate[j], view.standard_errors[j]);
    std::printf("%-9s estimate %.8f  95%% interval %s .. %s  %s;  Wald %s .. %s (SE %s)\n", name, problem.estimate[j],
                interval_bound_text(intervals[j].lower).c_str(), interval_bound_text(intervals[j].upper).c_str(),
                verdict_name(intervals[j].verdict), exact_number(wald.lower).c_str(), exact_number(wald.upper).c_str(),
                exact_number(view.standard_errors[j]).c_str());
    if (!notes[j].empty()) std::printf("%-9s note: %s\n", name, notes[j].c_str());
  }
  std::printf("Fisher information: %s; weakest direction %s\n", view.status.c_str(), view.weakest_direction.c_str());
}

}  // namespace

std::string profiled_estimate_problem(Estimator estimator, const std::string& failure_reason, int points_without_weight) {
  // The failure returns before the warnings, so a failed estimate is reported alone.
  if (!failure_reason.empty()) return "the " + std::string(estimator_name(estimator)) + " estimate failed: " + failure_reason;
  warn_if_points_without_weight(points_without_weight);
  if (estimator == Estimator::weighted) {
    std::fprintf(stderr, "estimator-study: the misfit profiled is the weighted estimator's own objective: each "
                         "point weighed by its own variance\n");
  }
  return "";
}

NotedProfiles walk_profiles(const ProfileProblem& problem, int threads,
                            const std::function<std::unique_ptr<ConstrainedFitter>()>& make_fitter) {
  ContinuationSettings walk;
  // A worker beyond the number of parameters would have nothing to walk: 8 threads on 3 parameters
  // become 3. Zero becomes one thread here, so a caller that means one per processor must pass the
  // actual number. The inner max keeps the upper limit at 1 for a problem without parameters,
  // since std::clamp is undefined when its limits are reversed.
  walk.threads = std::clamp(threads, 1, std::max(1, problem.parameter_count()));
  const ContinuationProfiles walked = compute_continuation_profiles(problem, walk, make_fitter);
  NotedProfiles result{walked.profiles, {}};
  // Reporting after all walks have ended keeps the lines in parameter order, whichever worker
  // finished first.
  for (size_t j = 0; j < walked.details.size(); ++j) {
    result.notes.push_back(walked.details[j].note);
    std::fprintf(stderr, "estimator-study: %s: %zu points, %d fits%s%s\n", problem.parameter_names[j].c_str(),
                 walked.details[j].profile.points.size(), walked.details[j].fits, result.notes[j].empty() ? "" : "; ",
                 result.notes[j].c_str());
  }
  return result;
}

int finish_profile(const std::filesystem::path& out, const ProfileProblem& problem, const NotedProfiles& walked,
                   const LocalView& view, const ProfileCaption& labels) {
  const std::vector<ProfileInterval95> intervals = profile_intervals(walked.profiles);
  // 1. The files, each whole or not at all.
  for (const auto& [name, content] :
       {std::pair<const char*, std::string>{"profile.csv", profile_csv(problem, walked.profiles)},
        {"intervals.csv", intervals_csv(problem, intervals, view.standard_errors, walked.notes)},
        {"fisher.csv", view.fisher_csv}}) {
    // The first file that cannot be written ends the run; those before it stay in place, and no
    // picture is drawn.
    const std::string problem_text = write_file_atomically(out / name, content);
    if (!problem_text.empty()) return report_failure(problem_text);
  }
  // 2. The picture, then the intervals in words.
  const GnuplotOutcome drawn =
      draw_pictures({profile_picture(profile_caption(problem, walked.profiles, intervals, view, labels))}, out,
                    current_path_variable());
  // Printed before the drawing's outcome is examined, so a failed picture does not cost the user
  // the intervals.
  print_intervals(problem, intervals, walked.notes, view);
  if (drawn.status != GnuplotOutcome::Status::ok) {
    return report_failure(drawn.message + (drawn.status == GnuplotOutcome::Status::missing ? " (the CSVs are written)" : ""));
  }
  return 0;
}

}  // namespace estimator
