#include "profile/profile_continuation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>

#include "common/number_text.h"
#include "common/numeric_constants.h"
#include "estimation/least_squares_solver.h"
#include "estimation/thread_group.h"

namespace estimator {

namespace {

// The rise aimed at when a step is resized: inside the wanted range, nearer
// its high end, since fewer steps cost fewer fits.
double aimed_rise(const ContinuationSettings& s) { return 0.6 * s.largest_rise; }

// One walk of one parameter from one centre; `restart_wanted` is set (and
// the walk abandoned) when a re-fit lands clearly below the minimum.
class Walk {
 public:
  Walk(const ProfileProblem& problem, const ContinuationSettings& settings, ConstrainedFitter& fitter, int parameter,
       double factor, const ProfilePoint& centre, bool restarts_allowed)
      : s_(settings), fitter_(fitter), j_(parameter), factor_(factor), restarts_allowed_(restarts_allowed),
        low_(problem.box_lower(parameter)), high_(problem.box_upper(parameter)),
        scale_(problem.step_scales.empty() ? std::fabs(problem.exact_parameters[parameter])
                                           : problem.step_scales[static_cast<size_t>(parameter)]),
        fixed_crossing_scale_(!problem.step_scales.empty()), minimum_(centre.misfit), centre_(centre) {
    points_.push_back(centre);
  }

  void run() {
    // 1. Down, then up, from the centre.
    for (const int direction : {-1, 1}) {
      walk_side(direction);
      if (restart_wanted) return;
    }
    // 2. The minimum of everything walked; small dips only lower it.
    for (const ProfilePoint& p : points_) minimum_ = std::min(minimum_, p.misfit);
    // 3. Each side's first crossing outward from the minimum, refined.
    for (const int direction : {-1, 1}) {
      refine_crossing(direction);
      if (restart_wanted) return;
    }
    for (const ProfilePoint& p : points_) minimum_ = std::min(minimum_, p.misfit);
  }

  bool restart_wanted = false;
  ProfilePoint lower_point;  // the point below the minimum, when restart_wanted
  std::vector<WalkStep> steps;
  int fits = 0;
  std::string problems;  // failed fits and sides cut short, in words

  std::vector<ProfilePoint> sorted_points() const {
    std::vector<ProfilePoint> sorted = points_;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.value < b.value; });
    return sorted;
  }
  double minimum() const { return minimum_; }

 private:
  double delta(double misfit) const { return std::isfinite(misfit) ? (misfit - minimum_) * factor_ : infinity; }

  // A re-fit at `value` from `start`; a failed fit has an infinite misfit.
  ProfilePoint evaluate(double value, const std::vector<double>& start) {
    ++fits;
    const ConstrainedFit fit = fitter_.fit(j_, value, start);
    ProfilePoint p{value, fit.usable ? fit.misfit : infinity, fit.usable ? fit.genes : start};
    p.genes[j_] = value;
    if (fit.usable && restarts_allowed_ && delta(p.misfit) < -s_.restart_drop) {
      restart_wanted = true;
      lower_point = p;
    }
    return p;
  }

  void walk_side(int direction) {
    const double bound = direction < 0 ? low_ : high_;
    const double min_step = s_.min_step * scale_, max_step = s_.max_step * scale_;
    ProfilePoint previous = centre_;
    double step = s_.first_step * scale_;
    // The step sizes known to rise too little and too much from `previous`.
    double too_short = 0.0, too_long = infinity;
    for (int side_fits = 0;; ++side_fits) {
      if (previous.value == bound) return;
      if (side_fits == s_.max_fits_per_side) {
        problems += std::string(direction < 0 ? "the walk down" : "the walk up") + " stopped after " +
                    std::to_string(side_fits) + " fits; ";
        return;
      }
      double target = previous.value + direction * step;
      const bool cut = direction * (target - bound) >= 0.0;
      if (cut) target = bound;
      const ProfilePoint p = evaluate(target, previous.genes);
      if (restart_wanted) return;
      const double rise = delta(p.misfit) - delta(previous.misfit);
      const bool at_min = step <= min_step, at_max = step >= max_step;
      // 1. Too steep (or a failed fit): shorter, between the known sizes.
      if (!(rise <= s_.largest_rise) && !at_min) {
        too_long = step;
        step = too_short > 0.0 ? std::sqrt(too_short * too_long)
                               : std::max(min_step, step * std::clamp(aimed_rise(s_) / rise, 0.1, 0.8));
        if (!std::isfinite(step) || step <= 0.0) step = std::max(min_step, 0.25 * too_long);
        continue;
      }
      // 2. Too flat: longer, unless the bound or the largest step stops it.
      const bool bracket_closed = too_long < infinity && too_long <= 1.001 * step;
      if (rise < s_.smallest_rise && !at_max && !cut && !bracket_closed) {
        too_short = step;
        step = too_long < infinity ? std::sqrt(too_short * too_long)
                                   : std::min(max_step, step * std::clamp(std::sqrt(aimed_rise(s_) / std::max(rise, 1e-12)), 1.25, 4.0));
        continue;
      }
      // 3. Accepted: the point joins the profile and the next step is sized
      // from this one's rise.
      points_.push_back(p);
      steps.push_back({previous.value, p.value, rise, at_min || at_max || cut || bracket_closed});
      previous = p;
      if (!std::isfinite(p.misfit)) {
        problems += "the re-fit failed at " + exact_number(p.value) + "; ";
        return;
      }
      if (delta(p.misfit) > s_.threshold + s_.margin) return;
      step = std::clamp(step * std::clamp(std::sqrt(aimed_rise(s_) / std::max(rise, 1e-12)), 0.5, 2.0), min_step, max_step);
      too_short = 0.0;
      too_long = infinity;
    }
  }

