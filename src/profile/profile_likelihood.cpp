/*
 * Computes grid profiles: one parameter is held at a series of values while a search re-fits the
 * others, and the misfits found become chi-square differences and a confidence interval.
 * compute_profiles wraps the built-in model's evaluators as searchers for compute_grid_profiles,
 * which spreads the parameters over worker threads. Within a worker, a profiler builds the values,
 * searches outward from the estimate, then lets neighbouring points exchange genes until nothing
 * improves. Once the workers are done, a profile's smallest finite misfit is stored as its
 * minimum, which profile_deltas needs before profile_interval can look for crossings.
 */
#include "profile/profile_likelihood.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "common/number_text.h"
#include "estimation/genetic_search.h"
#include "estimation/least_squares_solver.h"
#include "estimation/thread_group.h"
#include "random/seed_mixing.h"
#include "random/uniform_random.h"

namespace estimator {

namespace {

// Profiles one parameter through one worker's searcher.
class ParameterProfiler {
 public:
  // Problem and searcher are kept by reference, so both must outlive the profiler; the one
  // searcher serves every parameter its worker takes.
  ParameterProfiler(const ProfileProblem& problem, int points, GridSearcher& searcher)
      : problem_(problem), points_(points), searcher_(searcher) {}

  ParameterProfile run(int parameter) {
    // Set before any fitting, because moved_to and fit_point read the held gene's index from here.
    parameter_ = parameter;
    ParameterProfile profile;
    const std::vector<double> values = profile_values(problem_, parameter, points_);
    profile.points.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) profile.points[i].value = values[i];
    // Exact equality is enough: profile_values added this same double if the grid lacked it. With
    // exact 2.0, 21 points and no bounds, the grid runs from 1.0 to 3.0 in steps of 0.1; an
    // estimate of 2.03 lands just after 2.0 (index 10), giving 22 values and estimate_index 11.
    profile.estimate_index = static_cast<int>(
        std::find(values.begin(), values.end(), problem_.estimate[static_cast<size_t>(parameter)]) - values.begin());
    // Continuation outward from the estimate: up, then down.
    const int n = static_cast<int>(values.size());
    const int e = profile.estimate_index;
    // The estimate's point has to come first: both loops start from its genes, and later points
    // read what their inner neighbour has just stored. Walking a loop the other way would hand
    // moved_to an empty gene vector.
    fit_point(profile, e, problem_.estimate);
    for (int i = e + 1; i < n; ++i) fit_point(profile, i, profile.points[static_cast<size_t>(i - 1)].genes);
    for (int i = e - 1; i >= 0; --i) fit_point(profile, i, profile.points[static_cast<size_t>(i + 1)].genes);
    polish(profile);
    return profile;
  }

 private:
  // `genes` with the held gene moved to point i's value.
  std::vector<double> moved_to(const ParameterProfile& profile, int i, const std::vector<double>& genes) const {
    std::vector<double> moved = genes;
    moved[static_cast<size_t>(parameter_)] = profile.points[static_cast<size_t>(i)].value;
    return moved;
  }

  // One search with the parameter held at point i's value, started from
  // `neighbour` (its held gene moved to the value). The start's own
  // functional there bounds the point's misfit from above.
  void fit_point(ParameterProfile& profile, int i, const std::vector<double>& neighbour) {
    ProfilePoint& point = profile.points[static_cast<size_t>(i)];
    const std::vector<double> start = moved_to(profile, i, neighbour);
    const double start_misfit = searcher_.misfit(start);
    std::vector<double> best;
    // The seed comes from the point's index, not from the order of visits, so changing the walk
    // leaves the seeds alone.
    const double found =
        searcher_.search(start, parameter_, point.value, profile_point_seed(problem_.seed, parameter_, i), best);
    // Genes and misfit are taken from the same side, so the stored misfit belongs to the stored
    // genes. With 1.20 at the start and 1.25 from the search, the point keeps the start and 1.20.
    const bool start_wins = ranks_behind(found, start_misfit);
    point.genes = start_wins ? start : best;
    point.misfit = start_wins ? start_misfit : found;
  }

