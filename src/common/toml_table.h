#pragma once

#include <string>

#include "common/checked_toml.h"

namespace estimator {

// Whether a table key may be left out of its file.
enum class TableNeed { optional, required };

// Finds the table `key` of `parent`: true with `table` pointing at it, or
// with `table` null when an optional key is absent; otherwise returns
// `fail(key, "missing")` for a required key that is absent, or
// `fail(key, "must be " + shape)` for a key that holds no table.
template <class Fail>
bool table_at(const toml::table& parent, const std::string& key, TableNeed need, const std::string& shape,
              const Fail& fail, const toml::table*& table) {
  table = nullptr;
  const toml::node* node = parent.get(key);
  if (node == nullptr) return need == TableNeed::optional || fail(key, "missing");
  table = node->as_table();
  if (table == nullptr) return fail(key, "must be " + shape);
  return true;
}

}  // namespace estimator
