#pragma once

#include <string>
#include <utility>
#include <vector>

#include "petab/petab_problem.h"

namespace estimator {

// Reading the cells of a PEtab table; each failure fills `error` with the
// table's file, the row's line and the column.

// The position of `name` in `table`; false (a missing column) when absent.
bool required_column(const TsvTable& table, const std::string& name, int& column, PetabError& error);

// The cell as a double (C notation, inf and nan in any case); `empty_is_nan`
// reads an empty cell as NaN, otherwise an empty cell is a fault.
bool number_cell(const TsvTable& table, size_t row, int column, bool empty_is_nan, double& value, PetabError& error);

// The cell as a number or, when it is not one, as an id (letters, digits
// and '_', not starting with a digit); empty reads as NaN.
bool number_or_id_cell(const TsvTable& table, size_t row, int column, NumberOrId& value, PetabError& error);

// ';'-separated numbers or ids (empty: none).
bool number_or_id_list_cell(const TsvTable& table, size_t row, int column, std::vector<NumberOrId>& values,
                            PetabError& error);

// True when `text` is a PEtab id.
bool is_petab_id(const std::string& text);

// A fault at the cell.
PetabError cell_fault(const TsvTable& table, size_t row, int column, const std::string& problem);

// The cell as one of `names` (an absent column reads as an empty cell, so
// an entry "" gives the default); false naming `what` and the choices.
template <typename Choice>
bool choice_cell(const TsvTable& table, size_t row, int column, const std::vector<std::pair<std::string, Choice>>& names,
                 const char* what, Choice& value, PetabError& error) {
  const std::string cell = column >= 0 ? table.rows[row][static_cast<size_t>(column)] : "";
  std::string choices;
  for (const auto& [name, choice] : names) {
    if (name == cell) {
      value = choice;
      return true;
    }
    if (!name.empty()) choices += (choices.empty() ? "" : ", ") + name;
  }
  error = cell_fault(table, row, column, "'" + cell + "' is not " + what + " (" + choices + ")");
  return false;
}

// The cell as the id of a new `what` (a PEtab id that none of `items`, by
// their `id`, has yet).
template <typename Item>
bool new_id_cell(const TsvTable& table, size_t row, int column, const std::vector<Item>& items, const char* what,
                 std::string& id, PetabError& error) {
  id = table.rows[row][static_cast<size_t>(column)];
  if (!is_petab_id(id)) {
    error = cell_fault(table, row, column, "'" + id + "' is not an id");
    return false;
  }
  for (const Item& other : items) {
    if (other.id == id) {
      error = cell_fault(table, row, column, std::string("the ") + what + " '" + id + "' is listed twice");
      return false;
    }
  }
  return true;
}

}  // namespace estimator
