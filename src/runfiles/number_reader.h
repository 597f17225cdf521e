#pragma once

#include <cstdio>
#include <string>

namespace estimator {

// Reads whitespace-separated numbers from a text stream, one token at a
// time: blanks, tabs, line breaks and carriage returns separate numbers, so
// the line layout is free. Unlike a bare "%lf", a token must be one whole
// number: "1.5abc" is rejected instead of read as 1.5, and the value must be
// finite. Every failure is described in `error`.
class NumberReader {
 public:
  enum class Result { number, end_of_input, bad_token, read_error };

  explicit NumberReader(std::FILE* stream) : stream_(stream) {}

  // A double in "%lf" notation (sign, digits, point, exponent).
  Result read_double(double& value);
  // A decimal int: an optional sign and digits only.
  Result read_int(int& value);

  // For bad_token and read_error: what is wrong, e.g. "\"abc\" is not a number".
  const std::string& error() const { return error_; }

 private:
  Result next_token();

  std::FILE* stream_;
  std::string token_;
  std::string error_;
};

// Reads exactly `count` doubles (or ints). Returns an empty string on
// success, otherwise what is wrong, naming the number ("number 3: ...") or
// how many numbers were found.
std::string read_required_doubles(std::FILE* stream, double* values, int count);
std::string read_required_ints(std::FILE* stream, int* values, int count);

}  // namespace estimator
