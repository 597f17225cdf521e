/*
 * Tests a row against a study definition and returns the first mismatch as text, or an empty
 * string. The key, search gap and seed are tested first, then the sizes, and last each estimate,
 * because later steps rely on earlier ones: the seed is derived from a replicate already in range,
 * and the estimates are indexed only once their count fits.
 */
#include "study/study_row_check.h"

#include <algorithm>
#include <cmath>

#include "common/number_text.h"

namespace estimator {

std::string row_outside_study(const StudyDefinition& d, const StudyRow& row) {
  // 1. The key lies in the grid.
  const auto& estimators = d.estimators;
  if (std::find(estimators.begin(), estimators.end(), row.key.estimator) == estimators.end()) {
    return std::string("estimator ") + estimator_name(row.key.estimator) + " is not an estimator of the study";
  }
  // NaN is how a row says it has no gap, so only the refined estimator may hold a number here.
  if (row.key.estimator != Estimator::refined && !std::isnan(row.search_gap)) {
    return std::string("a ") + estimator_name(row.key.estimator) + " row has no search gap, but holds " +
           format_number("%.17g", row.search_gap);
  }
  const auto& levels = d.noise_levels;
  if (std::find(levels.begin(), levels.end(), row.key.noise_level) == levels.end()) {
    return "noise level " + format_number("%.17g", row.key.noise_level) + " is not a level of the study";
  }
  if (!has_plan_code(d, row.key.measurement_count)) {
    // A negative count is the code of a named plan: -3 is reported as plan #3. Widening before the
    // negation keeps the lowest int from overflowing.
    return row.key.measurement_count < 0
               ? "named plan #" + std::to_string(-static_cast<int64_t>(row.key.measurement_count)) +
                     " is not a plan of the study"
               : "measurement count " + std::to_string(row.key.measurement_count) + " is not a count of the study";
  }
  if (row.key.replicate < 0 || row.key.replicate >= d.replicates) {
    return "replicate " + std::to_string(row.key.replicate) + " is outside 0 .. " + std::to_string(d.replicates - 1);
  }
  if (row.seed != search_seed(d, row.key.replicate)) {
    return "seed " + std::to_string(row.seed) + " is not the replicate's seed " +
           std::to_string(search_seed(d, row.key.replicate));
  }
  // 2. Each estimate lies in its search range (a rounding's width of slack),
  //    or is the NaN of a failed search.
  const std::vector<double> exact_values = exact_parameter_values(d);
  if (row.estimate.size() != exact_values.size() ||
      row.variance_estimates.size() != static_cast<size_t>(d.shape.observable_count())) {
    return "its parameters or observables are not those of the study's model";
  }
  for (size_t j = 0; j < exact_values.size(); ++j) {
    const double x = row.estimate[j];
    // A NaN in a row that is not failed goes on to the range test and is refused there.
    if (std::isnan(x) && row.status == RowStatus::failed) continue;
    const double exact = exact_values[j];
    // The study's own box where it gives one (a PEtab problem's bounds).
    const bool own_box = d.model_lower_bounds.size() == exact_values.size();
    // Taking min and max keeps the bounds in order for a negative exact value: -2 gives -3 .. -1.
    const double low = own_box ? d.model_lower_bounds[j] : std::min(0.5 * exact, 1.5 * exact);
    const double high = own_box ? d.model_upper_bounds[j] : std::max(0.5 * exact, 1.5 * exact);
    // The slack is relative: an exact value of 2 allows 2e-12, and zero allows none.
    const double slack = std::abs(exact) * 1e-12;
    // Written as a negation so that NaN, for which both comparisons are false, counts as outside.
    if (!(x >= low - slack && x <= high + slack)) {
      return "estimate of " + d.shape.parameter_names[j] + " " + format_number("%.17g", x) + " lies outside the search range " +
             format_number("%.17g", low) + " .. " + format_number("%.17g", high);
    }
  }
  return {};
}

}  // namespace estimator
