#include "estimation/petab_fit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include "estimation/bounded_fit.h"
#include "petab/petab_likelihood.h"
#include "petab/petab_scale_projection.h"

namespace estimator {

namespace {

// A term of the negative log-posterior that is not half a square, a + C
// with a = log sigma (or |z| + log sigma for a Laplace point, or a prior's
// negative log density), enters the least squares as r = sqrt(2 (a + C)).
// C is fixed per start so that a + C is about 1000 there. Gauss-Newton
// takes (d a)^2 / (2 (a + C)) as the term's curvature, where log sigma on
// a log scale has none: with a + C near 1000 that false curvature is small
// beside the squares' and the fit converges fast (at a + C near 1 it
// crawled, 1e-6 short of a known optimum after 27 steps). A step that
// would make a + C negative is refused as a non-finite residual.
constexpr double term_margin = 1000.0;
constexpr double simulation_floor = 1e-300;
// Accepted steps of a first projected round that mark a start stopped on
// a plateau (a fit from the box's random start takes tens).
constexpr int plateau_steps = 2;

bool flat_prior(PriorType prior) {
  return prior == PriorType::none || prior == PriorType::uniform || prior == PriorType::parameter_scale_uniform;
}

// The negative log-posterior as residuals: per point (s - m)/sigma on the
// observable's transformation for a normal point, sqrt(2 (|z| + log sigma
// + C)) for a Laplace one; per normal point whose sigma moves with the
// estimated parameters sqrt(2 (log sigma + C)); per estimated parameter
// with a prior that is not flat sqrt(2 (prior + C)). Half their sum of
// squares is the objective less constants. Where `projection` has noise
// scales, every evaluation puts them at their optimum for the other
// parameters (held fixed in the fit), so that the residuals are those of
// the reduced problem with their exact Jacobian. A trial point is simulated
// without sensitivities unless `guard_trials` is set: then every point is
// evaluated with its Jacobian, kept for the request that follows an
// accepted step at the same point, so that a trial step to where the
// sensitivities cannot be integrated is refused like any failed step
// instead of failing the fit when its Jacobian is asked for. Thread
// safety: one per thread.
class PetabResiduals final : public FitResiduals {
 public:
  PetabResiduals(const PetabProblem& problem, PetabObjectiveFunction& function, NoiseScaleProjection& projection)
      : problem_(problem), function_(function), projection_(projection) {}

  // The layout and constants at `start`; "" or why the start cannot be evaluated.
  std::string prepare(const double* start) {
    PetabError error;
    if (!function_.evaluate_points(start, true, points_, error)) return error.message();
    const size_t estimated = function_.estimated().size();
    sigma_points_.clear();
    margins_.assign(problem_.measurements.size(), 0.0);
    for (size_t k = 0; k < problem_.measurements.size(); ++k) {
      if (!(points_.sigmas[k] > 0.0 && std::isfinite(points_.sigmas[k]))) {
        return "sigma of measurement row " + std::to_string(k + 1) + " is not positive and finite";
      }
      // Held at the floor, such a point is flat: a start there could not
      // leave it.
      const PetabMeasurement& point = problem_.measurements[k];
      if (problem_.observables[static_cast<size_t>(point.observable)].transformation != ObservableTransformation::lin &&
          !(points_.simulations[k] > 0.0)) {
        return "the simulation of measurement row " + std::to_string(k + 1) + " is not positive on its log scale";
      }
      if (distribution(k) == NoiseDistribution::laplace) continue;
      const double* slopes = points_.sigma_slopes.data() + k * estimated;
      if (std::any_of(slopes, slopes + estimated, [](double d) { return d != 0.0; })) sigma_points_.push_back(k);
    }
    if (!projection_.project(start, true, points_)) return "a noise scale's optimum is not positive";
    for (size_t k = 0; k < problem_.measurements.size(); ++k) margins_[k] = term_margin - std::log(points_.sigmas[k]);
    priors_.clear();
    prior_margins_.clear();
    const std::vector<double> values = function_.linear_values(start);
    for (size_t e = 0; e < estimated; ++e) {
      const PetabParameter& parameter = problem_.parameters[static_cast<size_t>(function_.estimated()[e])];
      if (flat_prior(parameter.prior)) continue;
      priors_.push_back(e);
      prior_margins_.push_back(term_margin + std::fabs(negative_log_prior(parameter, values[static_cast<size_t>(function_.estimated()[e])])));
    }
    cached_x_.clear();
    last_jacobian_x_.assign(start, start + estimated);
    cached_residuals_.assign(static_cast<size_t>(count()), 0.0);
    cached_jacobian_.assign(cached_residuals_.size() * estimated, 0.0);
    return "";
  }

