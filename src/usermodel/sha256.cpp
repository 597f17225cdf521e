/*
 * Computes SHA-256 digests with Nettle, of a string or of an open file read in blocks, and writes
 * both through one shared hex routine.
 */
#include "usermodel/sha256.h"

#include <nettle/sha2.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace estimator {

namespace {

std::string hex_digest(sha256_ctx& context) {
  std::uint8_t digest[SHA256_DIGEST_SIZE];
  sha256_digest(&context, SHA256_DIGEST_SIZE, digest);
  static const char hex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * SHA256_DIGEST_SIZE);
  for (std::uint8_t byte : digest) {
    // The high half goes first, so byte 0x3a becomes "3a".
    text.push_back(hex[byte >> 4]);
    text.push_back(hex[byte & 0x0f]);
  }
  return text;
}

}  // namespace

std::string sha256_hex(const std::string& bytes) {
  sha256_ctx context;
  sha256_init(&context);
  sha256_update(&context, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()));
  return hex_digest(context);
}

std::string sha256_hex_of_file(int fd) {
  sha256_ctx context;
  sha256_init(&context);
  std::uint8_t buffer[65536];
  for (off_t offset = 0;;) {
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, offset);
    // An interrupted read has consumed nothing, so the same offset is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    sha256_update(&context, static_cast<size_t>(got), buffer);
    // Advances by what was read, so short reads neither skip nor repeat bytes.
    offset += got;
  }
  return hex_digest(context);
}

}  // namespace estimator
