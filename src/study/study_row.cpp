/*
 * Sizes a replicate's row, derives its estimator-based Wald interval and compares two rows by
 * their results. NaN is the marker for an absent value throughout: size_for writes it, the row's
 * has_ methods read it, and the comparison treats two NaNs as equal. The lenient comparison blanks
 * what only one row carries and then hands over to the strict one.
 */
#include "study/study_row.h"

#include <cmath>
#include <limits>

namespace estimator {

const char* status_name(RowStatus status) { return status == RowStatus::ok ? "ok" : "failed"; }

namespace {
// NaN differs from itself under ==, so two absent values would otherwise make equal rows differ.
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
}  // namespace

void StudyRow::size_for(int parameters, int observables) {
  const auto p = static_cast<size_t>(parameters);
  estimate.assign(p, 0.0);
  relative_errors.assign(p, 0.0);
  intervals.assign(p, ProfileInterval{});
  // NaN, unlike the zeros above, means absent: has_wald_intervals reads the first entry of this
  // field.
  standard_errors.assign(p, std::numeric_limits<double>::quiet_NaN());
  wald_intervals.assign(p, WaldBounds{});
  estimator_standard_errors.assign(p, std::numeric_limits<double>::quiet_NaN());
  wald_quantiles.assign(p, std::numeric_limits<double>::quiet_NaN());
  variance_estimates.assign(static_cast<size_t>(observables), 0.0);
}

WaldBounds StudyRow::estimator_wald_interval(size_t j) const {
  if (!has_estimator_errors()) return {};
  const double half_width = wald_quantiles[j] * estimator_standard_errors[j];
  // An infinite factor gives an infinite half width, and zero times infinity gives NaN; both end
  // up as the whole line.
  if (!std::isfinite(half_width)) return {-HUGE_VAL, HUGE_VAL};
  return {estimate[j] - half_width, estimate[j] + half_width};
}

bool same_results(const StudyRow& a, const StudyRow& b) {
  bool equal = a.key == b.key && a.seed == b.seed && a.status == b.status && a.generations == b.generations &&
               a.has_intervals == b.has_intervals && same(a.search_gap, b.search_gap) &&
               a.failure_reason == b.failure_reason && same(a.common_relative_error, b.common_relative_error) &&
               same(a.functional, b.functional);
  // The loops below index b by a's sizes, so unequal sizes must return before them.
  equal = equal && a.estimate.size() == b.estimate.size() && a.variance_estimates.size() == b.variance_estimates.size();
  if (!equal) return false;
  const size_t parameters = a.estimate.size();
  for (size_t j = 0; j < parameters; ++j) {
    equal = equal && same(a.estimate[j], b.estimate[j]) && same(a.relative_errors[j], b.relative_errors[j]);
    // The flags are known to be equal here; without intervals the stored bounds carry no meaning
    // and are skipped.
    if (a.has_intervals) {
      equal = equal && same(a.intervals[j].lower, b.intervals[j].lower) && same(a.intervals[j].upper, b.intervals[j].upper);
    }
  }
  for (size_t j = 0; j < parameters; ++j) {
    equal = equal && same(a.standard_errors[j], b.standard_errors[j]) &&
            same(a.wald_intervals[j].lower, b.wald_intervals[j].lower) &&
            same(a.wald_intervals[j].upper, b.wald_intervals[j].upper);
  }
  for (size_t j = 0; j < parameters; ++j) {
    equal = equal && same(a.estimator_standard_errors[j], b.estimator_standard_errors[j]) &&
            same(a.wald_quantiles[j], b.wald_quantiles[j]);
  }
  for (size_t k = 0; k < a.variance_estimates.size(); ++k) equal = equal && same(a.variance_estimates[k], b.variance_estimates[k]);
  return equal;
}

bool same_results_where_both_have_them(const StudyRow& a, const StudyRow& b) {
  // Each kind of standard error is compared only where both rows carry it.
  StudyRow left = a, right = b;
  // Both copies are blanked when either original lacks a kind, so NaN meets NaN. The tests read a
  // and b, which the blanking leaves untouched.
  for (StudyRow* row : {&left, &right}) {
    if (!a.has_wald_intervals() || !b.has_wald_intervals()) {
      row->standard_errors.fill(std::numeric_limits<double>::quiet_NaN());
      row->wald_intervals.fill(WaldBounds{});
    }
    if (!a.has_estimator_errors() || !b.has_estimator_errors()) {
      row->estimator_standard_errors.fill(std::numeric_limits<double>::quiet_NaN());
      row->wald_quantiles.fill(std::numeric_limits<double>::quiet_NaN());
    }
  }
  return same_results(left, right);
}

}  // namespace estimator
