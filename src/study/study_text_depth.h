#pragma once

#include <string>

namespace estimator {

// The deepest structure a study file may have: brackets and braces open at
// once, and parts of one dotted key or table header. A study file needs a
// depth of two; the bound keeps the parser's recursion small.
inline constexpr int max_study_text_depth = 64;

// Scans TOML text, without parsing it, for what the parser must never see:
// nesting or a dotted key deeper than `max_depth`, a character that is not
// ASCII outside strings and comments, a control character outside strings,
// and a table header that does not open with a key (all invalid TOML, and
// some of them reach undefined behaviour inside the parser), and anywhere
// the code points U+00A1..U+0499, U+2C5E..U+3057 (but U+3000) and
// U+FB26..U+FEFE, whose test for blanks in the parser is undefined
// behaviour. Returns an empty string when there
// is none, otherwise what is wrong and on which line. Strings and comments are skipped, so
// their content never counts; a number has at most one dot, so it never
// counts as a dotted key.
std::string study_text_depth_problem(const std::string& text, int max_depth = max_study_text_depth);

}  // namespace estimator
