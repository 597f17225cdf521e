#include "profile/petab_profile.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numeric>
#include <exception>
#include <stdexcept>

#include "common/numeric_constants.h"
#include "petab/petab_likelihood.h"

namespace estimator {

namespace {

// The profiles' misfit is the negative log-posterior, so Δ(−2 llh) is
// twice its rise: a point count of 2 over a divisor of 1.
constexpr int petab_misfit_points = 2;
constexpr double petab_misfit_divisor = 1.0;

// A profile's re-fit: fit's bounded local fit with the held parameter kept
// at its value, on this fitter's own objective function. Thread safety:
// one thread at a time per fitter; `progress` is called under `lock`.
class PetabRefit final : public ConstrainedFitter {
 public:
  PetabRefit(const PetabProblem& problem, std::unique_ptr<PetabObjectiveFunction> function, const std::vector<double>& low,
             const std::vector<double>& high, const PetabFitOptions& options,
             const std::function<void(int, int)>& progress, std::mutex& lock)
      : problem_(problem), function_(std::move(function)), low_(low), high_(high), options_(options),
        progress_(progress), lock_(lock), fits_(low.size(), 0) {}

  ConstrainedFit fit(int held, double value, const std::vector<double>& start) override {
    // 1. The start inside the box, the held parameter at its value.
    std::vector<double> from(start.size());
    for (size_t e = 0; e < start.size(); ++e) from[e] = std::clamp(start[e], low_[e], high_[e]);
    std::vector<bool> kept(start.size(), false);
    if (held >= 0) {
      from[static_cast<size_t>(held)] = value;
      kept[static_cast<size_t>(held)] = true;
    }
    // 2. The fit of the others, then the count heard.
    const PetabStart run = fit_petab_start(problem_, *function_, from, low_, high_, kept, options_);
    if (held >= 0 && progress_) {
      const std::lock_guard<std::mutex> hold(lock_);
      progress_(held, ++fits_[static_cast<size_t>(held)]);
    }
    return {run.end, run.objective, std::isfinite(run.objective)};
  }

 private:
  const PetabProblem& problem_;
  std::unique_ptr<PetabObjectiveFunction> function_;
  std::vector<double> low_, high_;
  PetabFitOptions options_;
  const std::function<void(int, int)>& progress_;
  std::mutex& lock_;
  std::vector<int> fits_;
};

}  // namespace

const char* identifiability_name(Identifiability verdict) {
  switch (verdict) {
    case Identifiability::identifiable: return "identifiable";
    case Identifiability::practically_non_identifiable: return "practically non-identifiable";
    case Identifiability::structurally_non_identifiable: return "structurally non-identifiable";
  }
  return "identifiable";
}

std::string PetabProfileOptions::validate() const {
  if (const std::string why = refit.validate(); !why.empty()) return why;
  if (threads < 1) return "threads must be at least 1";
  if (!(flat_tolerance > 0.0 && flat_tolerance < chi_square_95_one_parameter)) {
    return "the flat tolerance must lie between 0 and the threshold";
  }
  if (!(partner_share > 0.0 && partner_share <= 1.0)) return "the partner share must lie in (0, 1]";
  return "";
}

Identifiability classify_profile(const ProfileInterval95& interval, double largest_delta, double flat_tolerance) {
  if (interval.verdict == IntervalVerdict::bounded) return Identifiability::identifiable;
  if (interval.verdict == IntervalVerdict::open_both && largest_delta <= flat_tolerance) {
    return Identifiability::structurally_non_identifiable;
  }
  return Identifiability::practically_non_identifiable;
}

void profile_partners(const ParameterProfile& profile, int parameter, double share, std::vector<int>& partners,
                      std::vector<double>& shares) {
  partners.clear();
  shares.clear();
  if (profile.points.empty()) return;
  const size_t count = profile.points.front().genes.size();
  // 1. Each parameter's range over the re-fits.
  std::vector<double> range(count, 0.0);
  for (size_t i = 0; i < count; ++i) {
    double low = infinity, high = -infinity;
    for (const ProfilePoint& point : profile.points) {
      low = std::min(low, point.genes[i]);
      high = std::max(high, point.genes[i]);
    }
    range[i] = high - low;
  }
  const double own = range[static_cast<size_t>(parameter)];
  if (!(own > 0.0)) return;
  // 2. Those that moved far enough, the farthest first.
  std::vector<int> order(count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return range[static_cast<size_t>(a)] > range[static_cast<size_t>(b)]; });
  for (const int i : order) {
    const double moved = range[static_cast<size_t>(i)] / own;
    if (i != parameter && moved >= share) {
      partners.push_back(i);
      shares.push_back(moved);
    }
  }
}

