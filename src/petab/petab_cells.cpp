/*
 * Converts the text cells of a table into numbers, ids and lists of either, and builds the error
 * that points at a bad cell. The number and id readers share one strict number parser, and the
 * single-cell and list readers share number_or_id_text. Each reader returns false at its first
 * fault.
 */
#include "petab/petab_cells.h"

#include <cctype>
#include <charconv>

namespace estimator {

namespace {

// from_chars takes no '+' sign; PEtab tables written by spreadsheets have them.
bool parse_petab_number(const std::string& text, double& value) {
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (begin != end && *begin == '+') ++begin;
  // Catches both an empty text and a lone '+'.
  if (begin == end) return false;
  const auto [stop, fault] = std::from_chars(begin, end, value);
  // The whole text must be consumed: "info" parses as inf but stops at the 'o', so it is not a
  // number and can still be read as an id. A value out of double range fails through the error
  // code.
  return fault == std::errc() && stop == end;
}

}  // namespace

PetabError cell_fault(const TsvTable& table, size_t row, int column, const std::string& problem) {
  // row counts data rows from 0; table.lines translates it to the line in the file.
  return {table.file, table.lines[row], table.header[static_cast<size_t>(column)], problem};
}

bool required_column(const TsvTable& table, const std::string& name, int& column, PetabError& error) {
  column = table.column(name);
  if (column >= 0) return true;
  error = {table.file, 1, name, "the table has no such column"};
  return false;
}

bool is_petab_id(const std::string& text) {
  // The cast is needed because passing a negative char to the character tests is undefined.
  if (text.empty() || std::isdigit(static_cast<unsigned char>(text[0]))) return false;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  }
  return true;
}

bool number_cell(const TsvTable& table, size_t row, int column, bool empty_is_nan, double& value, PetabError& error) {
  const std::string& cell = table.rows[row][static_cast<size_t>(column)];
  if (cell.empty() && empty_is_nan) {
    value = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (parse_petab_number(cell, value)) return true;
  error = cell_fault(table, row, column, cell.empty() ? "needs a number" : "'" + cell + "' is not a number");
  return false;
}

static bool number_or_id_text(const TsvTable& table, size_t row, int column, const std::string& text, NumberOrId& value,
                       PetabError& error) {
  value = {};
  // The number is tried first, so "inf" and "nan" never become ids. Empty text keeps the default
  // set above.
  if (text.empty() || parse_petab_number(text, value.number)) return true;
  if (!is_petab_id(text)) {
    error = cell_fault(table, row, column, "'" + text + "' is neither a number nor an id");
    return false;
  }
  value.id = text;
  return true;
}

bool number_or_id_cell(const TsvTable& table, size_t row, int column, NumberOrId& value, PetabError& error) {
  return number_or_id_text(table, row, column, table.rows[row][static_cast<size_t>(column)], value, error);
}

bool number_or_id_list_cell(const TsvTable& table, size_t row, int column, std::vector<NumberOrId>& values,
                            PetabError& error) {
  values.clear();
  const std::string& cell = table.rows[row][static_cast<size_t>(column)];
  if (cell.empty()) return true;
  // Each pass takes the text up to the next ';' or the end. "a; 2" gives the id a, then the number
  // 2 once its space is trimmed. "1;" is a fault: after the 1, begin equals the size and the last
  // part is empty.
  for (size_t begin = 0;;) {
    size_t end = cell.find(';', begin);
    if (end == std::string::npos) end = cell.size();
    std::string part = cell.substr(begin, end - begin);
    while (!part.empty() && part.front() == ' ') part.erase(part.begin());
    while (!part.empty() && part.back() == ' ') part.pop_back();
    NumberOrId value;
    if (part.empty()) {
      error = cell_fault(table, row, column, "an empty entry in the ';'-separated list");
      return false;
    }
    if (!number_or_id_text(table, row, column, part, value, error)) return false;
    // Entries read before a fault stay in values, so the list means something only when the call
    // returns true.
    values.push_back(value);
    if (end == cell.size()) return true;
    begin = end + 1;
  }
}

}  // namespace estimator
