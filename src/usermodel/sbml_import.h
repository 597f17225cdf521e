#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "usermodel/model_definition.h"

namespace estimator {

// The largest SBML file read (checked before parsing).
inline constexpr std::uintmax_t max_sbml_file_bytes = 16u << 20;
// The deepest element nesting an SBML file may have (MathML included).
inline constexpr int max_sbml_nesting = 200;

// The text of the model or SBML file at `path`, a regular file of at most
// max_sbml_file_bytes; false with `error` naming the file (and no key or
// element) and what is wrong.
template <class FileError>
bool read_model_file_text(const std::filesystem::path& path, std::string& text, FileError& error) {
  std::string problem;
  if (read_small_regular_file(path, max_sbml_file_bytes, text, problem)) return true;
  error = {path.string(), "", problem};
  return false;
}

// One SBML symbol's value over time, as an expression of the imported
// model's states, parameters, constants and `t`: a species (as its SBML
// value: a concentration, or an amount where hasOnlySubstanceUnits is
// true), a compartment, a parameter or a reaction's rate.
struct SbmlSymbol {
  std::string id;               // the SBML id
  std::string name;             // the model's name for it
  ExpressionNode value;
  bool is_species = false;
  bool value_is_amount = false;  // a species counted in amounts
  ExpressionNode compartment_size;  // a species' compartment size
};

// An SBML model read into a model definition: one state per species that
// no assignment rule sets and per parameter with a rate rule, the
// parameters SBML declares constant (global and promoted local) with their
// values, compartments as constants, assignment rules substituted, initial
// values as expressions, every species measured and observed, integrated
// by CVODES.
struct SbmlImport {
  ModelDefinition model;
  std::vector<SbmlSymbol> symbols;  // every species, compartment, parameter and reaction, in document order
};

// A refused or unreadable SBML file: "FILE: ELEMENT 'ID': PROBLEM" on one line.
struct SbmlError {
  std::string file;
  std::string element;  // e.g. "event 'e1'", "reaction 'r2' kineticLaw", or empty
  std::string problem;
  std::string message() const;
};

// True when `text` begins (after an XML declaration, comments and blanks)
// with an <sbml element: the test by content for a model file.
bool looks_like_sbml(const std::string& text);

// Reads SBML `text` (named `file` in messages; external files are never
// read) into `result`. Thread safety: one call at a time (libSBML's
// converters and checks are not documented as safe to run side by side). Returns false with the
// first fault in `error`: not XML, not SBML, a level other than 2 or 3, a
// package, a consistency error, an element this release does not integrate
// (events, delay, algebraic rules, fast reactions, non-constant
// compartments, rateOf, stoichiometry math, conversion factors), MathML it
// does not know, an unknown id, a document type declaration (entities),
// nesting deeper than max_sbml_nesting or more than max_sbml_file_bytes.
bool import_sbml_text(const std::string& text, const std::string& file, SbmlImport& result, SbmlError& error);

// Reads the regular file at `path` (at most max_sbml_file_bytes) and imports it.
bool import_sbml_file(const std::filesystem::path& path, SbmlImport& result, SbmlError& error);

}  // namespace estimator
