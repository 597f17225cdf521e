#pragma once

#include <cstddef>
#include <string>

namespace estimator {

// The index just past the TOML string that opens at text[i] (a quote: basic
// or literal, one-line or multi-line), counting the line ends it spans in
// `line`; a one-line string that runs into a line end stops there, and one
// that never ends stops at text.size() (the TOML parser reports both).
inline size_t skip_toml_string(const std::string& text, size_t i, int& line) {
  const char quote = text[i];
  const bool basic = quote == '"';
  const bool multi = text.compare(i, 3, std::string(3, quote)) == 0;
  i += multi ? 3 : 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      if (!multi) return i;
      ++line;
    }
    if (basic && c == '\\') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++line;
      i += 2;
      continue;
    }
    if (c == quote && (!multi || text.compare(i, 3, std::string(3, quote)) == 0)) return i + (multi ? 3 : 1);
    ++i;
  }
  return i;
}

}  // namespace estimator
