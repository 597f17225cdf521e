#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace estimator {

// `text` fit for one line of a message: every control character (below
// 0x20, and 0x7f) written as \xHH, with \n, \r and \t as such. Applying
// it twice changes nothing more. Never fails.
std::string one_line(const std::string& text);

// A CSV text field: one_line(text) as it is, or quoted with its quotes
// doubled when it holds a comma or a quote. Never fails.
std::string csv_field(const std::string& text);

// The parts one after another (appending, where GCC 12 warns falsely on
// "literal" + string).
inline std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

}  // namespace estimator