  // A search can miss at one value what its neighbour found: sweeps up and
  // down then offer every point its neighbours' genes, moved to its value,
  // until no point improves. Afterwards no point lies above either
  // neighbour's best parameter set evaluated at its value.
  void polish(ParameterProfile& profile) {
    const int n = static_cast<int>(profile.points.size());
    // Normally a sweep without improvement ends the loop; the cap of 2n sweeps bounds the work if
    // points keep changing.
    for (int sweep = 0; sweep < 2 * n; ++sweep) {
      bool improved = false;
      // offer stands left of || so that it runs even when improved is already true; swapped, the
      // first success would skip the remaining offers. Going upward, point i sees what i - 1 has
      // just accepted, so one good set can travel the whole profile in a single pass.
      for (int i = 1; i < n; ++i) improved = offer(profile, i, i - 1) || improved;
      for (int i = n - 2; i >= 0; --i) improved = offer(profile, i, i + 1) || improved;
      if (!improved) return;
    }
  }

  bool offer(ParameterProfile& profile, int i, int neighbour) {
    ProfilePoint& point = profile.points[static_cast<size_t>(i)];
    std::vector<double> candidate = moved_to(profile, i, profile.points[static_cast<size_t>(neighbour)].genes);
    const double misfit = searcher_.misfit(candidate);
    // A candidate that does not beat the point leaves it untouched and reports false, which is
    // what lets polish stop.
    if (!ranks_behind(point.misfit, misfit)) return false;
    point.genes = std::move(candidate);
    point.misfit = misfit;
    return true;
  }

  const ProfileProblem& problem_;
  int points_;
  GridSearcher& searcher_;
  int parameter_ = 0;
};

// The built-in model's searches: the fixed-size genetic search on one
// evaluator, the held gene and the start as its constraint.
class BuiltinGridSearcher final : public GridSearcher {
 public:
  // Owns the evaluator but keeps a raw pointer into problem.variance_estimates, so the problem
  // must outlive the searcher and that vector must not be reallocated. The copy below reads
  // parameter_count values unchecked; compute_profiles checks the size beforehand.
  BuiltinGridSearcher(const ProfileProblem& problem, std::unique_ptr<BatchEvaluator> evaluator,
                      SearchObserver* observer)
      : variances_(problem.variance_estimates.data()), evaluator_(std::move(evaluator)), observer_(observer),
        search_(std::make_unique<GeneticSearchState>()) {
    std::copy_n(problem.exact_parameters.begin(), parameter_count, exact_.begin());
  }

  double misfit(const std::vector<double>& genes) override {
    const parameter_set individual = as_parameter_set(genes);
    double functional = 0.0;
    evaluator_->evaluate_batch(&individual, 1, variances_, &functional);
    return functional;
  }

  double search(const std::vector<double>& start, int held, double value, int32_t seed,
                std::vector<double>& best) override {
    SearchConstraint constraint;
    constraint.fixed_gene = held;
    constraint.fixed_value = value;
    constraint.has_start = true;
    constraint.start = as_parameter_set(start);
    // A fresh generator per search makes the draws depend on the seed alone, not on how many
    // searches this worker ran before.
    UniformRandom random;
    random.set_random_seed(seed);
    SearchHooks hooks;
    hooks.constraint = &constraint;
    hooks.observer = observer_;
    run_genetic_search(exact_, variances_, *evaluator_, random, *search_, hooks);
    // Slot 0 of the final population is taken as the result. It is copied out because the next
    // search reuses the same state.
    best.assign(search_->population[0].begin(), search_->population[0].end());
    return search_->population_functional[0];
  }

 private:
  static parameter_set as_parameter_set(const std::vector<double>& genes) {
    parameter_set individual{};
    std::copy_n(genes.begin(), parameter_count, individual.begin());
    return individual;
  }

  const double* variances_;
  std::unique_ptr<BatchEvaluator> evaluator_;
  SearchObserver* observer_;
  std::unique_ptr<GeneticSearchState> search_;
  parameter_set exact_{};
};

}  // namespace

