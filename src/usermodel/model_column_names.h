#pragma once

#include <string>

#include "usermodel/model_definition.h"

namespace estimator {

// Empty when the model's names give every result file unique column names;
// otherwise one line naming the clashing name, what it names and the file
// where it would repeat a column ("the parameter 'plan' would repeat the
// column 'plan' of the rows' export"), with the model file's key at fault
// in `key`. The result files put parameter names,
// observable labels and measured states beside fixed columns and beside
// each other, so a name such as `plan`, `value` or `designed`, or a state
// `x_plus_y` beside the observable `x + y`, would make a file whose columns
// cannot be told apart.
std::string model_column_clash(const ModelDefinition& model, std::string& key);

}  // namespace estimator
