#include "study/stored_row_codec.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "common/message_text.h"
#include "profile/fisher_information.h"

namespace estimator {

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
    "wald_lower_k_1", "wald_upper_k_1", "wald_lower_k_2", "wald_upper_k_2"};

namespace {

const char* type_name(StoredValue::Type type) {
  switch (type) {
    case StoredValue::Type::null: return "NULL";
    case StoredValue::Type::integer: return "an integer";
    case StoredValue::Type::real: return "a real";
    case StoredValue::Type::text: return "text";
    case StoredValue::Type::blob: return "a blob";
  }
  return "unknown";
}

// The value shown in a message: short, and on one line.
std::string shown(const StoredValue& v) {
  if (v.type != StoredValue::Type::text) return type_name(v.type);
  const std::string cut = v.text.size() > 40 ? v.text.substr(0, 40) + "..." : v.text;
  std::string text = "'";
  text += one_line(cut);
  text += '\'';
  return text;
}

class Decoder {
 public:
  Decoder(const StoredValue* values, std::string& problem) : values_(values), problem_(problem) {}

  bool fail(int column, const std::string& what) {
    problem_ = std::string("column ") + stored_row_column_names[column] + ": " + what;
    return false;
  }

  // A REAL column: a number; NULL (NaN) only where `nullable`.
  bool real(int column, bool nullable, double& out) {
    const StoredValue& v = values_[column];
    if (v.type == StoredValue::Type::real) {
      out = v.real;
      return true;
    }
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
    if (p != end) return fail(column, shown(v) + " is not ten numbers joined by ';'");
    return true;
  }

 private:
  const StoredValue* values_;
  std::string& problem_;
};

}  // namespace

std::string generations_text(const std::array<int, ols_iteration_limit>& generations) {
  std::string text;
  for (int i = 0; i < ols_iteration_limit; ++i) {
    if (i > 0) text += ';';
    text += std::to_string(generations[i]);
  }
  return text;
}

bool decode_stored_row(const StoredValue* values, StudyRow& row, std::string& problem) {
  Decoder d(values, problem);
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
  for (int j = 0; j < parameter_count; ++j) {
    if (!d.real(4 + j, true, row.estimate[j])) return false;
  }
  for (int j = 0; j < parameter_count; ++j) {
    if (!d.real(8 + j, true, row.relative_errors[j])) return false;
  }
  if (!d.real(12, true, row.common_relative_error) || !d.real(13, true, row.functional)) return false;
  for (int k = 0; k < observable_count; ++k) {
    if (!d.real(14 + k, true, row.variance_estimates[k])) return false;
  }
  if (!d.generations(17, row.generations)) return false;
  if (!d.real(18, false, row.elapsed_seconds)) return false;
  // 3. The status and the intervals.
  const StoredValue& status = values[19];
  if (status.type != StoredValue::Type::text || (status.text != "ok" && status.text != "failed")) {
    return d.fail(19, shown(status) + " is neither 'ok' nor 'failed'");
  }
  row.status = status.text == "ok" ? RowStatus::ok : RowStatus::failed;
  int has_intervals = 0;
  if (!d.integer(20, 0, 1, has_intervals)) return false;
  row.has_intervals = has_intervals != 0;
  for (int j = 0; j < parameter_count; ++j) {
    if (!d.real(21 + 2 * j, true, row.intervals[j].lower) || !d.real(22 + 2 * j, true, row.intervals[j].upper)) {
      return false;
    }
    // An open side is NaN; two bounds are in order.
    if (row.intervals[j].lower > row.intervals[j].upper) return d.fail(21 + 2 * j, "above the upper bound");
  }
  // 4. The estimator and what only some estimators or failures have.
  const StoredValue& estimator = values[29];
  const auto parsed = estimator.type == StoredValue::Type::text ? parse_estimator(estimator.text) : std::nullopt;
  if (!parsed) return d.fail(29, shown(estimator) + " is not an estimator (genetic, refined, multistart or weighted)");
  row.key.estimator = *parsed;
  if (!d.real(30, true, row.search_gap)) return false;
  // The polish keeps a fit only when it lowers the search's functional.
  if (row.search_gap < 0.0) return d.fail(30, "a search gap below zero");
  const StoredValue& reason = values[31];
  row.failure_reason.clear();
  if (reason.type == StoredValue::Type::text) {
    if (reason.text.size() > max_failure_reason_bytes) {
      return d.fail(31, "longer than " + std::to_string(max_failure_reason_bytes) + " bytes");
    }
    if (!reason.text.empty() && row.status != RowStatus::failed) return d.fail(31, "a reason on a row that did not fail");
    row.failure_reason = reason.text;
  } else if (reason.type != StoredValue::Type::null) {
    return d.fail(31, shown(reason) + " is not text");
  }
  // 5. The standard errors and Wald intervals: none (all NULL), or all four;
  //    in a row with some, the first NULL is the bad column.
  bool wald = false;
  for (int column = 32; column < stored_row_column_count; ++column) {
    wald = wald || values[column].type != StoredValue::Type::null;
  }
  for (int j = 0; j < parameter_count; ++j) {
    const int se = 32 + j, lower = 36 + 2 * j, upper = 37 + 2 * j;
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
    if (!(row.standard_errors[j] >= 0.0)) return d.fail(se, "a standard error below zero");
    // The bounds are the estimate's ± 1.96 standard errors, bit for bit
    // (infinite for an infinite standard error).
    const WaldInterval expected = wald_interval_95(row.estimate[j], row.standard_errors[j]);
    if (!(row.wald_intervals[j].lower == expected.lower)) {
      return d.fail(lower, "not the estimate minus 1.96 standard errors");
    }
    if (!(row.wald_intervals[j].upper == expected.upper)) {
      return d.fail(upper, "not the estimate plus 1.96 standard errors");
    }
  }
  return true;
}

}  // namespace estimator
