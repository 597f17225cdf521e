/*
 * Formats one double in a fixed buffer, cutting results beyond 63 characters.
 */
#include "pictures/picture_style.h"

#include <cstdio>

namespace estimator {

std::string format_number(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

}  // namespace estimator