std::vector<double> profile_values(const ProfileProblem& problem, int parameter, int points) {
  const size_t p = static_cast<size_t>(parameter);
  const double exact = problem.exact_parameters[p];
  std::vector<double> values;
  // Needs at least 2 points, since the fraction divides by points - 1.
  for (int i = 0; i < points; ++i) {
    const double fraction = static_cast<double>(i) / static_cast<double>(points - 1);
    if (problem.lower_bounds.empty()) {
      values.push_back((0.5 + fraction) * exact);
    } else {
      // Weighted so that the ends are the box's sides exactly.
      values.push_back((1.0 - fraction) * problem.lower_bounds[p] + fraction * problem.upper_bounds[p]);
    }
  }
  const double estimate = problem.estimate[p];
  if (std::find(values.begin(), values.end(), estimate) == values.end()) values.push_back(estimate);
  // Sorting puts the appended estimate in its place, and also turns round the default grid of a
  // negative exact value: -2 yields -1 down to -3.
  std::sort(values.begin(), values.end());
  return values;
}

int32_t profile_point_seed(int32_t run_seed, int parameter, int point) {
  // Packs run seed, parameter and point into separate bit fields, so distinct triples give
  // distinct keys as long as parameter and point stay below 65536. Seed 7, parameter 2, point 5
  // gives 7 x 2^32 + 131072 + 5.
  const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(run_seed)) << 32) |
                       (static_cast<uint64_t>(parameter) << 16) | static_cast<uint64_t>(point);
  return seed_from_key(key);
}

double ProfileProblem::box_lower(int j) const {
  const size_t p = static_cast<size_t>(j);
  return lower_bounds.empty() ? box_low(exact_parameters[p]) : lower_bounds[p];
}

double ProfileProblem::box_upper(int j) const {
  const size_t p = static_cast<size_t>(j);
  return upper_bounds.empty() ? box_high(exact_parameters[p]) : upper_bounds[p];
}

ProfileProblem builtin_profile_problem(const parameter_set& exact_parameters, const parameter_set& estimate,
                                       const std::array<double, observable_count>& variance_estimates,
                                       int point_count, int32_t seed) {
  // Bounds and step scales stay empty and the variance divisor keeps its default, which selects
  // the box and scale derived from the exact parameters.
  ProfileProblem problem;
  problem.exact_parameters.assign(exact_parameters.begin(), exact_parameters.end());
  problem.estimate.assign(estimate.begin(), estimate.end());
  problem.parameter_names.assign(std::begin(parameter_names), std::end(parameter_names));
  problem.variance_estimates.assign(variance_estimates.begin(), variance_estimates.end());
  problem.point_count = point_count;
  problem.seed = seed;
  return problem;
}

