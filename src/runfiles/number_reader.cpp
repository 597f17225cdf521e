/*
 * Splits a character stream into tokens and converts them to checked numbers. next_token collects
 * one token in token_, and read_double and read_int convert it, writing their target only on
 * success. read_required repeats this for an array and turns the first failure into a message.
 * token_ and error_ are reused by each call, so the error text must be taken before the next read.
 * The stream is borrowed: it is neither rewound nor closed here.
 */
#include "runfiles/number_reader.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace estimator {

namespace {

// Longer tokens cannot be numbers a researcher wrote; they end the read
// instead of growing without bound (a binary file, /dev/zero).
constexpr size_t max_token_length = 400;
constexpr size_t shown_token_length = 32;

// A fixed list, so that the result does not depend on the locale as isspace does.
bool is_separator(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The token as it may appear in a one-line message: printable ASCII only,
// cut after a few dozen characters.
std::string shown(const std::string& token) {
  std::string out = "\"";
  for (size_t i = 0; i < token.size() && i < shown_token_length; ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    // A quote inside the token is replaced too, so the outer quotes mark its ends.
    out += (c >= 0x20 && c < 0x7f && c != '"') ? static_cast<char>(c) : '?';
  }
  if (token.size() > shown_token_length) out += "...";
  return out + "\"";
}

std::string count_message(int found, int needed) {
  // None of 4 gives "holds no numbers, 4 needed"; one of 4 gives "holds only 1 number, 4 needed".
  return "holds " + (found == 0 ? std::string("no numbers") : "only " + std::to_string(found) + (found == 1 ? " number" : " numbers")) +
         ", " + std::to_string(needed) + " needed";
}

}  // namespace

NumberReader::Result NumberReader::next_token() {
  token_.clear();
  // An int, because EOF must stay distinct from every byte value.
  int c;
  do {
    c = std::getc(stream_);
  } while (c != EOF && is_separator(c));
  while (c != EOF && !is_separator(c)) {
    // Tested before the character is added: a token of exactly 400 characters passes, and the
    // 401st ends the read.
    if (token_.size() == max_token_length) {
      error_ = shown(token_) + " is not a number (a token of over " + std::to_string(max_token_length) + " characters)";
      return Result::bad_token;
    }
    token_.push_back(static_cast<char>(c));
    c = std::getc(stream_);
  }
  // getc returns EOF for a failed read as well as for the end. Asking here keeps a token cut short
  // by a failure from passing as a whole number.
  if (std::ferror(stream_)) {
    error_ = std::string("cannot read: ") + std::strerror(errno);
    return Result::read_error;
  }
  // Result::number only means that a token is there; the callers still have to convert it.
  return token_.empty() ? Result::end_of_input : Result::number;
}

NumberReader::Result NumberReader::read_double(double& value) {
  const Result result = next_token();
  if (result != Result::number) return result;
  // strtod stops at a NUL byte, so "1", NUL, "x" would otherwise look like a complete 1.
  if (std::memchr(token_.data(), '\0', token_.size()) != nullptr) {
    error_ = shown(token_) + " is not a number";
    return Result::bad_token;
  }
  errno = 0;
  char* end = nullptr;
  const double parsed = std::strtod(token_.c_str(), &end);
  if (end == token_.c_str() || *end != '\0') {
    error_ = shown(token_) + " is not a number";
    return Result::bad_token;
  }
  // "1e999" overflows to infinity with ERANGE and is out of range, while a written "inf" is not
  // finite. An underflow such as "1e-999" may set ERANGE too, but its result is finite and is
  // accepted.
  if (!std::isfinite(parsed)) {
    error_ = shown(token_) + (std::isnan(parsed) || !(errno == ERANGE) ? " is not a finite number" : " is out of range");
    return Result::bad_token;
  }
  value = parsed;
  return Result::number;
}

NumberReader::Result NumberReader::read_int(int& value) {
  const Result result = next_token();
  if (result != Result::number) return result;
  size_t digits_from = (token_[0] == '+' || token_[0] == '-') ? 1 : 0;
  // A lone sign has length 1 and digits_from 1, so it is refused.
  bool digits_only = token_.size() > digits_from;
  for (size_t i = digits_from; i < token_.size(); ++i) digits_only = digits_only && token_[i] >= '0' && token_[i] <= '9';
  if (!digits_only) {
    error_ = shown(token_) + " is not a whole number";
    return Result::bad_token;
  }
  errno = 0;
  const long long parsed = std::strtoll(token_.c_str(), nullptr, 10);
  // Where long long is wider than int, 3000000000 parses without ERANGE and is caught by the
  // INT_MAX test.
  if (errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
    error_ = shown(token_) + " is out of range";
    return Result::bad_token;
  }
  value = static_cast<int>(parsed);
  return Result::number;
}

namespace {
template <class T, class ReadOne>
std::string read_required(std::FILE* stream, T* values, int count, ReadOne read_one) {
  NumberReader reader(stream);
  for (int i = 0; i < count; ++i) {
    switch (read_one(reader, values[i])) {
      case NumberReader::Result::number: break;
      // i equals the count of numbers already stored, which is what the message reports.
      case NumberReader::Result::end_of_input: return count_message(i, count);
      case NumberReader::Result::bad_token: return "number " + std::to_string(i + 1) + ": " + reader.error();
      case NumberReader::Result::read_error: return reader.error();
    }
  }
  return {};
}
}  // namespace

std::string read_required_doubles(std::FILE* stream, double* values, int count) {
  return read_required(stream, values, count, [](NumberReader& r, double& v) { return r.read_double(v); });
}

std::string read_required_ints(std::FILE* stream, int* values, int count) {
  return read_required(stream, values, count, [](NumberReader& r, int& v) { return r.read_int(v); });
}

}  // namespace estimator
