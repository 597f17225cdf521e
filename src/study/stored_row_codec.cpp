/*
 * Turns one stored replicate row, given as loosely typed column values, into a StudyRow, and
 * refuses the row at the first column that breaks a rule. decode_stored_row walks the columns from
 * left to right by position, computing each block's start from the shape's parameter and
 * observable counts, so the layout here and the order of the column names have to change together.
 * A short-lived Decoder holds the values, the names and the caller's problem string; its readers
 * convert one column each and return false once they have written the message. generations_text is
 * the writing side of the one packed text column, and the decoder accepts only text in the form it
 * produces.
 */
#include "study/stored_row_codec.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "common/message_text.h"
#include "profile/fisher_information.h"

namespace estimator {

// Thirteen columns occur once: the four of key and seed, the common error, the functional,
// generations, time, status, has_intervals, estimator, gap and reason. Each parameter has nine:
// estimate, relative error, two interval bounds, standard error, two Wald bounds, the estimator's
// standard error and its quantile. With 4 parameters and 3 observables that is 13 + 36 + 3 = 52.
int stored_row_column_count_of(const StudyShape& shape) {
  return 13 + 9 * shape.parameter_count() + shape.observable_count();
}

// The position of a name is what counts: decode_stored_row finds the values by index alone, so a
// name inserted or moved here needs the same change in its offsets and in
// stored_row_column_count_of.
const char* const stored_row_column_names[stored_row_column_count] = {
    "noise_level", "measurement_count", "replicate", "seed", "lambda_1", "lambda_2", "k_1", "k_2",
    "relative_error_lambda_1", "relative_error_lambda_2", "relative_error_k_1", "relative_error_k_2",
    "common_relative_error", "functional", "variance_estimate_1", "variance_estimate_2", "variance_estimate_3",
    "generations", "elapsed_seconds", "status", "has_intervals",
    "interval_lower_lambda_1", "interval_upper_lambda_1", "interval_lower_lambda_2", "interval_upper_lambda_2",
    "interval_lower_k_1", "interval_upper_k_1", "interval_lower_k_2", "interval_upper_k_2",
    "estimator", "search_gap", "failure_reason",
    "standard_error_lambda_1", "standard_error_lambda_2", "standard_error_k_1", "standard_error_k_2",
    "wald_lower_lambda_1", "wald_upper_lambda_1", "wald_lower_lambda_2", "wald_upper_lambda_2",
    "wald_lower_k_1", "wald_upper_k_1", "wald_lower_k_2", "wald_upper_k_2",
    "estimator_standard_error_lambda_1", "estimator_standard_error_lambda_2", "estimator_standard_error_k_1",
    "estimator_standard_error_k_2", "wald_quantile_lambda_1", "wald_quantile_lambda_2", "wald_quantile_k_1",
    "wald_quantile_k_2"};

namespace {

const char* type_name(StoredValue::Type type) {
  switch (type) {
    case StoredValue::Type::null: return "NULL";
    case StoredValue::Type::integer: return "an integer";
    case StoredValue::Type::real: return "a real";
    case StoredValue::Type::text: return "text";
    case StoredValue::Type::blob: return "a blob";
  }
  // Reached only for a value outside the enumeration; the switch has no default, so a compiler can
  // warn when a new type is left out.
  return "unknown";
}

// The value shown in a message: short, and on one line.
std::string shown(const StoredValue& v) {
  // Anything but text is described by its type alone, so a blob's bytes never reach a message.
  if (v.type != StoredValue::Type::text) return type_name(v.type);
  const std::string cut = v.text.size() > 40 ? v.text.substr(0, 40) + "..." : v.text;
  std::string text = "'";
  text += one_line(cut);
  text += '\'';
  return text;
}

class Decoder {
 public:
  // The names and the problem string are held by reference and the values by pointer, so all three
  // must outlive the decoder.
  Decoder(const StoredValue* values, const std::vector<std::string>& names, std::string& problem)
      : values_(values), names_(names), problem_(problem) {}

