#include "usermodel/sbml_names.h"

#include "usermodel/expression.h"
#include "usermodel/model_definition.h"

namespace estimator {

std::string model_name_for_sbml_id(const std::string& id, const std::set<std::string>& taken) {
  // 1. Only letters, digits and '_', starting with a letter or '_' (SBML
  // ids are so made; anything else becomes '_').
  std::string name = id.empty() ? std::string("_") : id;
  for (char& c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(c >= '0' && c <= '9')) c = '_';
  }
  if (name[0] >= '0' && name[0] <= '9') name = std::string(1, '_') + name;
  // 2. Never the time or a reserved word.
  if (name == "t" || is_reserved_word(name)) name += "_";
  // 3. Within the length of a name, numbered where cut.
  if (name.size() > max_model_name_bytes) {
    const std::string stem = name.substr(0, 56);
    for (int k = 1;; ++k) {
      name = stem + "_" + std::to_string(k);
      if (taken.count(name) == 0) return name;
    }
  }
  // 4. Distinct from every name given before.
  while (taken.count(name) != 0 && name.size() < max_model_name_bytes) name += "_";
  for (int k = 1; taken.count(name) != 0; ++k) name = name.substr(0, 56) + "_" + std::to_string(k);
  return name;
}

}  // namespace estimator