  int count() const override {
    return static_cast<int>(problem_.measurements.size() + sigma_points_.size() + priors_.size());
  }

  void evaluate(const double* x, double* residuals, double* jacobian) const override {
    const size_t estimated = function_.estimated().size();
    if (jacobian == nullptr && !guard_trials_) {
      compute(x, false, residuals, cached_jacobian_.data());
      return;
    }
    if (cached_x_.empty() || !std::equal(cached_x_.begin(), cached_x_.end(), x)) {
      cached_x_.assign(x, x + estimated);
      compute(x, true, cached_residuals_.data(), cached_jacobian_.data());
    }
    std::copy(cached_residuals_.begin(), cached_residuals_.end(), residuals);
    if (jacobian == nullptr) return;
    std::copy(cached_jacobian_.begin(), cached_jacobian_.end(), jacobian);
    if (std::all_of(residuals, residuals + count(), [](double r) { return std::isfinite(r); })) {
      last_jacobian_x_.assign(x, x + estimated);
    }
  }

  // From now on every trial point is evaluated with its sensitivities.
  void guard_trials() { guard_trials_ = true; }
  // The last point whose Jacobian was computed (the start at first).
  const std::vector<double>& last_jacobian_point() const { return last_jacobian_x_; }

 private:
  // The residuals at `x` and, `with_slopes`, their Jacobian (else
  // `jacobian` is scratch); NaN residuals where the simulation or its
  // sensitivities fail.
  void compute(const double* x, bool with_slopes, double* residuals, double* jacobian) const {
    const size_t estimated = function_.estimated().size(), rows = static_cast<size_t>(count());
    PetabError error;
    if (!function_.evaluate_points(x, with_slopes, points_, error) || !projection_.project(x, with_slopes, points_)) {
      std::fill_n(residuals, rows, NAN);
      return;
    }
    if (with_slopes) std::fill_n(jacobian, rows * estimated, 0.0);
    // 1. The points.
    for (size_t k = 0; k < problem_.measurements.size(); ++k) {
      const PetabMeasurement& point = problem_.measurements[k];
      const ObservableTransformation transformation = problem_.observables[static_cast<size_t>(point.observable)].transformation;
      const TransformedResidual e = transformed_residual(transformation, points_.simulations[k], point.measurement, simulation_floor);
      const double sigma = points_.sigmas[k], z = e.value / sigma;
      const bool laplace = distribution(k) == NoiseDistribution::laplace;
      residuals[k] = laplace ? std::sqrt(2.0 * (std::fabs(z) + std::log(sigma) + margins_[k])) : z;
      if (!with_slopes) continue;
      const double by_s = e.by_simulation / sigma;
      const double* ds = points_.simulation_slopes.data() + k * estimated;
      const double* dsigma = points_.sigma_slopes.data() + k * estimated;
      for (size_t e = 0; e < estimated; ++e) {
        const double dz = by_s * ds[e] - z / sigma * dsigma[e];
        const double sign = z > 0.0 ? 1.0 : (z < 0.0 ? -1.0 : 0.0);
        jacobian[k * estimated + e] = laplace ? (sign * dz + dsigma[e] / sigma) / residuals[k] : dz;
      }
    }
    // 2. The log sigma terms.
    size_t row = problem_.measurements.size();
    for (const size_t k : sigma_points_) {
      const double sigma = points_.sigmas[k];
      residuals[row] = std::sqrt(2.0 * (std::log(sigma) + margins_[k]));
      for (size_t e = 0; with_slopes && e < estimated; ++e) {
        jacobian[row * estimated + e] = points_.sigma_slopes[k * estimated + e] / sigma / residuals[row];
      }
      ++row;
    }
    // 3. The priors.
    const std::vector<double> values = function_.linear_values(x);
    for (size_t q = 0; q < priors_.size(); ++q, ++row) {
      const size_t e = priors_[q];
      const PetabParameter& parameter = problem_.parameters[static_cast<size_t>(function_.estimated()[e])];
      const double linear = values[static_cast<size_t>(function_.estimated()[e])];
      residuals[row] = std::sqrt(2.0 * (negative_log_prior(parameter, linear) + prior_margins_[q]));
      if (with_slopes) jacobian[row * estimated + e] = negative_log_prior_slope(parameter, linear) / residuals[row];
    }
  }

