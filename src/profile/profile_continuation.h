#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/run_constants.h"
#include "profile/profile_likelihood.h"

namespace estimator {

// Profiles by continuation, for any number of parameters: each parameter
// walked down and up from the best fit, the others re-fitted at every step from the previous
// step's fit, with steps sized so that the chi-square difference rises by a
// controlled amount, and each crossing of the 95 % threshold refined on
// re-fitted points. A fit that fails is a point past the threshold, never
// an exception; invalid settings throw std::invalid_argument.

// One re-fit: the best parameter set found and its misfit (the weighted
// functional under the run's last variance estimates).
struct ConstrainedFit {
  std::vector<double> genes;  // one per parameter
  double misfit = 0.0;
  bool usable = false;  // false: no finite misfit was reached
};

// Fits the parameters with `held` (0 .. P - 1) kept at `value`, or all of
// them when `held` is -1 (then `value` is ignored), starting from `start`
// (one value per parameter). Each instance is used by one thread at a time.
class ConstrainedFitter {
 public:
  virtual ~ConstrainedFitter() = default;
  virtual ConstrainedFit fit(int held, double value, const std::vector<double>& start) = 0;
};

struct ContinuationSettings {
  double threshold = chi_square_95_one_parameter;
  double margin = 0.5;          // a side stops once the difference exceeds threshold + margin
  double smallest_rise = 0.1;   // wanted rise of the difference per step (chi-square scale)
  double largest_rise = 0.5;
  double first_step = 0.01;     // step sizes relative to |exact|
  double min_step = 1e-5;
  double max_step = 0.05;
  double crossing_tolerance = 1e-4;  // width of a refined crossing's bracket, relative to the bound
  double restart_drop = 1e-3;   // a re-fit this far below the minimum restarts the profile
  int max_restarts = 5;
  int max_fits_per_side = 400;
  int threads = 1;              // parameters walked side by side

  void validate() const;
};

// One accepted step of a walk: where it went, the rise of the difference
// over it, and whether the step size was held at a limit (min or max step,
// or cut short by the bound), when the rise may leave the wanted range.
struct WalkStep {
  double from = 0.0;
  double to = 0.0;
  double rise = 0.0;
  bool limited = false;
};

struct ContinuationProfile {
  ParameterProfile profile;     // every evaluated point, ascending by value
  std::vector<WalkStep> steps;  // both sides' accepted steps, down first
  int restarts = 0;
  int fits = 0;
  std::string note;             // restarts and failed fits, in words ("" when none)
};

struct ContinuationProfiles {
  Profiles profiles;
  std::vector<ContinuationProfile> details;  // one per parameter
  std::vector<double> centre;  // the free fit the walks start from
  double centre_misfit = 0.0;
};

// Walks every parameter of `problem` from the free fit that `make_fitter`'s fitter
// finds from `problem.estimate`, inside the problem's box. Each worker
// thread makes its own fitter. Step rule: a step whose rise exceeds
// largest_rise is retried shorter, one below smallest_rise longer (only
// accepted steps join the profile as points); a side ends past threshold +
// margin, at the bound (open when still below the threshold there) or when
// the fits run out. Each side's first crossing outward from the minimum is
// then bracketed to crossing_tolerance by the Illinois secant on re-fits.
// Every profile is measured from its own minimum; a point more than
// restart_drop below it makes a free fit from that point the new centre
// and the walk starts over (up to max_restarts times, noted). The result
// depends on neither the thread count nor the order of the parameters.
// The chi-square scale is n / problem.variance_divisor. Throws
// std::runtime_error when the first free fit fails.
ContinuationProfiles compute_continuation_profiles(
    const ProfileProblem& problem, const ContinuationSettings& settings,
    const std::function<std::unique_ptr<ConstrainedFitter>()>& make_fitter);

}  // namespace estimator