  // Returns false in every case, so that a check can record its message and leave with a single
  // return statement.
  bool fail(int column, const std::string& what) {
    problem_ = "column " + names_[static_cast<size_t>(column)] + ": " + what;
    return false;
  }

  // A REAL column: a number; NULL (NaN) only where `nullable`.
  bool real(int column, bool nullable, double& out) {
    const StoredValue& v = values_[column];
    if (v.type == StoredValue::Type::real) {
      out = v.real;
      return true;
    }
    // A whole number may arrive as an integer even where a real is meant, for example 5 for a
    // noise level of 5.0, so both types are taken.
    if (v.type == StoredValue::Type::integer) {
      out = static_cast<double>(v.integer);
      return true;
    }
    if (v.type == StoredValue::Type::null && nullable) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return fail(column, shown(v) + " is not a number");
  }

  // The limits are compared in 64 bits before the value is narrowed to int; a stored 4294967297 is
  // reported as out of range instead of turning into 1.
  bool integer(int column, int64_t low, int64_t high, int& out) {
    const StoredValue& v = values_[column];
    if (v.type != StoredValue::Type::integer) return fail(column, shown(v) + " is not a whole number");
    if (v.integer < low || v.integer > high) {
      return fail(column, std::to_string(v.integer) + " is outside " + std::to_string(low) + " .. " + std::to_string(high));
    }
    out = static_cast<int>(v.integer);
    return true;
  }

  bool generations(int column, std::array<int, ols_iteration_limit>& out) {
    const StoredValue& v = values_[column];
    if (v.type != StoredValue::Type::text) return fail(column, shown(v) + " is not ten numbers joined by ';'");
    const char* p = v.text.data();
    const char* end = p + v.text.size();
    for (int i = 0; i < ols_iteration_limit; ++i) {
      if (i > 0) {
        // A separator is demanded before every number but the first, so a text that ends early
        // fails here and a doubled ';' fails in the number parse that follows.
        if (p == end || *p != ';') return fail(column, shown(v) + " is not ten numbers joined by ';'");
        ++p;
      }
      const auto [next, error] = std::from_chars(p, end, out[i]);
      // Written as std::to_string writes it, and nothing else ("020", "-0").
      if (error != std::errc() || next == p || out[i] < 0 ||
          std::string(p, next) != std::to_string(out[i])) {
        return fail(column, shown(v) + " is not ten numbers joined by ';'");
      }
      p = next;
    }
    // Text left after the last number, such as an eleventh entry or a trailing ';', makes the
    // whole field invalid.
    if (p != end) return fail(column, shown(v) + " is not ten numbers joined by ';'");
    return true;
  }

