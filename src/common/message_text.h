#pragma once

#include <string>

namespace estimator {

// `text` fit for one line of a message: every control character (below
// 0x20, and 0x7f) written as \xHH, with \n, \r and \t as such. Applying
// it twice changes nothing more. Never fails.
std::string one_line(const std::string& text);

}  // namespace estimator
