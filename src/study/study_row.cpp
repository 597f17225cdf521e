#include "study/study_row.h"

#include <cmath>

namespace estimator {

const char* status_name(RowStatus status) { return status == RowStatus::ok ? "ok" : "failed"; }

namespace {
bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }
}  // namespace

bool same_results(const StudyRow& a, const StudyRow& b) {
  bool equal = a.key == b.key && a.seed == b.seed && a.status == b.status && a.generations == b.generations &&
               a.has_intervals == b.has_intervals && same(a.search_gap, b.search_gap) &&
               a.failure_reason == b.failure_reason && same(a.common_relative_error, b.common_relative_error) &&
               same(a.functional, b.functional);
  for (int j = 0; j < parameter_count; ++j) {
    equal = equal && same(a.estimate[j], b.estimate[j]) && same(a.relative_errors[j], b.relative_errors[j]);
    if (a.has_intervals) {
      equal = equal && same(a.intervals[j].lower, b.intervals[j].lower) && same(a.intervals[j].upper, b.intervals[j].upper);
    }
  }
  for (int j = 0; j < parameter_count; ++j) {
    equal = equal && same(a.standard_errors[j], b.standard_errors[j]) &&
            same(a.wald_intervals[j].lower, b.wald_intervals[j].lower) &&
            same(a.wald_intervals[j].upper, b.wald_intervals[j].upper);
  }
  for (int k = 0; k < observable_count; ++k) equal = equal && same(a.variance_estimates[k], b.variance_estimates[k]);
  return equal;
}

bool same_results_where_both_have_them(const StudyRow& a, const StudyRow& b) {
  if (a.has_wald_intervals() == b.has_wald_intervals()) return same_results(a, b);
  StudyRow without = a.has_wald_intervals() ? a : b;
  without.standard_errors = no_standard_errors;
  without.wald_intervals = {};
  return same_results(without, a.has_wald_intervals() ? b : a);
}

}  // namespace estimator
