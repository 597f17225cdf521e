#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace estimator {

// The largest PEtab table or YAML file read (checked before reading).
inline constexpr std::uintmax_t max_petab_file_bytes = 64u << 20;

// A bad PEtab input: the file, the 1-based line (0 for the file as a
// whole), the column or YAML key (empty when none) and what is wrong.
struct PetabError {
  std::string file;
  int row = 0;
  std::string column;
  std::string problem;
  // "FILE: row R, column C: PROBLEM" on one line, parts left out when absent.
  std::string message() const;
};

// A tab-separated table as PEtab writes it: a header line of column names,
// then rows of cells (no quoting; a row shorter than the header is padded
// with empty cells). Cells are kept as written, blanks around them removed.
struct TsvTable {
  std::string file;
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;  // each header.size() cells
  std::vector<int> lines;                      // each row's 1-based line in the file
  // The column's position, or -1 when the table has no such column.
  int column(const std::string& name) const;
};

// Splits `text` (named `file` in messages) into `table`. Returns false with
// the first fault in `error`: no header, an empty or repeated column name,
// a row with a non-empty cell beyond the header, a NUL byte.
bool parse_tsv_text(const std::string& text, const std::string& file, TsvTable& table, PetabError& error);

// Reads the regular file at `path` (at most max_petab_file_bytes) and
// splits it; false with the fault (unreadable, not a regular file, too
// large, or as parse_tsv_text) in `error`.
bool read_tsv_file(const std::filesystem::path& path, TsvTable& table, PetabError& error);

// The whole content of the regular file at `path` (at most
// max_petab_file_bytes); false with what is wrong in `error`.
bool read_petab_file(const std::filesystem::path& path, std::string& content, PetabError& error);

}  // namespace estimator
