#pragma once

#include <string>

#include "usermodel/model_definition.h"

namespace estimator {

// Revised whenever the generated code or the module's entry points change:
// part of the cache key, and checked when a module is loaded.
inline constexpr int model_module_abi_version = 1;

// The C++ source of a model's module, generated from the parsed trees alone:
// states, parameters and components appear as indices, numbers as exact hex
// floats, and no text of the model file is copied into it. `identity` (hex
// digits) is embedded for the loader to check. Never fails.
std::string generate_module_source(const ModelDefinition& model, const std::string& identity);

}  // namespace estimator
