/*
 * Fits each noise scale p in closed form to the residuals at hand and rescales the points' sigmas
 * and sigma slopes to match. `project` takes values evaluated at some p, divides that p out of
 * each sigma, sums the residuals, solves for the optimum and overwrites the sigmas in place. The
 * optimum stays in the scale's entry, from which `place` writes it into the parameter vector, so
 * `project` has to succeed first. The slope sums are scratch that the scales use one after
 * another.
 */
#include "petab/petab_scale_projection.h"

#include <algorithm>
#include <cmath>

#include "petab/petab_likelihood.h"

namespace estimator {

NoiseScaleProjection::NoiseScaleProjection(const PetabProblem& problem, const std::vector<NoiseScale>& scales,
                                           const std::vector<bool>& held, size_t estimated, double floor)
    : problem_(problem), projected_(estimated, false), estimated_(estimated), floor_(floor),
      by_squares_(estimated, 0.0), by_absolutes_(estimated, 0.0) {
  for (const NoiseScale& noise : scales) {
    const size_t e = static_cast<size_t>(noise.estimated);
    // A held scale gets no entry, so `project` and `place` both pass it over.
    if (held[e]) continue;
    projected_[e] = true;
    scales_.push_back({noise, problem.parameters[static_cast<size_t>(noise.row)].scale, 0.0});
  }
}

bool NoiseScaleProjection::project(const double* scaled, bool with_slopes, PetabPointValues& points) {
  const size_t E = estimated_;
  for (Scale& s : scales_) {
    const size_t e = static_cast<size_t>(s.noise.estimated);
    const double at = from_parameter_scale(s.scale, scaled[e]);
    // 1. Each point's residual w = e / c on its transformation, c = sigma
    //    / p at the evaluated p, summed as the optimum needs them, with
    //    their slopes by the other parameters (dc = dsigma / p there).
    double squares = 0.0, absolutes = 0.0;
    if (with_slopes) {
      // The sums belong to one scale; values left from the scale before would leak into this one's
      // slopes.
      std::fill(by_squares_.begin(), by_squares_.end(), 0.0);
      std::fill(by_absolutes_.begin(), by_absolutes_.end(), 0.0);
    }
    for (const size_t k : s.noise.points) {
      const PetabMeasurement& point = problem_.measurements[k];
      const PetabObservable& observable = problem_.observables[static_cast<size_t>(point.observable)];
      const double c = points.sigmas[k] / at;
      // Written as !(c > 0) so that a NaN fails too. An evaluated p of 0 also ends here, as the
      // division then gives no finite c.
      if (!(c > 0.0) || !std::isfinite(c)) return false;
      const TransformedResidual r = transformed_residual(observable.transformation, points.simulations[k], point.measurement, floor_);
      const double w = r.value / c;
      const bool laplace = observable.distribution == NoiseDistribution::laplace;
      if (laplace) absolutes += std::fabs(w);
      else squares += w * w;
      if (!with_slopes) continue;
      const double* ds = points.simulation_slopes.data() + k * E;
      const double* dsigma = points.sigma_slopes.data() + k * E;
      // |w| has no slope at w = 0; 0 is taken there.
      const double sign = w > 0.0 ? 1.0 : (w < 0.0 ? -1.0 : 0.0);
      for (size_t j = 0; j < E; ++j) {
        if (j == e) continue;
        // Quotient rule on w = r / c: dw = (dr - w dc) / c.
        const double dw = (r.by_simulation * ds[j] - w * dsigma[j] / at) / c;
        if (laplace) by_absolutes_[j] += sign * dw;
        else by_squares_[j] += 2.0 * w * dw;
      }
    }
    // 2. The optimum and, where no bound holds it, its slopes:
    //    p = (B + D) / (2 n), D = sqrt(B^2 + 4 n A).
    const double n = static_cast<double>(s.noise.points.size());
    // Two normal points with w = 2 each give A = 8, B = 0, n = 2, so D = sqrt(64) = 8 and p = 8 /
    // 4 = 2 if the bounds allow it.
    s.optimum = optimal_noise_scale(squares, absolutes, s.noise.points.size(), s.noise.lower, s.noise.upper);
    if (!(s.optimum > 0.0) || !std::isfinite(s.optimum)) return false;
    const double root = std::sqrt(absolutes * absolutes + 4.0 * n * squares);
    // At a bound the optimum does not move with the other parameters, so its slopes are 0 and the
    // division by `root` is skipped.
    const bool bounded = s.optimum == s.noise.lower || s.optimum == s.noise.upper;
    // 3. Each point's sigma p* c and its slopes c dp* + p* dc.
    const double ratio = s.optimum / at;
    for (const size_t k : s.noise.points) {
      const double c = points.sigmas[k] / at;
      points.sigmas[k] = s.optimum * c;
      if (!with_slopes) continue;
      double* dsigma = points.sigma_slopes.data() + k * E;
      for (size_t j = 0; j < E; ++j) {
        const double by_optimum =
            bounded || j == e ? 0.0 : (by_absolutes_[j] * (1.0 + absolutes / root) + 2.0 * n * by_squares_[j] / root) / (2.0 * n);
        // `dsigma` still holds p dc at the evaluated p, so the ratio p* / p turns it into p* dc.
        dsigma[j] = j == e ? 0.0 : c * by_optimum + ratio * dsigma[j];
      }
    }
  }
  return true;
}

void NoiseScaleProjection::place(double* scaled) const {
  for (const Scale& s : scales_) scaled[static_cast<size_t>(s.noise.estimated)] = to_parameter_scale(s.scale, s.optimum);
}

}  // namespace estimator
