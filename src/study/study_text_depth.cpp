#include "study/study_text_depth.h"

namespace estimator {

namespace {

// Skips the string that starts at text[i] (a quote); returns the index just
// past its end, or text.size() when it does not end.
size_t skip_string(const std::string& text, size_t i, int& line) {
  const char quote = text[i];
  const bool basic = quote == '"';
  const bool multi = text.compare(i, 3, std::string(3, quote)) == 0;
  i += multi ? 3 : 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\n') {
      if (!multi) return i;  // an unterminated string: the parser says so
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

}  // namespace

std::string study_text_depth_problem(const std::string& text, int max_depth) {
  // 1. Walk the text once, outside strings and comments, counting open
  //    brackets and braces and the dots of the current key or value piece
  //    (pieces end at '=', ',', a bracket, a brace or a line break).
  int depth = 0;
  int dots = 0;
  int line = 1;
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      i = skip_string(text, i, line);
      continue;
    }
    if (c == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      // 2. Too many open at once.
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
    } else if (c == '.') {
      // 3. A dotted key of more parts than the bound.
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