  // Brackets the first crossing of the threshold on one side of the minimum
  // to crossing_tolerance: the Illinois secant, a point nudged half the
  // tolerance past a secant estimate that sits at a bracket end, and a
  // bisection whenever the bracket failed to halve over three fits.
  void refine_crossing(int direction) {
    const std::vector<ProfilePoint> sorted = sorted_points();
    size_t centre = 0;
    for (size_t i = 1; i < sorted.size(); ++i) {
      if (sorted[i].misfit < sorted[centre].misfit) centre = i;
    }
    const auto outside = [&](const ProfilePoint& p) { return !(delta(p.misfit) < s_.threshold); };
    if (outside(sorted[centre])) return;
    ProfilePoint inner = sorted[centre], outer;
    bool found = false;
    for (size_t i = centre; direction > 0 ? i + 1 < sorted.size() : i > 0;) {
      i = direction > 0 ? i + 1 : i - 1;
      if (outside(sorted[i])) {
        outer = sorted[i];
        found = true;
        break;
      }
      inner = sorted[i];
    }
    if (!found) return;
    double f_inner = delta(inner.misfit) - s_.threshold, f_outer = delta(outer.misfit) - s_.threshold;
    int kept_twice = 0;  // +1: the inner end was kept last time, -1: the outer
    double width_three_fits_ago = std::fabs(outer.value - inner.value);
    for (int refinement = 1;; ++refinement) {
      const double width = std::fabs(outer.value - inner.value);
      const double tolerance =
          s_.crossing_tolerance * (fixed_crossing_scale_ ? scale_ : std::max(std::fabs(inner.value), std::fabs(outer.value)));
      if (width <= tolerance) return;
      if (refinement > s_.max_fits_per_side) {
        problems += "a crossing stayed bracketed only to " + exact_number(width) + "; ";
        return;
      }
      // 1. The next value: secant, else bisection.
      double x = 0.5 * (inner.value + outer.value);
      const bool bisect = refinement % 3 == 0 && width > 0.5 * width_three_fits_ago;
      if (refinement % 3 == 0) width_three_fits_ago = width;
      if (std::isfinite(f_outer) && f_outer > f_inner && !bisect) {
        x = inner.value + (-f_inner) / (f_outer - f_inner) * (outer.value - inner.value);
        // 2. Not closer than half the tolerance to either end.
        const double toward_outer = outer.value > inner.value ? 1.0 : -1.0;
        const double nudge = 0.5 * tolerance;
        if (toward_outer * (x - inner.value) < nudge) x = inner.value + toward_outer * nudge;
        if (toward_outer * (outer.value - x) < nudge) x = outer.value - toward_outer * nudge;
      }
      // 3. Re-fitted from the nearer end.
      const bool nearer_inner = std::fabs(x - inner.value) <= std::fabs(x - outer.value) || !std::isfinite(outer.misfit);
      const ProfilePoint p = evaluate(x, nearer_inner ? inner.genes : outer.genes);
      if (restart_wanted) return;
      points_.push_back(p);
      const double f = delta(p.misfit) - s_.threshold;
      if (f < 0.0) {
        inner = p;
        f_inner = f;
        if (kept_twice == -1) f_outer *= 0.5;
        kept_twice = -1;
      } else {
        outer = p;
        f_outer = f;
        if (kept_twice == 1) f_inner *= 0.5;
        kept_twice = 1;
      }
    }
  }

  const ContinuationSettings& s_;
  ConstrainedFitter& fitter_;
  int j_;
  double factor_;
  bool restarts_allowed_;
  double low_, high_, scale_;
  bool fixed_crossing_scale_;
  double minimum_;
  ProfilePoint centre_;
  std::vector<ProfilePoint> points_;
};

