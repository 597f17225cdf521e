#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "common/number_text.h"
#include "common/run_constants.h"
#include "study/sized_array.h"
#include "study/study_plan.h"
#include "usermodel/model_definition.h"

namespace estimator {

// A replicate is "failed" when a search found no parameter set with a finite
// functional, or a least-squares fit failed: its estimate is then not
// meaningful. It is stored all the same, with the reason when there is one.
enum class RowStatus { ok, failed };
const char* status_name(RowStatus status);

// A profile interval of one parameter; an open side has no bound (NaN).
struct ProfileInterval {
  double lower = 0.0;
  double upper = 0.0;
};

// A Wald 95 % interval as a row stores it: estimate ± 1.96 standard errors,
// -infinity / +infinity when the standard error is infinite, NaN when the
// row has none.
struct WaldBounds {
  double lower = std::numeric_limits<double>::quiet_NaN();
  double upper = std::numeric_limits<double>::quiet_NaN();
};

// Per-parameter and per-observable values of a row or summary: the
// built-in model's counts unless sized for a model file's.
using ParameterValues = SizedArray<double, max_model_parameters, parameter_count>;
using ObservableValues = SizedArray<double, max_model_observables, observable_count>;
using ParameterIntervals = SizedArray<ProfileInterval, max_model_parameters, parameter_count>;
using ParameterWaldBounds = SizedArray<WaldBounds, max_model_parameters, parameter_count>;

inline constexpr parameter_set no_standard_errors{
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN(),
    std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN()};

// One finished replicate; its per-parameter fields hold one value per
// parameter of the study's model, its variance estimates one per observable.
struct StudyRow {
  StudyKey key;
  int32_t seed = 0;
  ParameterValues estimate;
  ParameterValues relative_errors;
  double common_relative_error = 0.0;
  double functional = 0.0;
  ObservableValues variance_estimates;
  std::array<int, ols_iteration_limit> generations{};
  double elapsed_seconds = 0.0;  // not part of the row's identity
  RowStatus status = RowStatus::ok;
  bool has_intervals = false;
  ParameterIntervals intervals;
  // Refined: the last search's functional before polishing minus the final
  // one; NaN for the other estimators.
  double search_gap = std::numeric_limits<double>::quiet_NaN();
  std::string failure_reason;  // empty, or why a failed row failed
  // The Fisher information's standard errors at the estimate (under the
  // last variance estimates, on the row's measurements) and their Wald
  // intervals: infinite when the information is singular; NaN, all four,
  // when the row has none (no finite estimate, or stored before rows
  // carried them).
  ParameterValues standard_errors = no_standard_errors;
  ParameterWaldBounds wald_intervals;

  // The estimator's own standard errors at the estimate (design/row_covariance.h:
  // the sandwich for the functional's estimators, the inverse information
  // with its scale re-estimated for the weighted one) and the t quantiles of
  // their Wald intervals; infinite where the covariance is singular; NaN,
  // all of them, when the row has none (no finite estimate, or stored
  // before rows carried them).
  ParameterValues estimator_standard_errors = no_standard_errors;
  ParameterValues wald_quantiles = no_standard_errors;

  bool has_wald_intervals() const { return !std::isnan(standard_errors[0]); }
  bool has_estimator_errors() const { return !std::isnan(wald_quantiles[0]); }
  // estimate ± wald_quantiles[j] estimator standard errors (the whole line when
  // either is infinite); NaN bounds without them.
  WaldBounds estimator_wald_interval(size_t j) const;
  // Sizes every per-parameter and per-observable field, values cleared
  // (standard errors NaN: none yet).
  void size_for(int parameters, int observables);
};

// A stored failure reason is cut to this many bytes.
inline constexpr size_t max_failure_reason_bytes = 1000;

// True when two rows hold the same results: every field but the elapsed
// time, doubles compared by their bits' values (NaN equals NaN).
bool same_results(const StudyRow& a, const StudyRow& b);

// As same_results, but each kind of standard error (the information's, the
// estimator's own) is compared only where both rows carry it: a row stored
// before rows carried a kind matches the same row with it.
bool same_results_where_both_have_them(const StudyRow& a, const StudyRow& b);

}  // namespace estimator
