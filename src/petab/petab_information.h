#pragma once

#include <cstddef>
#include <vector>

#include "petab/petab_gradient.h"

namespace estimator {

// The expected (Fisher) information of a PEtab problem's measurements
// about its estimated parameters on their parameterScale, under each
// observable's own noise model on its transformed scale. A measurement
// with transformed simulation s~ and noise sigma carries the information
// of its distribution, for location s~ and scale sigma:
// - normal: (ds~ ds~^T + 2 dsigma dsigma^T) / sigma^2, the second term the
//   information of 2 (d log sigma)(d log sigma)^T of a sigma that moves;
// - Laplace: (ds~ ds~^T + dsigma dsigma^T) / sigma^2 (the location's
//   E[sign^2] = 1 and the scale's Var(|z|) = 1 for |z| exponential);
// the cross terms vanish by the densities' symmetry. It is the sum of
// f f^T over the point's two factors f (its location and its spread),
// which is how a design adds and removes points. Pure functions except
// for the objective function they integrate with (one per thread).

// Per measurement k, its two factors, E entries each at [k * E + e].
struct PetabInformationFactors {
  size_t estimated = 0;
  std::vector<double> location, spread;
};

// One point's factors from its simulation, sigma and their slopes by the
// E = `estimated` parameters. False (factors untouched) when sigma is not
// positive and finite or the simulation is not positive on a log scale.
bool point_information_factors(ObservableTransformation transformation, NoiseDistribution distribution,
                               double simulation, double sigma, const double* simulation_slopes,
                               const double* sigma_slopes, size_t estimated, double* location, double* spread);

// Every measurement's factors at `scaled` (the estimated parameters on
// their scales). False with the fault naming the measurement's row when an
// integration fails or a point's sigma or log-scale simulation is out of
// range.
bool petab_information_factors(const PetabProblem& problem, PetabObjectiveFunction& function, const double* scaled,
                               PetabInformationFactors& factors, PetabError& error);

// The E x E information (row-major) of the measurements `points` (indices
// into the factors), or of all of them when `points` is null. Pure.
std::vector<double> information_of_points(const PetabInformationFactors& factors,
                                          const std::vector<size_t>* points = nullptr);

// The problem's information at `scaled`, row-major E x E, with the
// curvature of the estimated parameters' priors on their scales added to
// the diagonal when `with_priors`. Faults as petab_information_factors.
bool petab_expected_information(const PetabProblem& problem, PetabObjectiveFunction& function, const double* scaled,
                                bool with_priors, std::vector<double>& information, PetabError& error);

}  // namespace estimator
