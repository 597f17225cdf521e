#pragma once

#include <cstddef>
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

// How far read_table_rows got: every row, an end of input after `rows`
// whole rows and `numbers` of the next, or a failure.
struct TableRead {
  enum class End { complete, early, failed };
  End end = End::complete;
  int rows = 0;
  int numbers = 0;
};

// Reads `rows` rows of `columns` numbers into table[row][column] (the
// table is already sized) for a noise table of either shape. A bad token
// or a read error fails with what is wrong in `problem`; a bad token names
// its row, grid index and number.
template <class Table>
TableRead read_table_rows(NumberReader& reader, Table& table, int rows, int columns, std::string& problem) {
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < columns; ++column) {
      switch (reader.read_double(table[static_cast<size_t>(row)][static_cast<size_t>(column)])) {
        case NumberReader::Result::number: break;
        case NumberReader::Result::end_of_input: return {TableRead::End::early, row, column};
        case NumberReader::Result::bad_token:
          problem = "row " + std::to_string(row + 1) + " (grid index " + std::to_string(row) + "), number " +
                    std::to_string(column + 1) + ": " + reader.error();
          return {TableRead::End::failed, row, column};
        case NumberReader::Result::read_error: problem = reader.error(); return {TableRead::End::failed, row, column};
      }
    }
  }
  return {TableRead::End::complete, rows, 0};
}

}  // namespace estimator
