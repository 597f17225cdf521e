/*
 * Sizes the fields of a replicate's row and decides whether two rows hold the same results. Both
 * comparisons end in same_results; the looser one first blanks the standard errors that only one
 * row has.
 */
#include "study/study_row.h"

#include <cmath>
#include <limits>

namespace estimator {

const char* status_name(RowStatus status) { return status == RowStatus::ok ? "ok" : "failed"; }

namespace {
// NaN marks a missing value here, so two NaNs agree although == says otherwise; 0.0 and -0.0 agree
// as well.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
}  // namespace

void StudyRow::size_for(int parameters, int observables) {
  const auto p = static_cast<size_t>(parameters);
  estimate.assign(p, 0.0);
  relative_errors.assign(p, 0.0);
  intervals.assign(p, ProfileInterval{});
  // has_wald_intervals reads NaN in the first entry as none, so zeros here would pass for computed
  // errors.
  standard_errors.assign(p, std::numeric_limits<double>::quiet_NaN());
  wald_intervals.assign(p, WaldBounds{});
  variance_estimates.assign(static_cast<size_t>(observables), 0.0);
}

bool same_results(const StudyRow& a, const StudyRow& b) {
  bool equal = a.key == b.key && a.seed == b.seed && a.status == b.status && a.generations == b.generations &&
               a.has_intervals == b.has_intervals && same(a.search_gap, b.search_gap) &&
               a.failure_reason == b.failure_reason && same(a.common_relative_error, b.common_relative_error) &&
               same(a.functional, b.functional);
  equal = equal && a.estimate.size() == b.estimate.size() && a.variance_estimates.size() == b.variance_estimates.size();
  // The loops below index both rows by the sizes of `a`, so they must not run on rows of unequal
  // size.
  if (!equal) return false;
  const size_t parameters = a.estimate.size();
  for (size_t j = 0; j < parameters; ++j) {
    equal = equal && same(a.estimate[j], b.estimate[j]) && same(a.relative_errors[j], b.relative_errors[j]);
    // Without the flag the bounds are only fillers and must not decide.
    if (a.has_intervals) {
      equal = equal && same(a.intervals[j].lower, b.intervals[j].lower) && same(a.intervals[j].upper, b.intervals[j].upper);
    }
  }
  for (size_t j = 0; j < parameters; ++j) {
    equal = equal && same(a.standard_errors[j], b.standard_errors[j]) &&
            same(a.wald_intervals[j].lower, b.wald_intervals[j].lower) &&
            same(a.wald_intervals[j].upper, b.wald_intervals[j].upper);
  }
  for (size_t k = 0; k < a.variance_estimates.size(); ++k) equal = equal && same(a.variance_estimates[k], b.variance_estimates[k]);
  return equal;
}

bool same_results_where_both_have_them(const StudyRow& a, const StudyRow& b) {
  if (a.has_wald_intervals() == b.has_wald_intervals()) return same_results(a, b);
  // Blanks a copy of the fuller row, so the estimates, seed and status must still agree; only the
  // missing errors are forgiven.
  StudyRow without = a.has_wald_intervals() ? a : b;
  without.standard_errors.fill(std::numeric_limits<double>::quiet_NaN());
  without.wald_intervals.fill(WaldBounds{});
  return same_results(without, a.has_wald_intervals() ? b : a);
}

}  // namespace estimator
