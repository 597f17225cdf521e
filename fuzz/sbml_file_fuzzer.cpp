// libFuzzer target: any text as an SBML file ends in an imported model or
// in one line naming the file and what is wrong, never in a crash, a hang
// or a message broken over lines; an imported model's canonical model file
// reads back to the same canonical text. Seeds: a few of the shared SBML
// Test Suite's models (fuzz/run_fuzzer.sh names them by path).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "usermodel/model_definition.h"
#include "usermodel/sbml_import.h"

using namespace estimator;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  SbmlImport imported;
  SbmlError error;
  if (!import_sbml_text(text, "fuzz.xml", imported, error)) {
    const std::string message = error.message();
    if (message.rfind("fuzz.xml: ", 0) != 0) std::abort();
    for (const char c : message) {
      if (c == '\n' || c == '\r') std::abort();
    }
    return 0;
  }
  ModelDefinition reread;
  ModelFileError file_error;
  if (!parse_model_text(imported.model.canonical_text, "canonical.toml", reread, file_error)) std::abort();
  if (reread.canonical_text != imported.model.canonical_text) std::abort();
  return 0;
}
