#include <sbml/SBMLTypes.h>
#include <sbml/conversion/ConversionProperties.h>

#include <cctype>
#include <memory>
#include <utility>
#include <vector>

#include "common/message_text.h"
#include "usermodel/sbml_import.h"

LIBSBML_CPP_NAMESPACE_USE

namespace estimator {

// In sbml_import.cpp: the model's mapping once the document is read.
bool import_sbml_model(const Model& model, SbmlImport& result, std::string& element, std::string& problem);

namespace {

bool starts_with_at(const std::string& text, size_t at, const char* prefix) {
  return text.compare(at, std::char_traits<char>::length(prefix), prefix) == 0;
}

// The element's name at `at` (just past its '<'), without a namespace prefix.
std::string element_name(const std::string& text, size_t at) {
  size_t end = at;
  while (end < text.size() && text[end] != '>' && text[end] != '/' && !std::isspace(static_cast<unsigned char>(text[end]))) {
    ++end;
  }
  const size_t colon = text.find(':', at);
  return text.substr(colon < end ? colon + 1 : at, end - (colon < end ? colon + 1 : at));
}

// What the XML parser must never see: a document type declaration (it
// could declare entities that read other files or expand without bound),
// elements nested deeper than max_sbml_nesting, and a MathML <apply> of
// more than max_expression_height operands (libSBML holds a long sum as
// nested pairs and checks them recursively, so a sum of a few hundred
// thousand terms would exhaust its stack; the import refuses more than that
// many operands anyway). Empty when the text is fine.
std::string screen_problem(const std::string& text) {
  int depth = 0;
  // Per open element: whether it is an <apply>, and the elements in it so far.
  std::vector<std::pair<bool, int>> open;
  for (size_t i = text.find('<'); i != std::string::npos; i = text.find('<', i + 1)) {
    if (starts_with_at(text, i, "<!--")) {
      i = text.find("-->", i);
      if (i == std::string::npos) break;
      continue;
    }
    if (starts_with_at(text, i, "<![CDATA[")) {
      i = text.find("]]>", i);
      if (i == std::string::npos) break;
      continue;
    }
    if (starts_with_at(text, i, "<!")) return "a document type declaration: entities are not read";
    if (starts_with_at(text, i, "<?")) continue;
    if (starts_with_at(text, i, "</")) {
      --depth;
      if (!open.empty()) open.pop_back();
      continue;
    }
    const size_t end = text.find('>', i);
    if (end == std::string::npos) break;
    // The operator is an <apply>'s first element, its operands the others.
    if (!open.empty() && open.back().first && ++open.back().second > max_expression_height + 1) {
      return "a MathML <apply> of more than " + std::to_string(max_expression_height) + " operands";
    }
    if (text[end - 1] != '/') {
      if (++depth > max_sbml_nesting) {
        return "elements nested deeper than " + std::to_string(max_sbml_nesting) + " levels";
      }
      open.emplace_back(element_name(text, i + 1) == "apply", 0);
    }
  }
  return {};
}

// True when the text uses a package's prefix beyond declaring it
// (xmlns:PREFIX) and saying whether it is required (PREFIX:required): a
// model that only declares a package is read as the core model it is.
bool package_used(const std::string& text, const std::string& prefix) {
  if (prefix.empty()) return true;
  const std::string used = prefix + ":";
  for (size_t at = text.find(used); at != std::string::npos; at = text.find(used, at + 1)) {
    const bool declared = at >= 6 && text.compare(at - 6, 6, "xmlns:") == 0;
    const bool required = text.compare(at, used.size() + 8, used + "required") == 0;
    if (!declared && !required) return true;
  }
  return false;
}

// The first error of at least `severity` in the document's log, or null.
const SBMLError* first_error(const SBMLDocument& document) {
  for (unsigned i = 0; i < document.getNumErrors(); ++i) {
    const SBMLError* e = document.getError(i);
    if (e->getSeverity() >= LIBSBML_SEV_ERROR) return e;
  }
  return nullptr;
}

// "line N: SHORT MESSAGE: the specific sentence" (libSBML's message closes
// with the sentence about this file, after the rule's general text).
std::string error_text(const SBMLError& e) {
  std::string message = e.getMessage();
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  const size_t last_line = message.rfind('\n');
  std::string specific = last_line == std::string::npos ? message : message.substr(last_line + 1);
  while (!specific.empty() && specific.front() == ' ') specific.erase(0, 1);
  return "line " + std::to_string(e.getLine()) + ": " + e.getShortMessage() + (specific.empty() ? "" : ": " + specific);
}

bool convert(SBMLDocument& document, const char* option) {
  ConversionProperties properties;
  properties.addOption(option, true);
  return document.convert(properties) == LIBSBML_OPERATION_SUCCESS;
}

}  // namespace

std::string SbmlError::message() const {
  std::string text = file + ": ";
  if (!element.empty()) text += element + ": ";
  return one_line(text + problem);
}

bool looks_like_sbml(const std::string& text) {
  size_t i = 0;
  if (starts_with_at(text, 0, "\xEF\xBB\xBF")) i = 3;
  for (;;) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    const char* close = starts_with_at(text, i, "<?") ? "?>" : (starts_with_at(text, i, "<!--") ? "-->" : nullptr);
    if (close == nullptr) break;
    i = text.find(close, i);
    if (i == std::string::npos) return false;
    i += std::char_traits<char>::length(close);
  }
  return starts_with_at(text, i, "<sbml") && i + 5 < text.size() &&
         (text[i + 5] == ' ' || text[i + 5] == '>' || text[i + 5] == '\n' || text[i + 5] == '\t' || text[i + 5] == '\r');
}

