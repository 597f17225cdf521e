#pragma once

#include <array>
#include <string>

#include "profile/profile_likelihood.h"

namespace estimator {

// The profiles as CSV: one line per point (parameter, value, value / exact,
// misfit, chi-square difference from the minimum, the three other genes).
std::string profile_csv(const ProfileProblem& problem, const Profiles& profiles);

// The 95 % intervals of the four parameters.
std::array<ProfileInterval95, parameter_count> profile_intervals(const Profiles& profiles);

// One line per parameter: estimate, lower, upper ("open" for an open side),
// the verdict, the Wald interval from `standard_errors` ("-inf"/"inf" when
// the error is infinite), the standard error, and the profile's note (""
// when none; restarts and failed re-fits).
std::string intervals_csv(const ProfileProblem& problem, const std::array<ProfileInterval95, parameter_count>& intervals,
                          const parameter_set& standard_errors,
                          const std::array<std::string, parameter_count>& notes = {});

}  // namespace estimator
