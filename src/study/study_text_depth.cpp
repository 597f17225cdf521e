#include "study/study_text_depth.h"

#include <cstdint>
#include <cstdio>

#include "common/toml_string.h"

namespace estimator {

namespace {

// The code points that the parser's test for Unicode blanks sends into a
// branch it declares unreachable (undefined behaviour), wherever they
// stand in a file: that test's own steps, stopping where it would reach
// the branch (U+00A1..U+0499, U+2C5E..U+3057 but U+3000, U+FB26..U+FEFE).
bool mishandled_code_point(uint32_t c) {
  if (c < 0xA0 || c > 0xFEFF) return false;
  const uint64_t child = (static_cast<uint64_t>(c) - 0xA0) / 0x3FA;
  if ((uint64_t{1} << child) & 0x7FFFFFFFFFFFF75Eull) return false;
  if (c == 0xA0 || c == 0x3000 || c == 0xFEFF) return false;
  return child != 5 && child != 7;
}

// The first such code point of UTF-8 `text`, with its line; 0 for none.
uint32_t first_mishandled_code_point(const std::string& text, int& line) {
  line = 1;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    if (b == '\n') ++line;
    if (b < 0xC0) continue;
    const size_t length = b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    uint32_t c = b & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (size_t k = 1; k < length && i + k < text.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    if (mishandled_code_point(c)) return c;
  }
  return 0;
}

}  // namespace

std::string study_text_depth_problem(const std::string& text, int max_depth) {
  // 1. Code points the parser mishandles, wherever they stand.
  int line = 1;
  if (const uint32_t c = first_mishandled_code_point(text, line)) {
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    return "line " + std::to_string(line) + ": the character " + code +
           " is not accepted in a study file (the TOML parser mishandles it)";
  }
  // 2. Walk the text once, outside strings and comments, counting open
  //    brackets and braces and the dots of the current key or value piece
  //    (pieces end at '=', ',', a bracket, a brace or a line break).
  line = 1;
  int depth = 0;
  int dots = 0;
  bool line_start = true;  // only blanks since the line began
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const unsigned char u = static_cast<unsigned char>(c);
    // 3. A table header must open with a key: the parser assumes so, and
    //    what follows from a false assumption is undefined.
    if (c == '[' && line_start && depth == 0) {
      size_t k = i + 1;
      if (k < text.size() && text[k] == '[') ++k;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
      const char first = k < text.size() ? text[k] : '\0';
      const bool key_start = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') ||
                             (first >= '0' && first <= '9') || first == '_' || first == '-' || first == '"' ||
                             first == '\'';
      if (!key_start) return "line " + std::to_string(line) + ": a table header that does not start with a key";
    }
    if (c != ' ' && c != '\t') line_start = c == '\n';
    // 4. Control characters have no place outside strings (tabs and line
    //    ends aside).
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) {
      return "line " + std::to_string(line) + ": a control character outside a string";
    }
    if (c == '"' || c == '\'') {
      i = skip_toml_string(text, i, line);
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      line_start = true;
      continue;
    }
    if (c == '[' || c == '{') {
      // 5. Too many open at once.
      if (++depth > max_depth) {
        return "line " + std::to_string(line) + ": nested deeper than " + std::to_string(max_depth) + " levels";
      }
      dots = 0;
    } else if (c == ']' || c == '}') {
      if (depth > 0) --depth;
      dots = 0;
    } else if (c == '=' || c == ',' || c == '\n') {
      dots = 0;
      if (c == '\n') ++line;
    } else if (u >= 0x80) {
      // 6. TOML allows other than ASCII only in strings and comments; the
      //    parser's own check of such a character elsewhere is unsafe
      //    (its whitespace test reaches an unreachable branch).
      return "line " + std::to_string(line) + ": a character that is not ASCII outside a string or comment";
    } else if (c == '.') {
      // 7. A dotted key of more parts than the bound.
      if (++dots >= max_depth) {
        return "line " + std::to_string(line) + ": a dotted key or table header of more than " +
               std::to_string(max_depth) + " parts";
      }
    }
    ++i;
  }
  return {};
}

}  // namespace estimator
