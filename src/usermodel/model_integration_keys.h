#pragma once

#include <string>

#include "common/checked_toml.h"
#include "usermodel/model_definition.h"

namespace estimator {

// The model-file keys of the integrator and of the model's own values:
// `integrator`, `relative_tolerance`, `absolute_tolerance` (cvodes only,
// each positive and finite), `[initial_values]` (per state a number or an
// expression of parameters and constants) and `[parameter_values]` (per
// parameter a number). Reads them from `table` into `model`, whose names
// are already read; returns false with the key at fault and what is wrong.
bool read_integration_keys(const toml::table& table, ModelDefinition& model, std::string& key, std::string& problem);

// What `name` stands for when it is one of `model`'s parameters or, failing
// that, one of its constants; false (leaving `meaning`) when it is neither.
bool parameter_or_constant(const ModelDefinition& model, const std::string& name, NameMeaning& meaning);

// The keys above in canonical form ("" for a model that sets none of them,
// so that an older file's canonical text stays what it was): the
// integrator's top-level keys, which precede every table, and the two tables.
std::string integrator_canonical_text(const ModelDefinition& model);
std::string integration_tables_canonical_text(const ModelDefinition& model);

}  // namespace estimator
