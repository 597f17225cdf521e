// estimator-study convert: the model file a model (an SBML file among
// them) amounts to, in canonical form, for a user to read and edit.
#include <cstdio>

#include "cli/command_support.h"
#include "cli/study_commands.h"
#include "usermodel/model_definition.h"

namespace estimator {

int convert_command(const std::filesystem::path& model_file, const std::filesystem::path& out) {
  ModelDefinition model;
  ModelFileError error;
  if (!read_model_file(model_file, model, error)) {
    std::fprintf(stderr, "estimator-study: %s\n", error.message().c_str());
    return 1;
  }
  if (const std::string unwritten = write_file_atomically(out, model.canonical_text); !unwritten.empty()) {
    std::fprintf(stderr, "estimator-study: %s\n", unwritten.c_str());
    return 1;
  }
  return 0;
}

}  // namespace estimator
