#pragma once

#include <array>
#include <string>
#include <vector>

#include "profile/profile_likelihood.h"

namespace estimator {

// The profiles as CSV: one line per point (parameter, value, value / exact,
// misfit, chi-square difference from the minimum, then every gene, each
// column named by problem.parameter_names).
std::string profile_csv(const ProfileProblem& problem, const Profiles& profiles);

// The 95 % interval of each parameter.
std::vector<ProfileInterval95> profile_intervals(const Profiles& profiles);

// One line per parameter: estimate, lower, upper ("open" for an open side),
// the verdict, the Wald interval from `standard_errors` ("-inf"/"inf" when
// the error is infinite), the standard error, and the profile's note (""
// when none; restarts and failed re-fits).
// (`notes` may be empty: no notes.)
std::string intervals_csv(const ProfileProblem& problem, const std::vector<ProfileInterval95>& intervals,
                          const std::vector<double>& standard_errors, const std::vector<std::string>& notes = {});

}  // namespace estimator
