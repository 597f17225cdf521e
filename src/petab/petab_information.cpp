/*
 * Turns the simulated observables, sigmas and slopes at each measurement into two weighted rows, a
 * location row and a spread row, and sums their outer products into an information matrix. The
 * objective function integrates first, then each point is weighted on its own, so a subset of
 * points can be summed later without integrating again. Prior curvature is added last, to the
 * diagonal. All slopes refer to the estimated parameters on their scales, in the order of the
 * function's estimated list.
 */
#include "petab/petab_information.h"

#include <cmath>

#include "petab/petab_likelihood.h"

namespace estimator {

bool point_information_factors(ObservableTransformation transformation, NoiseDistribution distribution,
                               double simulation, double sigma, const double* simulation_slopes,
                               const double* sigma_slopes, size_t estimated, double* location, double* spread) {
  // Written as a negated comparison so that a NaN sigma fails too. Both checks come before any
  // write, so the output rows stay untouched on failure.
  if (!(sigma > 0.0) || !std::isfinite(sigma)) return false;
  if (transformation != ObservableTransformation::lin && !(simulation > 0.0)) return false;
  // The scale's information per unit (d log sigma)^2: 2 for the normal, 1 for Laplace.
  const double scale_information = distribution == NoiseDistribution::normal ? 2.0 : 1.0;
  // The chain rule takes the simulation's slope to the transformed scale before dividing by sigma.
  // On a natural log scale, simulation 2 and sigma 0.5 give (1/2)/0.5 = 1.
  const double location_weight = transformed_slope(transformation, simulation) / sigma;
  // The square root is taken because the row is later multiplied by itself: for the normal,
  // sqrt(2)/sigma squared gives the required 2/sigma^2.
  const double spread_weight = std::sqrt(scale_information) / sigma;
  for (size_t e = 0; e < estimated; ++e) {
    location[e] = location_weight * simulation_slopes[e];
    spread[e] = spread_weight * sigma_slopes[e];
  }
  return true;
}

bool petab_information_factors(const PetabProblem& problem, PetabObjectiveFunction& function, const double* scaled,
                               PetabInformationFactors& factors, PetabError& error) {
  // 1. Simulations, sigmas and their slopes at every measurement.
  PetabPointValues points;
  if (!function.evaluate_points(scaled, true, points, error)) return false;
  // 2. Each point's factors; a point out of range is a fault of its row.
  const size_t estimated = function.estimated().size(), count = problem.measurements.size();
  factors.estimated = estimated;
  factors.location.assign(count * estimated, 0.0);
  factors.spread.assign(count * estimated, 0.0);
  for (size_t k = 0; k < count; ++k) {
    const PetabMeasurement& point = problem.measurements[k];
    const PetabObservable& observable = problem.observables[static_cast<size_t>(point.observable)];
    const size_t at = k * estimated;
    if (!point_information_factors(observable.transformation, observable.distribution, points.simulations[k],
                                   points.sigmas[k], points.simulation_slopes.data() + at,
                                   points.sigma_slopes.data() + at, estimated, factors.location.data() + at,
                                   factors.spread.data() + at)) {
      error = {point.file, point.row, "measurement",
               "the observable '" + observable.id + "' has sigma " + std::to_string(points.sigmas[k]) +
                   " and simulation " + std::to_string(points.simulations[k]) +
                   ": its information needs a positive finite sigma (and a positive simulation on a log scale)"};
      return false;
    }
  }
  return true;
}

std::vector<double> information_of_points(const PetabInformationFactors& factors, const std::vector<size_t>* points) {
  const size_t estimated = factors.estimated;
  // Guards the division when nothing is estimated; the result is then an empty matrix.
  const size_t count = estimated == 0 ? 0 : factors.location.size() / estimated;
  std::vector<double> information(estimated * estimated, 0.0);
  const auto add = [&](size_t k) {
    const double* location = factors.location.data() + k * estimated;
    const double* spread = factors.spread.data() + k * estimated;
    for (size_t a = 0; a < estimated; ++a) {
      for (size_t b = 0; b < estimated; ++b) information[a * estimated + b] += location[a] * location[b] + spread[a] * spread[b];
    }
  };
  if (points != nullptr) {
    // An index listed twice is counted twice, as a repeated measurement would be. Indices are not
    // checked against the number of points.
    for (const size_t k : *points) add(k);
  } else {
    for (size_t k = 0; k < count; ++k) add(k);
  }
  return information;
}

bool petab_expected_information(const PetabProblem& problem, PetabObjectiveFunction& function, const double* scaled,
                                bool with_priors, std::vector<double>& information, PetabError& error) {
  PetabInformationFactors factors;
  if (!petab_information_factors(problem, function, scaled, factors, error)) return false;
  information = information_of_points(factors);
  if (!with_priors) return true;
  // The curvature takes linear values, whereas `scaled` holds the estimated parameters on their
  // scales.
  const std::vector<double> values = function.linear_values(scaled);
  const size_t estimated = factors.estimated;
  for (size_t e = 0; e < estimated; ++e) {
    const size_t row = static_cast<size_t>(function.estimated()[e]);
    // Each prior depends on its own parameter alone, so there are no off-diagonal terms. The
    // curvature can be negative, for example for a log-normal prior far above its centre on a
    // linear scale.
    information[e * estimated + e] += negative_log_prior_curvature(problem.parameters[row], values[row]);
  }
  return true;
}

}  // namespace estimator
