#pragma once

#include <string>

#include "usermodel/model_definition.h"

namespace estimator {

// The model's code of the plain module form, on double alone: the slope in
// parts of a bounded size (the compile time grows faster than the size of
// one function), the slope with its partial derivatives by the states and
// parameters in sparse patterns written beside them, and the observables
// with their partials by the components. Everything comes from the parsed
// trees; the values are the same IEEE operations as the templated form's.
// Goes between the plain prelude's head (and the sizes) and its tail.
// Never fails.
std::string generate_plain_model_code(const ModelDefinition& model);

}  // namespace estimator