Profiles compute_grid_profiles(const ProfileProblem& problem, int points, int threads,
                               const std::function<std::unique_ptr<GridSearcher>(int worker)>& make_searcher) {
  const int count = problem.parameter_count();
  if (count < 1 || problem.estimate.size() != problem.exact_parameters.size()) {
    throw std::invalid_argument("the grid profile needs one estimate per exact parameter");
  }
  Profiles profiles;
  profiles.parameters.resize(static_cast<size_t>(count));
  profiles.chi_square_factor = static_cast<double>(problem.point_count) / problem.variance_divisor;
  // The check above guarantees count >= 1, which std::clamp needs for its limits to be in order.
  // Four parameters on three workers are dealt as 0 and 3, 1, and 2.
  const int workers = std::clamp(threads, 1, count);
  std::exception_ptr failure;
  std::mutex failure_mutex;
  // Worker w alone writes the profiles of parameters w, w + workers, ...
  auto work = [&](int worker) noexcept {
    // Nothing may escape a noexcept function, or the program terminates. The first exception is
    // kept for the caller, while the other workers carry on with their own parameters.
    try {
      const std::unique_ptr<GridSearcher> searcher = make_searcher(worker);
      ParameterProfiler profiler(problem, points, *searcher);
      for (int j = worker; j < count; j += workers) profiles.parameters[static_cast<size_t>(j)] = profiler.run(j);
    } catch (...) {
      const std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  run_on_threads(workers, work);
  // Read without the lock, so run_on_threads must have waited for its workers by now.
  if (failure) std::rethrow_exception(failure);

  for (auto& profile : profiles.parameters) {
    // Stays infinite when a profile has no finite misfit at all.
    profile.minimum = std::numeric_limits<double>::infinity();
    for (const auto& point : profile.points) {
      if (std::isfinite(point.misfit)) profile.minimum = std::min(profile.minimum, point.misfit);
    }
  }
  return profiles;
}

Profiles compute_profiles(const ProfileProblem& problem, const ProfileSettings& settings) {
  // The searcher copies genes into fixed-size arrays, so a problem of another size has to be
  // stopped here.
  if (problem.parameter_count() != parameter_count ||
      problem.variance_estimates.size() != static_cast<size_t>(observable_count)) {
    throw std::invalid_argument("the genetic profile needs the built-in model's four parameters and three variances");
  }
  return compute_grid_profiles(problem, settings.points, settings.threads, [&](int worker) {
    return std::make_unique<BuiltinGridSearcher>(problem, settings.make_evaluator(worker), settings.observer);
  });
}

std::vector<double> profile_deltas(const Profiles& profiles, int parameter) {
  std::vector<double> deltas;
  const ParameterProfile& profile = profiles.parameters[parameter];
  // With 22 sampling points and divisor 11 the factor is 2, so a misfit of 1.5 over a minimum of
  // 1.0 gives a difference of 1.0.
  for (const auto& point : profile.points) deltas.push_back((point.misfit - profile.minimum) * profiles.chi_square_factor);
  return deltas;
}

const char* verdict_name(IntervalVerdict verdict) {
  switch (verdict) {
    case IntervalVerdict::bounded: return "bounded";
    case IntervalVerdict::open_below: return "open below";
    case IntervalVerdict::open_above: return "open above";
    case IntervalVerdict::open_both: return "open on both sides";
  }
  return "?";
}

// Expects one delta per value: the centre is chosen from deltas, the walks run over values.
ProfileInterval95 profile_interval(const std::vector<double>& values, const std::vector<double>& deltas,
                                   double threshold) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ProfileInterval95 interval{nan, nan, IntervalVerdict::open_both};
  if (values.empty()) return interval;
  // The centre: the smallest delta (a non-finite delta never is).
  size_t centre = 0;
  for (size_t i = 1; i < deltas.size(); ++i) {
    if (std::isfinite(deltas[i]) && (!std::isfinite(deltas[centre]) || deltas[i] < deltas[centre])) centre = i;
  }
  // Past the threshold: at or above it, or not finite (a model that blows up fits nothing).
  auto outside = [&](size_t i) { return !(deltas[i] < threshold); };
  auto crossing = [&](size_t inside, size_t out) {
    if (!std::isfinite(deltas[out]) || outside(inside)) return values[out];
    // Here the inner delta is below the threshold and the outer one is not, so the divisor is
    // positive. Values 1.2 and 1.3 with deltas 2.84 and 4.84 cross 3.84 at fraction 0.5, that is
    // at 1.25.
    const double fraction = (threshold - deltas[inside]) / (deltas[out] - deltas[inside]);
    return values[inside] + fraction * (values[out] - values[inside]);
  };
  if (outside(centre)) {
    // Even the best point is past the threshold: the interval shrinks to it.
    return {values[centre], values[centre], IntervalVerdict::bounded};
  }
  // Stops at the first crossing, so a later dip back under the threshold does not widen the
  // interval.
  for (size_t i = centre + 1; i < values.size(); ++i) {
    if (outside(i)) {
      interval.upper = crossing(i - 1, i);
      break;
    }
  }
  // The decrement inside the test lets an unsigned index visit centre - 1 down to 0 without
  // wrapping; with centre 0 the body does not run and the lower side stays open.
  for (size_t i = centre; i-- > 0;) {
    if (outside(i)) {
      interval.lower = crossing(i + 1, i);
      break;
    }
  }
  // A bound still at its initial NaN means that its walk met no crossing.
  const bool open_below = std::isnan(interval.lower), open_above = std::isnan(interval.upper);
  interval.verdict = open_below && open_above ? IntervalVerdict::open_both
                     : open_below             ? IntervalVerdict::open_below
                     : open_above             ? IntervalVerdict::open_above
                                              : IntervalVerdict::bounded;
  return interval;
}

}  // namespace estimator
