/*
 * Lets a model file build on an SBML file: the import's canonical text is parsed into a fresh
 * table, the file's own keys are laid over it, and the result replaces the caller's table. That
 * table changes only at the very end, so a failure leaves it as it was.
 */
#include "usermodel/sbml_model_file.h"

#include <filesystem>

#include "usermodel/sbml_import.h"

namespace estimator {

bool apply_sbml_key(toml::table& table, const std::string& file, ModelFileError& error) {
  const toml::node* node = table.get("sbml");
  if (node == nullptr) return true;
  // Yields nothing for a value that is not a string, so a number or table is refused together with
  // an empty path.
  const auto name = node->value_exact<std::string>();
  if (!name || name->empty()) {
    error = {file, "sbml", "must be the SBML file's path in quotes"};
    return false;
  }
  // 1. The SBML file, beside the model file unless the path is absolute.
  const std::filesystem::path path = std::filesystem::path(file).parent_path() / *name;
  SbmlImport imported;
  SbmlError sbml_error;
  if (!import_sbml_file(path, imported, sbml_error)) {
    error = {file, "sbml", sbml_error.message()};
    return false;
  }
  toml::table merged;
  try {
    merged = toml::parse(imported.model.canonical_text, path.string());
  } catch (const std::exception&) {
    error = {file, "sbml", path.string() + ": the imported model's text does not read back"};
    return false;
  }
  // 2. The file's own keys over the import's.
  for (const auto& [key, value] : table) {
    const std::string k(key.str());
    // Left out of the result, so the merged table no longer asks for an import.
    if (k == "sbml") continue;
    if ((k == "initial_values" || k == "parameter_values") && value.is_table() && merged.get(k) != nullptr &&
        merged.get(k)->is_table()) {
      toml::table& target = *merged.get(k)->as_table();
      // Merged entry by entry, so that naming one value keeps the import's others; any other key
      // is replaced whole.
      for (const auto& [entry, entry_value] : *value.as_table()) target.insert_or_assign(entry, entry_value);
      continue;
    }
    merged.insert_or_assign(key, value);
  }
  table = std::move(merged);
  return true;
}

}  // namespace estimator
