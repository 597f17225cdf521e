/*
 * Turns finished profiles into 95 % intervals and CSV text, with no new search or evaluation. Both
 * tables are built in memory and returned as strings, so writing them is left to the caller. The
 * result of profile_intervals is the input of intervals_csv, and the two are matched by index
 * alone: entry j must mean the same parameter in the problem, the profiles, the intervals, the
 * standard errors and the notes.
 */
#include "profile/profile_output.h"

#include <cmath>
#include <vector>

#include "common/number_text.h"
#include "profile/fisher_information.h"

namespace estimator {

namespace {
// Appends one CSV line. (Built with append: GCC 12 warns falsely about
// chains of string +.)
void append_line(std::string& csv, const std::vector<std::string>& fields) {
  // Fields are joined as they come, without quoting or escaping: {"a", "b"} becomes a,b and a
  // newline. A field that may contain a comma must arrive already quoted.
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
  std::vector<std::string> header{"parameter", "value", "value_over_exact", "misfit", "delta_chi_square"};
  // Gene columns follow the five fixed ones, so every point needs as many genes as there are
  // names; four parameters give nine fields per line.
  header.insert(header.end(), problem.parameter_names.begin(), problem.parameter_names.end());
  append_line(csv, header);
  for (int j = 0; j < problem.parameter_count(); ++j) {
    const std::vector<double> deltas = profile_deltas(profiles, j);
    const auto& points = profiles.parameters[static_cast<size_t>(j)].points;
    for (size_t i = 0; i < points.size(); ++i) {
      const auto& p = points[i];
      std::vector<std::string> fields{problem.parameter_names[static_cast<size_t>(j)], exact_number(p.value),
                                      exact_number(p.value / problem.exact_parameters[static_cast<size_t>(j)]),
                                      exact_number(p.misfit), exact_number(deltas[i])};
      for (const double gene : p.genes) fields.push_back(exact_number(gene));
      append_line(csv, fields);
    }
  }
  return csv;
}

std::vector<ProfileInterval95> profile_intervals(const Profiles& profiles) {
  std::vector<ProfileInterval95> intervals;
  for (size_t j = 0; j < profiles.parameters.size(); ++j) {
    std::vector<double> values;
    for (const auto& point : profiles.parameters[j].points) values.push_back(point.value);
    // Values and deltas are both in point order, which is ascending as profile_interval requires;
    // its default threshold of 3.84 applies.
    intervals.push_back(profile_interval(values, profile_deltas(profiles, static_cast<int>(j))));
  }
  return intervals;
}

std::string intervals_csv(const ProfileProblem& problem, const std::vector<ProfileInterval95>& intervals,
                          const std::vector<double>& standard_errors, const std::vector<std::string>& notes) {
  std::string csv;
  append_line(csv, {"parameter", "exact", "estimate", "lower_95", "upper_95", "verdict", "wald_lower_95",
                    "wald_upper_95", "standard_error", "note"});
  for (size_t j = 0; j < intervals.size(); ++j) {
    const WaldInterval wald = wald_interval_95(problem.estimate[j], standard_errors[j]);
    // A notes list shorter than the intervals gives empty notes, but standard_errors is indexed
    // directly and needs an entry for each interval.
    const std::string note = j < notes.size() ? notes[j] : std::string();
    append_line(csv, {problem.parameter_names[j], exact_number(problem.exact_parameters[j]),
                      exact_number(problem.estimate[j]), interval_bound_text(intervals[j].lower),
                      interval_bound_text(intervals[j].upper), verdict_name(intervals[j].verdict),
                      exact_number(wald.lower), exact_number(wald.upper), exact_number(standard_errors[j]),
                      note.empty() ? std::string() : "\"" + note + "\""});
  }
  return csv;
}

}  // namespace estimator
