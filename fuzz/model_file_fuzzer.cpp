// libFuzzer target: any text as a model file ends in a checked model or in
// one line naming the file and what is wrong, never in a crash, a hang or a
// message broken over lines. A model's canonical text reads back to itself,
// and code is generated for it without fault.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "usermodel/code_generation.h"
#include "usermodel/model_definition.h"

using namespace estimator;

namespace {

void check_message(const std::string& message) {
  if (message.rfind("fuzz.toml: ", 0) != 0) std::abort();
  for (const char c : message) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ModelDefinition model;
  ModelFileError error;
  if (!parse_model_text(text, "fuzz.toml", model, error)) {
    check_message(error.message());
    return 0;
  }
  if (model.equations.size() != model.states.size() || model.observables.empty()) std::abort();
  ModelDefinition again;
  if (!parse_model_text(model.canonical_text, "fuzz.toml", again, error)) std::abort();
  if (again.canonical_text != model.canonical_text) std::abort();
  if (generate_module_source(model, "0").empty()) std::abort();
  return 0;
}