bool import_sbml_text(const std::string& text, const std::string& file, SbmlImport& result, SbmlError& error) {
  const auto fail = [&](const std::string& element, const std::string& problem) {
    error = {file, element, problem};
    return false;
  };
  // 1. Size and what the XML parser must not see.
  if (text.size() > max_sbml_file_bytes) {
    return fail("", "more than " + std::to_string(max_sbml_file_bytes) + " bytes: not a model file");
  }
  if (const std::string problem = screen_problem(text); !problem.empty()) return fail("", problem);
  // 2. XML, then SBML of level 2 or 3 without packages.
  const std::unique_ptr<SBMLDocument> document(readSBMLFromString(text.c_str()));
  if (!document) return fail("", "cannot be read as SBML");
  if (const SBMLError* e = first_error(*document)) {
    return fail(e->getCategory() == LIBSBML_CAT_XML ? "not XML" : "not valid SBML", error_text(*e));
  }
  if (document->getModel() == nullptr) return fail("sbml", "no <model> element: not an SBML model");
  if (document->getLevel() != 2 && document->getLevel() != 3) {
    return fail("sbml", "SBML level " + std::to_string(document->getLevel()) + ": levels 2 and 3 are read");
  }
  const XMLNamespaces* namespaces = document->getNamespaces();
  for (int i = 0; namespaces != nullptr && i < namespaces->getNumNamespaces(); ++i) {
    const std::string uri = namespaces->getURI(i);
    if (starts_with_at(uri, 0, "http://www.sbml.org/sbml/level3/") && uri.find("/core") == std::string::npos &&
        package_used(text, namespaces->getPrefix(i))) {
      return fail("package '" + namespaces->getPrefix(i) + "'", "SBML packages are not integrated by this release");
    }
  }
  // 3. libSBML's consistency check (without the units and modelling
  // practice, which only warn).
  document->setConsistencyChecks(LIBSBML_CAT_UNITS_CONSISTENCY, false);
  document->setConsistencyChecks(LIBSBML_CAT_MODELING_PRACTICE, false);
  document->checkConsistency();
  if (const SBMLError* e = first_error(*document)) return fail("consistency", error_text(*e));
  // 4. Function definitions inlined and local parameters made global;
  // initial assignments stay expressions.
  if (!convert(*document, "expandFunctionDefinitions")) return fail("functionDefinition", "cannot be inlined");
  if (!convert(*document, "promoteLocalParameters")) return fail("localParameter", "cannot be promoted");
  // 5. The model.
  std::string element, problem;
  if (!import_sbml_model(*document->getModel(), result, element, problem)) return fail(element, problem);
  return true;
}

bool import_sbml_file(const std::filesystem::path& path, SbmlImport& result, SbmlError& error) {
  std::string text;
  if (!read_model_file_text(path, text, error)) return false;
  return import_sbml_text(text, path.string(), result, error);
}

}  // namespace estimator
