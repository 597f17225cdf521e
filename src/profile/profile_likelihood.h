#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/run_constants.h"
#include "estimation/batch_evaluator.h"
#include "estimation/search_hooks.h"

namespace estimator {

// How many values a profile may take per parameter.
inline constexpr int min_profile_points = 3;
inline constexpr int max_profile_points = 1001;

// Profile likelihoods of an experiment's estimate: each parameter held at a
// series of values across its search range while a genetic search re-fits
// the others under the run's final variance estimates.

struct ProfileProblem {
  // Per parameter, in the model's order: the centre of every search range,
  // the run's estimate and the name that labels its columns and panels.
  std::vector<double> exact_parameters;
  std::vector<double> estimate;
  std::vector<std::string> parameter_names;
  std::vector<double> variance_estimates;  // the run's last update, one per observable
  int point_count = 0;  // the plan's sampling points, n of the chi-square scale
  // The chi-square scale is n / variance_divisor (11 for the built-in model).
  double variance_divisor = static_cast<double>(variance_point_count - estimator::parameter_count);
  int32_t seed = 0;  // the run's seed
  // The search box the run used, one bound per parameter each; empty: 0.5
  // to 1.5 times exact. The profiles walk inside it.
  std::vector<double> lower_bounds, upper_bounds;
  // The length a continuation's steps and crossing tolerance are measured
  // in, one per parameter; empty: |exact| (and the crossing tolerance
  // relative to the value). A parameter on a log scale, whose value may
  // be 0, needs a length of its own.
  std::vector<double> step_scales;

  int parameter_count() const { return static_cast<int>(exact_parameters.size()); }
  // Parameter j's side of the box.
  double box_lower(int j) const;
  double box_upper(int j) const;
};

// The built-in model's problem: its four parameters' names around the given
// exact parameters, estimate and three variance estimates.
ProfileProblem builtin_profile_problem(const parameter_set& exact_parameters, const parameter_set& estimate,
                                       const std::array<double, observable_count>& variance_estimates,
                                       int point_count, int32_t seed);

struct ProfileSettings {
  int points = 21;   // evenly spaced over 0.5 .. 1.5 x exact; the estimate's value is added
  int threads = 1;   // parameters profiled side by side
  // Makes the evaluator of worker w (each worker profiles whole parameters).
  std::function<std::unique_ptr<BatchEvaluator>(int worker)> make_evaluator;
  SearchObserver* observer = nullptr;  // hears every search (one thread only)
};

struct ProfilePoint {
  double value = 0.0;    // the held parameter's value
  double misfit = 0.0;   // the best functional found with it held there
  std::vector<double> genes;  // that best parameter set (the held gene included)
};

struct ParameterProfile {
  std::vector<ProfilePoint> points;  // by value ascending
  int estimate_index = 0;            // the point at the estimate's own value
  // The profile's smallest finite misfit. Each profile is measured from its
  // own minimum: in theory all four share the overall one, but a stochastic
  // search that found a better point in one profile would otherwise shift
  // every other profile up and shrink its intervals.
  double minimum = 0.0;
};

struct Profiles {
  std::vector<ParameterProfile> parameters;  // one per parameter
  // Misfit differences times this are on the chi-square scale:
  // n / 11 for a plan of n points (see docs/profiles.md).
  double chi_square_factor = 0.0;
};

// The values of parameter j's profile: `points` evenly spaced over its
// search box (0.5 to 1.5 times exact when the problem has no bounds of its
// own), and the estimate's value unless it is one of them, ascending.
std::vector<double> profile_values(const ProfileProblem& problem, int parameter, int points);

// The seed of point i of parameter j's profile: 1 + (splitmix64(seed x 2^32
// + j x 2^16 + i) mod 2147483646).
int32_t profile_point_seed(int32_t run_seed, int parameter, int point);

// One worker's genetic searches of the grid profile, whatever the model.
// One thread at a time per searcher.
class GridSearcher {
 public:
  virtual ~GridSearcher() = default;
  // The functional of `genes` under the problem's variance estimates.
  virtual double misfit(const std::vector<double>& genes) = 0;
  // One genetic search from a generator seeded `seed`, with gene `held` at
  // `value` in every individual and `start` in slot 0 of the initial
  // population: the functional of its result, whose genes go to `best`.
  virtual double search(const std::vector<double>& start, int held, double value, int32_t seed,
                        std::vector<double>& best) = 0;
};

// The grid profiles of every parameter of `problem`, `points` values each
// (profile_values), parameters side by side on up to `threads` workers,
// worker w searching through make_searcher(w) (called on its own thread).
// Point by point outward from the estimate's value, each search starts
// with its neighbour's best genes in slot 0 (the estimate's point with the
// estimate), so no point ends above a parameter set already evaluated at
// its value; then sweeps offer every point both neighbours' genes until
// none improves. Each point's search is seeded profile_point_seed, so the
// result depends on neither the thread count nor the order in which
// parameters run. An estimate of another length than the exact parameters
// throws std::invalid_argument; a searcher's exception is rethrown.
Profiles compute_grid_profiles(const ProfileProblem& problem, int points, int threads,
                               const std::function<std::unique_ptr<GridSearcher>(int worker)>& make_searcher);

// The built-in model's four grid profiles (compute_grid_profiles), each
// worker's searches on the evaluator settings.make_evaluator(worker). A
// problem of another size throws std::invalid_argument.
Profiles compute_profiles(const ProfileProblem& problem, const ProfileSettings& settings);

inline constexpr double chi_square_95_one_parameter = 3.84;

enum class IntervalVerdict { bounded, open_below, open_above, open_both };
const char* verdict_name(IntervalVerdict verdict);

struct ProfileInterval95 {
  double lower = 0.0;  // NaN when open below
  double upper = 0.0;  // NaN when open above
  IntervalVerdict verdict = IntervalVerdict::bounded;
};

// The interval where `deltas` (chi-square differences at ascending
// `values`) stay below `threshold`, walking out from the smallest delta:
// each bound by linear interpolation between the last point below and the
// first at or above the threshold; a side that never reaches it is open.
ProfileInterval95 profile_interval(const std::vector<double>& values, const std::vector<double>& deltas,
                                   double threshold = chi_square_95_one_parameter);

// The chi-square differences of one profile against its minimum.
std::vector<double> profile_deltas(const Profiles& profiles, int parameter);

}  // namespace estimator
