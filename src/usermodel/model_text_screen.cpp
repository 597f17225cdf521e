/*
 * Screens a model file's raw text before its structure is relied on, giving an empty string when
 * it passes and otherwise one line naming the place. A first pass looks at every character; a
 * second tracks brackets and dots while stepping over strings and comments.
 */
#include "usermodel/model_text_screen.h"

#include "common/toml_string.h"

namespace estimator {

namespace {

bool starts_key(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         c == '"' || c == '\'';
}

}  // namespace

std::string model_text_problem(const std::string& text) {
  const auto at = [](int line, const std::string& what) { return "line " + std::to_string(line) + ": " + what; };
  // 1. Characters, wherever they stand.
  int line = 1;
  for (const char c : text) {
    // Plain char may be signed, which would make bytes from 0x80 up negative and slip past the
    // comparison.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u >= 0x80) return at(line, "a character that is not ASCII (a model file is ASCII text)");
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) return at(line, "a control character");
    if (c == '\n') ++line;
  }
  // 2. Structure outside strings and comments.
  line = 1;
  int depth = 0, dots = 0;
  bool line_start = true;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    // Inside an open bracket a line may begin with '[' as a nested array, so only depth 0 counts
    // as a header. "[[a]]" passes, while "[[[a" stops at the third bracket.
    if (c == '[' && line_start && depth == 0) {
      size_t k = i + 1;
      if (k < text.size() && text[k] == '[') ++k;
      while (k < text.size() && (text[k] == ' ' || text[k] == '\t')) ++k;
      if (k >= text.size() || !starts_key(text[k])) return at(line, "a table header that does not start with a key");
    }
    // Blanks leave the flag alone, so an indented header is still recognised.
    if (c != ' ' && c != '\t') line_start = c == '\n';
    if (c == '"' || c == '\'') {
      i = skip_toml_string(text, i, line);
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      if (++depth > max_model_text_depth) return at(line, "brackets nested deeper than " + std::to_string(max_model_text_depth));
      dots = 0;
    } else if (c == ']' || c == '}') {
      // A stray closing bracket cannot take the depth below zero.
      depth = depth > 0 ? depth - 1 : 0;
      dots = 0;
    } else if (c == '=' || c == ',' || c == '\n') {
      // In "a.b = 1.5" the '=' clears the key's one dot, so the number's point starts from zero.
      dots = 0;
      if (c == '\n') ++line;
    } else if (c == '.' && ++dots > max_model_text_depth) {
      return at(line, "a dotted key of more than " + std::to_string(max_model_text_depth) + " parts");
    }
    ++i;
  }
  return {};
}

}  // namespace estimator
