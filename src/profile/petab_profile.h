#pragma once

#include <functional>
#include <string>
#include <vector>

#include "estimation/petab_fit.h"
#include "profile/profile_continuation.h"

namespace estimator {

// Profile likelihoods of a PEtab problem: every estimated parameter walked
// on its scale by the continuation, each re-fit a bounded fit of the
// others (fit's residual form), and each 95 % interval classified.

enum class Identifiability { identifiable, practically_non_identifiable, structurally_non_identifiable };
// "identifiable", "practically non-identifiable", "structurally non-identifiable".
const char* identifiability_name(Identifiability verdict);

struct PetabProfileOptions {
  // The re-fits' tolerances, iteration and integrator limits (its starts
  // and seed are not used here).
  PetabFitOptions refit;
  int threads = 1;  // parameters walked side by side, one objective function each
  // A profile whose every point lies within this of its minimum, in
  // Δ(−2 llh), is flat: the re-fits end 1e-15 relative to a cost of about
  // 1000 per log-sigma term and the integration is relative 1e-8, so a
  // flat profile's points scatter far below it, while a profile that a
  // parameter shapes at all rises far above it over a whole box.
  double flat_tolerance = 1e-3;
  // Another parameter moves with the profiled one when its range along the
  // profile's re-fits is at least this share of the profiled one's range
  // (both on their scales).
  double partner_share = 0.1;
  // "" when usable, else what is wrong.
  std::string validate() const;
};

struct PetabParameterProfile {
  ProfileInterval95 interval;  // on the parameter's scale
  Identifiability verdict = Identifiability::identifiable;
  double largest_delta = 0.0;  // the largest Δ(−2 llh) of its points (infinity after a failed re-fit)
  // The positions (among the estimated) of the parameters that moved with
  // it, the farthest first, and how far each moved relative to it.
  std::vector<int> partners;
  std::vector<double> partner_shares;
  int fits = 0;
  std::string note;  // restarts and failed re-fits, "" when none
};

struct PetabProfiles {
  // Names (parameter ids), the free fit the walks start from (`estimate`),
  // the nominal values (`exact_parameters`) and the box, on the scales.
  ProfileProblem problem;
  // Misfits are negative log-posteriors; chi_square_factor is 2.
  Profiles profiles;
  std::vector<PetabParameterProfile> parameters;  // one per estimated parameter
  std::vector<int> estimated;                     // their parameter-table rows
  double best_objective = 0.0;                    // at the free fit
};

// How a profile's interval reads: identifiable when both sides cross the
// threshold; structurally non-identifiable when neither does and no point
// rises above `flat_tolerance`; otherwise practically non-identifiable.
// Pure.
Identifiability classify_profile(const ProfileInterval95& interval, double largest_delta, double flat_tolerance);

// The parameters (other than `parameter`) whose range over the profile's
// points is at least `share` of the profiled one's, the farthest first,
// with their shares. Pure; none when the profiled parameter never moved.
void profile_partners(const ParameterProfile& profile, int parameter, double share, std::vector<int>& partners,
                      std::vector<double>& shares);

// Profiles every estimated parameter of `problem` (bound to `bound`) from
// a free fit started at `start` (on the scales, inside the box). Threshold
// Δ(−2 llh) = 3.84. `progress` (may be empty) hears each re-fit's
// parameter and that parameter's fits so far, on its worker thread, one
// call at a time. Returns false with the fault when an objective function
// cannot be set up, `options` are invalid or the free fit fails.
bool profile_petab_problem(const PetabProblem& problem, const PetabModel& bound, const std::vector<double>& start,
                           const PetabProfileOptions& options, const std::function<void(int parameter, int fits)>& progress,
                           PetabProfiles& result, PetabError& error);

}  // namespace estimator