  NoiseDistribution distribution(size_t k) const {
    return problem_.observables[static_cast<size_t>(problem_.measurements[k].observable)].distribution;
  }
  const PetabProblem& problem_;
  PetabObjectiveFunction& function_;
  NoiseScaleProjection& projection_;
  mutable PetabPointValues points_;
  std::vector<size_t> sigma_points_;
  std::vector<double> margins_;
  std::vector<size_t> priors_;
  std::vector<double> prior_margins_;
  bool guard_trials_ = false;
  mutable std::vector<double> cached_x_, cached_residuals_, cached_jacobian_;  // the last point with its Jacobian
  mutable std::vector<double> last_jacobian_x_;
};

// A uniform point of the box [low, high].
std::vector<double> uniform_point(const std::vector<double>& low, const std::vector<double>& high, std::mt19937_64& generator) {
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> point(low.size());
  for (size_t j = 0; j < low.size(); ++j) point[j] = std::clamp(low[j] + uniform(generator) * (high[j] - low[j]), low[j], high[j]);
  return point;
}

// The noise scales of `x` set to their optimum for its other parameters
// (inside the box on their scale); `x` unchanged where it does not
// evaluate.
void place_noise_scales(PetabObjectiveFunction& function, NoiseScaleProjection& projection, const std::vector<double>& low,
                        const std::vector<double>& high, std::vector<double>& x) {
  if (projection.empty()) return;
  PetabPointValues points;
  PetabError error;
  if (!function.evaluate_points(x.data(), false, points, error) || !projection.project(x.data(), false, points)) return;
  projection.place(x.data());
  for (size_t e = 0; e < x.size(); ++e) {
    if (projection.projected()[e]) x[e] = std::clamp(x[e], low[e], high[e]);
  }
}

// The objective at `x` with its noise scales at their optimum; NaN where
// it does not evaluate.
double projected_objective(PetabObjectiveFunction& function, NoiseScaleProjection& projection, const std::vector<double>& low,
                           const std::vector<double>& high, std::vector<double> x) {
  place_noise_scales(function, projection, low, high, x);
  PetabError error;
  double objective = NAN;
  return function.evaluate(x.data(), objective, nullptr, error) ? objective : NAN;
}

// One round of the bounded fit from `x` with every sigma in the joint
// form; its accepted steps (0 where `x` does not evaluate).
int fit_in_joint_form(const PetabProblem& problem, PetabObjectiveFunction& function, const std::vector<bool>& held,
                      const std::vector<double>& low, const std::vector<double>& high, const LeastSquaresOptions& fit_options,
                      std::vector<double>& x) {
  NoiseScaleProjection none(problem, {}, held, low.size(), simulation_floor);
  PetabResiduals residuals(problem, function, none);
  if (!residuals.prepare(x.data()).empty()) return 0;
  return run_bounded_fit(residuals, x, low, high, held, fit_options, nullptr).iterations;
}

// One start's bounded fit; the objective is re-evaluated exactly at the
// end of each round. `redraw` (may be null) draws a new start where the
// given one does not evaluate; the parameters marked in `held` keep
// their start values.
PetabStart fit_one_start(const PetabProblem& problem, PetabObjectiveFunction& function, const std::vector<double>& start,
                         const std::vector<double>& low, const std::vector<double>& high, const std::vector<bool>& held,
                         const PetabFitOptions& options, std::mt19937_64* redraw) {
  const auto began = std::chrono::steady_clock::now();
  PetabStart result;
  result.start = start;
  result.objective = NAN;
  NoiseScaleProjection projection(problem, function.noise_scales(), held, low.size(), simulation_floor);
  std::vector<bool> fixed = held;
  for (size_t e = 0; e < fixed.size(); ++e) fixed[e] = fixed[e] || projection.projected()[e];
  PetabResiduals residuals(problem, function, projection);
  // 1. The start, drawn again uniformly in the box while it does not
  //    evaluate (a corner where the model cannot be integrated): such a
  //    start would otherwise be lost to the multistart.
  std::string why = residuals.prepare(start.data());
  int draws = 1;
  for (; !why.empty() && redraw != nullptr && draws < options.max_start_draws; ++draws) {
    result.start = uniform_point(low, high, *redraw);
    why = residuals.prepare(result.start.data());
  }
  result.end = result.start;
  const std::string drawn = draws > 1 ? " (start drawn " + std::to_string(draws) + " times)" : "";
  if (!why.empty()) {
    result.exit_reason = "the start does not evaluate: " + why + drawn;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    return result;
  }
  // 2. Rounds of the bounded fit, each from where the last one ended with
  //    the margins set again there, while the objective falls by more than
  //    restart_decrease; after each, the noise scales are placed at their
  //    optimum for the others, so that the point reported is one of the
  //    joint problem. Where Gauss-Newton misjudges the curvature (that of
  //    a sigma in the joint form is half the true one) Levenberg-Marquardt's
  //    region shrinks and its steps crawl until a tolerance ends them far
  //    from the optimum; a new round starts with a wide region again. A
  //    round that failed because the sensitivities could not be integrated
  //    at an accepted step goes on from the last point they could, with
  //    every trial point from then on simulated with its sensitivities.
  LeastSquaresOptions fit_options;
  fit_options.function_tolerance = options.function_tolerance;
  fit_options.gradient_tolerance = options.gradient_tolerance;
  fit_options.parameter_tolerance = options.parameter_tolerance;
  fit_options.max_iterations = options.max_iterations;
  std::vector<double> x = result.start;
  const double start_objective = projected_objective(function, projection, low, high, x);
  for (int round = 0; round <= options.max_restarts; ++round) {
    const BoundedFitRun run = run_bounded_fit(residuals, x, low, high, fixed, fit_options, nullptr);
    result.iterations += run.iterations;
    place_noise_scales(function, projection, low, high, x);
    PetabError error;
    double objective = NAN;
    bool evaluated = function.evaluate(x.data(), objective, nullptr, error);
    // 3. A first round that stops within a few steps of its start (a
    //    plateau where, with the scales at their optimum from the outset,
    //    the others' gradient is below the tolerances) is followed by one
    //    fit in the joint form from the drawn start, whose scales begin
    //    elsewhere and move the others with them; its end is kept where
    //    it is better, and the rounds go on from there.
    if (round == 0 && !projection.empty() && run.failure_reason.empty() && evaluated &&
        (run.iterations <= plateau_steps || !(start_objective - objective > options.restart_decrease))) {
      std::vector<double> joint = result.start;
      result.iterations += fit_in_joint_form(problem, function, held, low, high, fit_options, joint);
      place_noise_scales(function, projection, low, high, joint);
      double joint_objective = NAN;
      if (function.evaluate(joint.data(), joint_objective, nullptr, error) && joint_objective < objective) {
        x = joint;
        objective = joint_objective;
      }
      evaluated = function.evaluate(x.data(), objective, nullptr, error);
    }
    const bool better = evaluated && !(objective >= result.objective);  // NaN: none yet
    const bool enough = better && !(objective >= result.objective - options.restart_decrease);
    if (better) {
      result.end = x;
      result.objective = objective;
      result.exit_reason = (run.failure_reason.empty() ? "converged" : run.failure_reason) + drawn;
    } else if (!evaluated && !std::isfinite(result.objective)) {
      result.exit_reason = "the end does not evaluate: " + error.message() + drawn;
    }
    const bool failed = !run.failure_reason.empty();
    if ((!enough && !failed) || round == options.max_restarts) break;
    x = failed ? residuals.last_jacobian_point() : result.end;
    if (failed) residuals.guard_trials();
    if (!residuals.prepare(x.data()).empty()) break;
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  return result;
}

}  // namespace

PetabStart fit_petab_start(const PetabProblem& problem, PetabObjectiveFunction& function, const std::vector<double>& start,
                           const PetabFitOptions& options) {
  std::vector<double> low, high;
  petab_scaled_box(problem, function.estimated(), low, high);
  return fit_one_start(problem, function, start, low, high, std::vector<bool>(low.size(), false), options, nullptr);
}

std::string PetabFitOptions::validate() const {
  if (starts < 1) return "starts must be at least 1";
  if (threads < 1) return "threads must be at least 1";
  if (max_iterations < 1) return "max_iterations must be at least 1";
  if (max_integrator_steps < 1) return "max_integrator_steps must be at least 1";
  if (max_restarts < 0) return "max_restarts must not be negative";
  if (!(restart_decrease >= 0.0)) return "restart_decrease must not be negative";
  if (max_start_draws < 1) return "max_start_draws must be at least 1";
  return "";
}

std::vector<std::vector<double>> latin_hypercube_starts(const std::vector<double>& low, const std::vector<double>& high,
                                                        int count, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<std::vector<double>> starts(static_cast<size_t>(count), std::vector<double>(low.size()));
  std::vector<int> strata(static_cast<size_t>(count));
  for (size_t j = 0; j < low.size(); ++j) {
    for (int k = 0; k < count; ++k) strata[static_cast<size_t>(k)] = k;
    std::shuffle(strata.begin(), strata.end(), generator);
    for (size_t k = 0; k < starts.size(); ++k) {
      const double place = (strata[k] + uniform(generator)) / count;
      starts[k][j] = std::clamp(low[j] + place * (high[j] - low[j]), low[j], high[j]);
    }
  }
  return starts;
}

void petab_scaled_box(const PetabProblem& problem, const std::vector<int>& estimated, std::vector<double>& low,
                      std::vector<double>& high) {
  low.clear();
  high.clear();
  for (const int row : estimated) {
    const PetabParameter& parameter = problem.parameters[static_cast<size_t>(row)];
    low.push_back(to_parameter_scale(parameter.scale, parameter.lower));
    high.push_back(to_parameter_scale(parameter.scale, parameter.upper));
  }
}

PetabStart fit_petab_start(const PetabProblem& problem, PetabObjectiveFunction& function, const std::vector<double>& start,
                           const std::vector<double>& low, const std::vector<double>& high, const std::vector<bool>& held,
                           const PetabFitOptions& options) {
  return fit_one_start(problem, function, start, low, high, held, options, nullptr);
}

bool fit_petab_problem(const PetabProblem& problem, const PetabModel& bound, const PetabFitOptions& options,
                       const std::function<void(int finished)>& progress, PetabFit& fit, PetabError& error) {
  std::function<void(int, int, const PetabStart&)> finished_start;
  if (progress) finished_start = [&progress](int finished, int, const PetabStart&) { progress(finished); };
  return fit_petab_problem_reporting(problem, bound, options, finished_start, fit, error);
}

bool fit_petab_problem_reporting(const PetabProblem& problem, const PetabModel& bound, const PetabFitOptions& options,
                                 const std::function<void(int finished, int start, const PetabStart& result)>& finished_start,
                                 PetabFit& fit, PetabError& error) {
  if (const std::string why = options.validate(); !why.empty()) {
    error = {"", 0, "", why};
    return false;
  }
  // 1. The box on the scales and the starts.
  std::unique_ptr<PetabObjectiveFunction> first = PetabObjectiveFunction::create(problem, bound, error, petab_relative_tolerance, petab_absolute_tolerance, options.max_integrator_steps);
  if (!first) return false;
  std::vector<double> low, high;
  petab_scaled_box(problem, first->estimated(), low, high);
  const std::vector<std::vector<double>> starts = latin_hypercube_starts(low, high, options.starts, options.seed);
  // 2. The starts shared out: each thread takes the next until none is
  //    left, with its own objective function; each result slot is written
  //    by the one thread that took its start, and read after every join.
  PetabFit result;
  result.starts.resize(starts.size());
  std::atomic<size_t> next{0};
  std::atomic<int> finished{0};
  std::mutex progress_lock;
  const int threads = std::min(options.threads, options.starts);
  std::vector<std::unique_ptr<PetabObjectiveFunction>> functions(static_cast<size_t>(threads));
  functions[0] = std::move(first);
  for (int t = 1; t < threads; ++t) {
    functions[static_cast<size_t>(t)] = PetabObjectiveFunction::create(problem, bound, error, petab_relative_tolerance, petab_absolute_tolerance, options.max_integrator_steps);
    if (!functions[static_cast<size_t>(t)]) return false;
  }
  const auto work = [&](PetabObjectiveFunction& function) {
    for (size_t k = next++; k < starts.size(); k = next++) {
      // Each start's redraws come from its own generator, so that the
      // result does not depend on which thread took it.
      std::mt19937_64 redraw(options.seed + 0x9E3779B97F4A7C15ULL * (k + 1));
      result.starts[k] = fit_one_start(problem, function, starts[k], low, high, std::vector<bool>(low.size(), false), options, &redraw);
      const int done = ++finished;
      if (finished_start) {
        const std::lock_guard<std::mutex> hold(progress_lock);
        finished_start(done, static_cast<int>(k), result.starts[k]);
      }
    }
  };
  std::vector<std::thread> workers;
  for (int t = 1; t < threads; ++t) workers.emplace_back(work, std::ref(*functions[static_cast<size_t>(t)]));
  work(*functions[0]);
  for (std::thread& worker : workers) worker.join();
  // 3. The best start.
  for (size_t k = 0; k < result.starts.size(); ++k) {
    const double objective = result.starts[k].objective;
    if (std::isfinite(objective) && (result.best < 0 || objective < result.starts[static_cast<size_t>(result.best)].objective)) {
      result.best = static_cast<int>(k);
    }
  }
  fit = std::move(result);
  return true;
}

}  // namespace estimator
