#pragma once

#include <string>

namespace estimator {

// The SHA-256 digest of `bytes` as 64 lowercase hex digits. Never fails.
std::string sha256_hex(const std::string& bytes);

}  // namespace estimator
