#include "profile/profile_output.h"

#include <cmath>
#include <initializer_list>

#include "common/number_text.h"
#include "profile/fisher_information.h"

namespace estimator {

namespace {
// Appends one CSV line. (Built with append: GCC 12 warns falsely about
// chains of string +.)
void append_line(std::string& csv, std::initializer_list<std::string> fields) {
  bool first = true;
  for (const std::string& field : fields) {
    if (!first) csv.push_back(',');
    csv.append(field);
    first = false;
  }
  csv.push_back('\n');
}

}  // namespace

std::string profile_csv(const ProfileProblem& problem, const Profiles& profiles) {
  std::string csv;
  append_line(csv, {"parameter", "value", "value_over_exact", "misfit", "delta_chi_square", parameter_names[0],
                    parameter_names[1], parameter_names[2], parameter_names[3]});
  for (int j = 0; j < parameter_count; ++j) {
    const std::vector<double> deltas = profile_deltas(profiles, j);
    const auto& points = profiles.parameters[j].points;
    for (size_t i = 0; i < points.size(); ++i) {
      const auto& p = points[i];
      append_line(csv, {parameter_names[j], exact_number(p.value), exact_number(p.value / problem.exact_parameters[j]),
                        exact_number(p.misfit), exact_number(deltas[i]), exact_number(p.genes[0]),
                        exact_number(p.genes[1]), exact_number(p.genes[2]), exact_number(p.genes[3])});
    }
  }
  return csv;
}

std::array<ProfileInterval95, parameter_count> profile_intervals(const Profiles& profiles) {
  std::array<ProfileInterval95, parameter_count> intervals;
  for (int j = 0; j < parameter_count; ++j) {
    std::vector<double> values;
    for (const auto& point : profiles.parameters[j].points) values.push_back(point.value);
    intervals[j] = profile_interval(values, profile_deltas(profiles, j));
  }
  return intervals;
}

std::string intervals_csv(const ProfileProblem& problem, const std::array<ProfileInterval95, parameter_count>& intervals,
                          const parameter_set& standard_errors, const std::array<std::string, parameter_count>& notes) {
  std::string csv;
  append_line(csv, {"parameter", "exact", "estimate", "lower_95", "upper_95", "verdict", "wald_lower_95",
                    "wald_upper_95", "standard_error", "note"});
  for (int j = 0; j < parameter_count; ++j) {
    const WaldInterval wald = wald_interval_95(problem.estimate[j], standard_errors[j]);
    append_line(csv, {parameter_names[j], exact_number(problem.exact_parameters[j]), exact_number(problem.estimate[j]),
                      interval_bound_text(intervals[j].lower), interval_bound_text(intervals[j].upper),
                      verdict_name(intervals[j].verdict), exact_number(wald.lower), exact_number(wald.upper),
                      exact_number(standard_errors[j]), notes[j].empty() ? std::string() : "\"" + notes[j] + "\""});
  }
  return csv;
}

}  // namespace estimator
