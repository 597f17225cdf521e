#pragma once

#include <set>
#include <string>

namespace estimator {

// The model's name for an SBML id, not in `taken`: the id itself where it
// is a usable name; an id that is `t`, a function's name or a word of
// conditions gets a '_' appended; an id longer than a name may be is cut
// to 56 characters and numbered (`_1`, `_2`, ...); a name already taken
// gets further '_' appended. Never fails.
std::string model_name_for_sbml_id(const std::string& id, const std::set<std::string>& taken);

}  // namespace estimator
