#pragma once

#include <string>

#include "common/checked_toml.h"
#include "usermodel/model_definition.h"

namespace estimator {

// A model file's `sbml = "FILE.xml"` (relative to the model file's folder):
// replaces `table` by the imported model's canonical table with the file's
// other keys laid over it: [measurements], the grid and integrator keys
// replace the import's, [initial_values] and [parameter_values] entries
// override the SBML's own values. Returns true at once for a table without
// `sbml`; false with the fault (an unreadable or refused SBML file, a key
// of the wrong type) in `error`.
bool apply_sbml_key(toml::table& table, const std::string& file, ModelFileError& error);

}  // namespace estimator