 private:
  const StoredValue* values_;
  const std::vector<std::string>& names_;
  std::string& problem_;
};

}  // namespace

// Inverse of Decoder::generations. The plain std::to_string form matters, because the decoder
// formats each number again and compares the characters.
std::string generations_text(const std::array<int, ols_iteration_limit>& generations) {
  std::string text;
  for (int i = 0; i < ols_iteration_limit; ++i) {
    if (i > 0) text += ';';
    text += std::to_string(generations[i]);
  }
  return text;
}

bool decode_stored_row(const StoredValue* values, StudyRow& row, std::string& problem) {
  return decode_stored_row(builtin_study_shape(), values, row, problem);
}

bool decode_stored_row(const StudyShape& shape, const StoredValue* values, StudyRow& row, std::string& problem) {
  // Built on the first call and shared by later ones, so decoding many rows of the built-in shape
  // does not rebuild the names each time. Another shape gets its own list per call.
  static const std::vector<std::string> builtin_names = stored_row_columns(builtin_study_shape());
  const std::vector<std::string> model_names = shape.builtin ? std::vector<std::string>() : stored_row_columns(shape);
  Decoder d(values, shape.builtin ? builtin_names : model_names, problem);
  const int P = shape.parameter_count();
  const int O = shape.observable_count();
  const int total = stored_row_column_count_of(shape);
  // Has to come before the per-parameter and per-observable loops, which write into the row's
  // vectors by index.
  row.size_for(P, O);
  constexpr int64_t int_min = std::numeric_limits<int32_t>::min();
  constexpr int64_t int_max = std::numeric_limits<int32_t>::max();
  // 1. The key and the seed.
  if (!d.real(0, false, row.key.noise_level)) return false;
  if (!d.integer(1, int_min, int_max, row.key.measurement_count)) return false;
  if (!d.integer(2, int_min, int_max, row.key.replicate)) return false;
  int seed = 0;
  if (!d.integer(3, int_min, int_max, seed)) return false;
  row.seed = seed;
  // 2. The results, NaN allowed where a search may give none.
  for (int j = 0; j < P; ++j) {
    if (!d.real(4 + j, true, row.estimate[j])) return false;
  }
  for (int j = 0; j < P; ++j) {
    if (!d.real(4 + P + j, true, row.relative_errors[j])) return false;
  }
  if (!d.real(4 + 2 * P, true, row.common_relative_error) || !d.real(5 + 2 * P, true, row.functional)) return false;
  for (int k = 0; k < O; ++k) {
    if (!d.real(6 + 2 * P + k, true, row.variance_estimates[k])) return false;
  }
  // From here the offsets are chained, each block starting where the one before ends. For 4
  // parameters and 3 observables: generations 17, status 19, intervals from 21, estimator 29,
  // reason 31, standard errors from 32, the estimator's own from 44, and the end at 52.
  const int after_variances = 6 + 2 * P + O;
  if (!d.generations(after_variances, row.generations)) return false;
  if (!d.real(after_variances + 1, false, row.elapsed_seconds)) return false;
  // 3. The status and the intervals.
  const int status_column = after_variances + 2;
  const StoredValue& status = values[status_column];
  if (status.type != StoredValue::Type::text || (status.text != "ok" && status.text != "failed")) {
    return d.fail(status_column, shown(status) + " is neither 'ok' nor 'failed'");
  }
  row.status = status.text == "ok" ? RowStatus::ok : RowStatus::failed;
  int has_intervals = 0;
  if (!d.integer(status_column + 1, 0, 1, has_intervals)) return false;
  const int first_interval = status_column + 2;
  row.has_intervals = has_intervals != 0;
  for (int j = 0; j < P; ++j) {
    if (!d.real(first_interval + 2 * j, true, row.intervals[j].lower) ||
        !d.real(first_interval + 1 + 2 * j, true, row.intervals[j].upper)) {
      return false;
    }
    // An open side is NaN; two bounds are in order.
    if (row.intervals[j].lower > row.intervals[j].upper) return d.fail(first_interval + 2 * j, "above the upper bound");
  }
  // 4. The estimator and what only some estimators or failures have.
  const int estimator_column = first_interval + 2 * P;
  const StoredValue& estimator = values[estimator_column];
  const auto parsed = estimator.type == StoredValue::Type::text ? parse_estimator(estimator.text) : std::nullopt;
  if (!parsed) return d.fail(estimator_column, shown(estimator) + " is not an estimator (genetic, refined, multistart or weighted)");
  row.key.estimator = *parsed;
  // NULL becomes NaN, which passes the comparison with zero below; only a real negative gap is
  // refused.
  if (!d.real(estimator_column + 1, true, row.search_gap)) return false;
  // The polish keeps a fit only when it lowers the search's functional.
  if (row.search_gap < 0.0) return d.fail(estimator_column + 1, "a search gap below zero");
  const int reason_column = estimator_column + 2;
  const StoredValue& reason = values[reason_column];
  // Cleared first because the caller may reuse a row: a NULL reason then reads as empty and not as
  // the previous row's text.
  row.failure_reason.clear();
  if (reason.type == StoredValue::Type::text) {
    if (reason.text.size() > max_failure_reason_bytes) {
      return d.fail(reason_column, "longer than " + std::to_string(max_failure_reason_bytes) + " bytes");
    }
    if (!reason.text.empty() && row.status != RowStatus::failed) return d.fail(reason_column, "a reason on a row that did not fail");
    row.failure_reason = reason.text;
  } else if (reason.type != StoredValue::Type::null) {
    return d.fail(reason_column, shown(reason) + " is not text");
  }
  // 5. The standard errors and Wald intervals: none (all NULL), or all four;
  //    in a row with some, the first NULL is the bad column.
  bool wald = false;
  const int first_error = reason_column + 1;
  const int first_estimator_error = first_error + 3 * P;
  // Looks over the whole block of 3 x P columns before decoding any of it, since one filled column
  // is enough to make a NULL in the others an error.
  for (int column = first_error; column < first_estimator_error; ++column) {
    wald = wald || values[column].type != StoredValue::Type::null;
  }
  for (int j = 0; j < P; ++j) {
    const int se = first_error + j, lower = first_error + P + 2 * j, upper = lower + 1;
    // Checked in the order standard error, lower, upper for each parameter, so the reported NULL
    // is the first in that order and not always the leftmost column.
    for (const int column : {se, lower, upper}) {
      if (wald && values[column].type == StoredValue::Type::null) {
        return d.fail(column, "NULL beside the other standard errors and Wald bounds");
      }
    }
    if (!wald) {
      row.standard_errors[j] = std::numeric_limits<double>::quiet_NaN();
      row.wald_intervals[j] = {};
      continue;
    }
    if (!d.real(se, false, row.standard_errors[j]) || !d.real(lower, false, row.wald_intervals[j].lower) ||
        !d.real(upper, false, row.wald_intervals[j].upper)) {
      return false;
    }
    // Negated so that a NaN, for which every comparison is false, is refused along with the
    // negative numbers. Infinity passes.
    if (!(row.standard_errors[j] >= 0.0)) return d.fail(se, "a standard error below zero");
    // The bounds are the estimate's ± 1.96 standard errors, bit for bit
    // (infinite for an infinite standard error).
    const WaldInterval expected = wald_interval_95(row.estimate[j], row.standard_errors[j]);
    // Exact equality is intended: the bounds are recomputed from the decoded estimate and error,
    // so any edit to one of the three columns shows. A NaN on either side also fails.
    if (!(row.wald_intervals[j].lower == expected.lower)) {
      return d.fail(lower, "not the estimate minus 1.96 standard errors");
    }
    if (!(row.wald_intervals[j].upper == expected.upper)) {
      return d.fail(upper, "not the estimate plus 1.96 standard errors");
    }
  }
  // 6. The estimator's own standard errors and their t quantiles: none (all
  //    NULL), or all of them.
  bool own = false;
  // The last 2 x P columns form a second all-or-none group, judged apart from the first: a row may
  // have Wald intervals and none of these.
  for (int column = first_estimator_error; column < total; ++column) {
    own = own || values[column].type != StoredValue::Type::null;
  }
  if (!own) return true;
  for (int column = first_estimator_error; column < total; ++column) {
    if (values[column].type == StoredValue::Type::null) {
      return d.fail(column, "NULL beside the other estimator standard errors and Wald quantiles");
    }
  }
  for (int j = 0; j < P; ++j) {
    const int se = first_estimator_error + j, quantile = first_estimator_error + P + j;
    if (!d.real(se, false, row.estimator_standard_errors[j])) return false;
    if (!(row.estimator_standard_errors[j] >= 0.0)) return d.fail(se, "a standard error below zero");
    if (!d.real(quantile, false, row.wald_quantiles[j])) return false;
    // Zero is refused here, unlike for a standard error, and the negation again catches NaN.
    if (!(row.wald_quantiles[j] > 0.0)) return d.fail(quantile, "a quantile that is not above zero");
  }
  return true;
}

}  // namespace estimator
