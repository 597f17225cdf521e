/*
 * Prints doubles through printf patterns, either as text that reads back to the same value or in a
 * pattern the caller chooses.
 */
#include "common/number_text.h"

#include <cmath>
#include <cstdio>

namespace estimator {

std::string format_number(const char* pattern, double value) {
  // Sized by a first call: "%.8f" of 1e300 runs to over 300 characters.
  const int length = std::snprintf(nullptr, 0, pattern, value);
  if (length <= 0) return "";
  std::string text(static_cast<size_t>(length), '\0');
  // The terminator lands on the string's own closing null, hence size() + 1.
  std::snprintf(text.data(), text.size() + 1, pattern, value);
  return text;
}

std::string exact_number(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  // The longest results, such as -1.7976931348623157e+308, take 24 characters and the terminator.
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

std::string interval_bound_text(double bound) { return std::isnan(bound) ? std::string("open") : exact_number(bound); }

}  // namespace estimator
