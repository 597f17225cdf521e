/*
 * Reads tab-separated tables into a header and rows of equal width, and words the faults found on
 * the way. `read_tsv_file` loads the text through `read_petab_file` and passes it to
 * `parse_tsv_text`, which goes line by line: split, trim, skip if blank, then take the line as
 * header or row. Parsing stops at the first fault, and the caller's table is replaced only when
 * the whole text was accepted.
 */
#include "petab/petab_table.h"

#include <set>

#include "common/message_text.h"
#include "usermodel/model_definition.h"

namespace estimator {

namespace {

// Removing '\r' lets files with CRLF line ends read like the others. Tabs are not trimmed, as they
// separate cells.
std::string trimmed_cell(const std::string& text, size_t begin, size_t end) {
  while (begin < end && (text[begin] == ' ' || text[begin] == '\r')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\r')) --end;
  return text.substr(begin, end - begin);
}

// The tab-separated cells of text[begin, end).
std::vector<std::string> split_tsv_line(const std::string& text, size_t begin, size_t end) {
  std::vector<std::string> cells;
  size_t start = begin;
  // The loop includes `end` so that the last cell is stored too: "a\t\tb" gives "a", "", "b", and
  // an empty line gives one empty cell. Testing i == end first keeps text[end] from being read as
  // part of the line.
  for (size_t i = begin; i <= end; ++i) {
    if (i == end || text[i] == '\t') {
      cells.push_back(trimmed_cell(text, start, i));
      start = i + 1;
    }
  }
  return cells;
}

// A line of just tabs and spaces counts as blank as well.
bool blank_line(const std::vector<std::string>& cells) {
  for (const std::string& cell : cells) {
    if (!cell.empty()) return false;
  }
  return true;
}

}  // namespace

std::string PetabError::message() const {
  if (file.empty()) return one_line(problem);  // worded in full elsewhere (an SBML fault)
  // Row 3 and column "c" of "t.tsv" give "t.tsv: row 3, column c: ..."; with row 0 it is "t.tsv:
  // column c: ...".
  std::string text = file;
  if (row > 0) text += ": row " + std::to_string(row);
  if (!column.empty()) text += (row > 0 ? ", column " : ": column ") + column;
  return one_line(text + ": " + problem);
}

int TsvTable::column(const std::string& name) const {
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == name) return static_cast<int>(i);
  }
  return -1;
}

bool parse_tsv_text(const std::string& text, const std::string& file, TsvTable& table, PetabError& error) {
  if (text.find('\0') != std::string::npos) {
    error = {file, 0, "", "holds a NUL byte: not a tab-separated table"};
    return false;
  }
  TsvTable result;
  result.file = file;
  int line = 0;
  // Spreadsheets save UTF-8 with a byte-order mark before the header.
  const size_t start = text.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
  for (size_t begin = start; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    // Blank lines are counted before they are skipped, so reported numbers match the file.
    ++line;
    std::vector<std::string> cells = split_tsv_line(text, begin, end);
    // Without a final newline this lands past the text's end, which ends the loop.
    begin = end + 1;
    if (blank_line(cells)) continue;
    // 1. The first line that is not blank names the columns.
    if (result.header.empty()) {
      std::set<std::string> seen;
      for (size_t i = 0; i < cells.size(); ++i) {
        // An unnamed column is reported by its 1-based position.
        const std::string position = std::to_string(i + 1);
        if (cells[i].empty()) {
          error = {file, line, position, "a column without a name"};
          return false;
        }
        if (!seen.insert(cells[i]).second) {
          error = {file, line, cells[i], "the column is named twice"};
          return false;
        }
      }
      result.header = std::move(cells);
      continue;
    }
    // 2. Every other row has the header's width: missing cells are empty,
    //    cells beyond it must be.
    for (size_t i = result.header.size(); i < cells.size(); ++i) {
      // Under a header of 3 columns, "a\tb\tc\t" passes, while "a\tb\tc\td" is a fault at column
      // 4.
      if (!cells[i].empty()) {
        error = {file, line, std::to_string(i + 1), "a cell beyond the header's " +
                                                        std::to_string(result.header.size()) + " columns"};
        return false;
      }
    }
    // Pads short rows and drops the empty surplus of long ones, so any index from `column` other
    // than -1 is valid in each row.
    cells.resize(result.header.size());
    result.rows.push_back(std::move(cells));
    result.lines.push_back(line);
  }
  if (result.header.empty()) {
    error = {file, 0, "", "empty: a table needs a header line"};
    return false;
  }
  table = std::move(result);
  return true;
}

bool read_petab_file(const std::filesystem::path& path, std::string& content, PetabError& error) {
  std::string problem;
  if (read_small_regular_file(path, max_petab_file_bytes, content, problem)) return true;
  // The shared reader words its size fault for model files.
  if (problem.rfind("more than ", 0) == 0) problem = "more than " + std::to_string(max_petab_file_bytes) + " bytes";
  // Row 0 and no column: the fault concerns the file as a whole.
  error = {path.string(), 0, "", problem};
  return false;
}

bool read_tsv_file(const std::filesystem::path& path, TsvTable& table, PetabError& error) {
  std::string text;
  return read_petab_file(path, text, error) && parse_tsv_text(text, path.string(), table, error);
}

}  // namespace estimator
