#pragma once

#include <string>

namespace estimator {

// The deepest brackets, braces or dotted keys a model file may use; it needs two.
inline constexpr int max_model_text_depth = 16;

// Scans a model file's text, before the TOML parser sees it, for what that
// parser must never meet: a character that is not ASCII (a model file is
// ASCII, comments included), a control character other than tab and line
// ends, brackets, braces or dotted keys deeper than max_model_text_depth
// outside strings and comments, and a table header that does not open with
// a key. Returns an empty string, or what is wrong and on which line.
std::string model_text_problem(const std::string& text);

}  // namespace estimator
