#pragma once

#include <string>

namespace estimator {

// The SHA-256 digest of `bytes` as 64 lowercase hex digits. Never fails.
std::string sha256_hex(const std::string& bytes);

// The same of everything in the open file `fd`, read from its start
// (its offset is left alone); empty when it cannot be read.
std::string sha256_hex_of_file(int fd);

}  // namespace estimator
