#pragma once

#include <string>

namespace estimator {

// The deepest structure a study file may have: brackets and braces open at
// once, and parts of one dotted key or table header. A study file needs a
// depth of two; the bound keeps the parser's recursion small.
inline constexpr int max_study_text_depth = 64;

// Scans TOML text, without parsing it, for nesting or a dotted key deeper
// than `max_depth`. Returns an empty string when there is none, otherwise
// what is too deep and on which line. Strings and comments are skipped, so
// their content never counts; a number has at most one dot, so it never
// counts as a dotted key.
std::string study_text_depth_problem(const std::string& text, int max_depth = max_study_text_depth);

}  // namespace estimator