ContinuationProfile profile_parameter(const ProfileProblem& problem, const ContinuationSettings& settings,
                                      ConstrainedFitter& fitter, int j, double factor, ProfilePoint centre) {
  ContinuationProfile result;
  std::string restart_notes;
  for (int attempt = 0;; ++attempt) {
    Walk walk(problem, settings, fitter, j, factor, centre, attempt < settings.max_restarts);
    walk.run();
    result.fits += walk.fits;
    if (walk.restart_wanted) {
      // A lower point: a free fit from there is the new centre.
      ++result.restarts;
      restart_notes += "restarted from a re-fit at " + exact_number(walk.lower_point.value) + " that lay " +
                       format_number("%.4g", (centre.misfit - walk.lower_point.misfit) * factor) +
                       " below the minimum; ";
      const ConstrainedFit free = fitter.fit(-1, 0.0, walk.lower_point.genes);
      ++result.fits;
      centre = walk.lower_point;
      if (free.usable && free.misfit < centre.misfit) centre = {free.genes[j], free.misfit, free.genes};
      continue;
    }
    result.profile.points = walk.sorted_points();
    result.profile.minimum = walk.minimum();
    for (size_t i = 0; i < result.profile.points.size(); ++i) {
      if (result.profile.points[i].value == centre.value) result.profile.estimate_index = static_cast<int>(i);
    }
    result.steps = std::move(walk.steps);
    result.note = restart_notes + walk.problems;
    if (result.note.size() >= 2) result.note.resize(result.note.size() - 2);
    return result;
  }
}

}  // namespace

void ContinuationSettings::validate() const {
  const auto require = [](bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(std::string("profile continuation: ") + what);
  };
  require(threshold > 0.0 && std::isfinite(threshold), "threshold must be positive");
  require(margin >= 0.0 && std::isfinite(margin), "margin must not be negative");
  require(smallest_rise > 0.0 && largest_rise > 2.0 * smallest_rise && std::isfinite(largest_rise),
          "the rise range must be positive and wider than a factor of 2");
  require(min_step > 0.0 && min_step <= first_step && first_step <= max_step && max_step <= 1.0,
          "steps must satisfy 0 < min_step <= first_step <= max_step <= 1");
  require(crossing_tolerance > 0.0 && crossing_tolerance < 0.1, "crossing_tolerance must lie in (0, 0.1)");
  require(restart_drop > 0.0, "restart_drop must be positive");
  require(max_restarts >= 0 && max_fits_per_side >= 10, "max_restarts >= 0 and max_fits_per_side >= 10");
  require(threads >= 1, "threads must be at least 1");
}

ContinuationProfiles compute_continuation_profiles(
    const ProfileProblem& problem, const ContinuationSettings& settings,
    const std::function<std::unique_ptr<ConstrainedFitter>()>& make_fitter) {
  settings.validate();
  ContinuationProfiles result;
  const int parameters = problem.parameter_count();
  if (parameters < 1 || problem.estimate.size() != problem.exact_parameters.size()) {
    throw std::invalid_argument("profile continuation: the estimate needs one value per parameter");
  }
  if (!problem.step_scales.empty() &&
      (problem.step_scales.size() != problem.exact_parameters.size() ||
       !std::all_of(problem.step_scales.begin(), problem.step_scales.end(), [](double s) { return s > 0.0 && std::isfinite(s); }))) {
    throw std::invalid_argument("profile continuation: the step scales need one positive length per parameter");
  }
  const double factor = static_cast<double>(problem.point_count) / problem.variance_divisor;
  result.profiles.chi_square_factor = factor;
  result.profiles.parameters.resize(static_cast<size_t>(parameters));
  result.details.resize(static_cast<size_t>(parameters));
  // 1. The common centre: a free fit from the estimate.
  {
    const std::unique_ptr<ConstrainedFitter> fitter = make_fitter();
    const ConstrainedFit centre = fitter->fit(-1, 0.0, problem.estimate);
    if (!centre.usable) throw std::runtime_error("the fit from the estimate failed, so there is nothing to profile");
    result.centre = centre.genes;
    result.centre_misfit = centre.misfit;
  }
  // 2. The walks, each parameter on one worker: a worker takes the next
  //    parameter left when it finishes one (walks differ widely in cost);
  //    each parameter's slots are written only by the worker that took it,
  //    and read after every worker has joined.
  const int threads = std::clamp(settings.threads, 1, parameters);
  std::exception_ptr failure;
  std::mutex failure_mutex;
  std::atomic<int> next_parameter{0};
  run_on_threads(threads, [&](int) noexcept {
    try {
      const std::unique_ptr<ConstrainedFitter> fitter = make_fitter();
      for (int j = next_parameter++; j < parameters; j = next_parameter++) {
        const ProfilePoint centre{result.centre[j], result.centre_misfit, result.centre};
        result.details[j] = profile_parameter(problem, settings, *fitter, j, factor, centre);
        result.profiles.parameters[j] = result.details[j].profile;
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return result;
}

}  // namespace estimator
