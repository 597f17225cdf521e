/*
 * Hashes a byte string in one pass with Nettle and spells the digest out as lowercase hex text.
 */
#include "usermodel/sha256.h"

#include <nettle/sha2.h>

#include <cstdint>

namespace estimator {

std::string sha256_hex(const std::string& bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * SHA256_DIGEST_SIZE);
  for (std::uint8_t byte : digest) {
    // High nibble first: 0xa3 gives "a" then "3", and 0x05 keeps its leading zero.
    text.push_back(hex[byte >> 4]);
    text.push_back(hex[byte & 0x0f]);
  }
  return text;
}

}  // namespace estimator
