#pragma once

// The example model file, read once for a benchmark binary (MODELS_DIR
// names examples/models); a fault in it ends the benchmark with its message.
#include <stdexcept>

#include "usermodel/model_definition.h"

inline const estimator::ModelDefinition& example_model() {
  static const estimator::ModelDefinition model = [] {
    estimator::ModelDefinition m;
    estimator::ModelFileError error;
    if (!estimator::read_model_file(MODELS_DIR "/example.toml", m, error)) throw std::runtime_error(error.message());
    return m;
  }();
  return model;
}
