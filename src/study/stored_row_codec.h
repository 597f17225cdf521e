#pragma once

#include <cstdint>
#include <string>

#include "study/study_row.h"
#include "study/study_shape.h"

namespace estimator {

// One column value of a stored row as SQLite hands it over, whatever was
// written there (by this program or by a hand with a database shell).
struct StoredValue {
  enum class Type { null, integer, real, text, blob } type = Type::null;
  int64_t integer = 0;
  double real = 0.0;
  std::string text;  // text and blob
};

inline constexpr int stored_row_column_count = 52;

// The columns of a replicate row, in the order decode_stored_row reads them.
extern const char* const stored_row_column_names[stored_row_column_count];

// Decodes the 52 columns of a `replicate` row, checking every field: a real
// is a number or (where a result may be missing) NULL for NaN, an integer a
// 32-bit whole number, `generations` ten whole numbers joined by ';',
// `status` "ok" or "failed", `has_intervals` 0 or 1, `estimator` the name
// of an estimator, `failure_reason` NULL or text of at most
// max_failure_reason_bytes (and empty unless the row failed), the standard
// errors NULL all four (no Wald intervals, and then their bounds NULL too)
// or each a number from 0 to infinity with its bounds ordered, and the
// estimator's standard errors with their t quantiles NULL all (none) or each
// a number from 0 to infinity, each quantile above zero. Returns false with
// "column NAME: what is wrong" in `problem` on the first bad field; `row`
// is then unspecified. Never throws for any input.
bool decode_stored_row(const StoredValue* values, StudyRow& row, std::string& problem);

// The same for the columns of `shape` (stored_row_columns), which has
// stored_row_column_count_of(shape) of them; `row` is sized for the shape.
bool decode_stored_row(const StudyShape& shape, const StoredValue* values, StudyRow& row, std::string& problem);
int stored_row_column_count_of(const StudyShape& shape);

// The generations field as stored: ten whole numbers joined by ';'.
std::string generations_text(const std::array<int, ols_iteration_limit>& generations);

}  // namespace estimator
