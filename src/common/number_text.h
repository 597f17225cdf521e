#pragma once

#include <string>

#include "common/run_constants.h"

namespace estimator {

inline constexpr const char* parameter_names[parameter_count] = {"lambda_1", "lambda_2", "k_1", "k_2"};

// "%.17g", which reads back to the same double, with "nan", "inf" and
// "-inf" for the special values.
std::string exact_number(double x);

// `value` printed with a printf pattern for one double ("%.5g"), however long.
std::string format_number(const char* pattern, double value);

// An interval bound as written in CSV and reports: "open" for an open side
// (NaN), otherwise exact_number.
std::string interval_bound_text(double bound);

}  // namespace estimator