bool profile_petab_problem(const PetabProblem& problem, const PetabModel& bound, const std::vector<double>& start,
                           const PetabProfileOptions& options, const std::function<void(int parameter, int fits)>& progress,
                           PetabProfiles& result, PetabError& error) {
  if (const std::string why = options.validate(); !why.empty()) {
    error = {"", 0, "", why};
    return false;
  }
  // 1. The box, the step lengths (the box's width: the longest step is a
  //    twentieth of it, so a flat side ends within about twenty steps) and
  //    the problem's labels.
  std::unique_ptr<PetabObjectiveFunction> probe = PetabObjectiveFunction::create(
      problem, bound, error, petab_relative_tolerance, petab_absolute_tolerance, options.refit.max_integrator_steps);
  if (!probe) return false;
  PetabProfiles out;
  out.estimated = probe->estimated();
  probe.reset();  // each worker makes its own; a large model's solvers hold much memory
  std::vector<double> low, high;
  petab_scaled_box(problem, out.estimated, low, high);
  if (start.size() != low.size()) {
    error = {"", 0, "", "the start needs one value per estimated parameter"};
    return false;
  }
  ProfileProblem& labels = out.problem;
  for (size_t e = 0; e < out.estimated.size(); ++e) {
    const PetabParameter& parameter = problem.parameters[static_cast<size_t>(out.estimated[e])];
    labels.parameter_names.push_back(parameter.id);
    labels.exact_parameters.push_back(to_parameter_scale(parameter.scale, parameter.nominal));
    labels.step_scales.push_back(high[e] - low[e]);
  }
  labels.estimate = start;
  labels.lower_bounds = low;
  labels.upper_bounds = high;
  labels.point_count = petab_misfit_points;
  labels.variance_divisor = petab_misfit_divisor;
  // 2. The walks, one objective function per worker.
  ContinuationSettings walk;
  walk.threads = std::clamp(options.threads, 1, static_cast<int>(low.size()));
  std::mutex lock;
  const auto make_fitter = [&]() -> std::unique_ptr<ConstrainedFitter> {
    PetabError ignored;
    std::unique_ptr<PetabObjectiveFunction> function = PetabObjectiveFunction::create(
        problem, bound, ignored, petab_relative_tolerance, petab_absolute_tolerance, options.refit.max_integrator_steps);
    if (!function) throw std::runtime_error(ignored.message());
    return std::make_unique<PetabRefit>(problem, std::move(function), low, high, options.refit, progress, lock);
  };
  ContinuationProfiles walked;
  try {
    walked = compute_continuation_profiles(labels, walk, make_fitter);
  } catch (const std::exception& e) {
    error = {"", 0, "", e.what()};
    return false;
  }
  labels.estimate = walked.centre;
  out.best_objective = walked.centre_misfit;
  out.profiles = walked.profiles;
  // 3. Each interval, its class and the parameters that moved with it.
  for (size_t j = 0; j < walked.details.size(); ++j) {
    const ParameterProfile& profile = walked.profiles.parameters[j];
    PetabParameterProfile one;
    std::vector<double> values;
    for (const ProfilePoint& point : profile.points) values.push_back(point.value);
    const std::vector<double> deltas = profile_deltas(walked.profiles, static_cast<int>(j));
    one.interval = profile_interval(values, deltas);
    for (const double delta : deltas) one.largest_delta = std::max(one.largest_delta, std::isnan(delta) ? infinity : delta);
    one.verdict = classify_profile(one.interval, one.largest_delta, options.flat_tolerance);
    profile_partners(profile, static_cast<int>(j), options.partner_share, one.partners, one.partner_shares);
    one.fits = walked.details[j].fits;
    one.note = walked.details[j].note;
    out.parameters.push_back(std::move(one));
  }
  result = std::move(out);
  return true;
}

}  // namespace estimator
