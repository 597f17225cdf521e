/*
 * Makes text fit for a single line by turning control characters into visible escapes; CSV quoting
 * works on the escaped result, so a field cannot span two rows.
 */
#include "common/message_text.h"

#include <cstdio>

namespace estimator {

std::string one_line(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xc3 is negative and would pass the test below
    // 0x20.
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7f) {
      // Four characters and the terminator: byte 0x1b becomes \x1b.
      char code[5];
      std::snprintf(code, sizeof code, "\\x%02x", u);
      out += code;
    } else {
      out += c;
    }
  }
  return out;
}

std::string csv_field(const std::string& text) {
  const std::string shown = one_line(text);
  if (shown.find_first_of(",\"") == std::string::npos) return shown;
  std::string quoted = "\"";
  // The field a "b" becomes "a ""b""".
  for (const char c : shown) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace estimator
