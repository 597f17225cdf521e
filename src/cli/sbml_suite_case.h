#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "usermodel/sbml_import.h"

namespace estimator {

// One semantic case of the SBML Test Suite: its settings, its expected
// results and its tags.
struct SuiteCase {
  std::string number;                      // "00001"
  std::filesystem::path model_file;        // the case's one SBML file
  double start = 0.0;
  double duration = 0.0;
  int steps = 0;
  std::vector<std::string> variables;
  double absolute = 0.0;
  double relative = 0.0;
  std::set<std::string> amounts;           // compared as amounts
  std::set<std::string> concentrations;    // compared as concentrations
  std::vector<std::string> tags;           // componentTags and testTags
  std::vector<std::string> columns;        // the results' header after `time`
  std::vector<double> times;               // the results' rows
  std::vector<std::vector<double>> expected;  // [row][column]
};

// Reads the case in `directory` (NNNNN-settings.txt, NNNNN-results.csv,
// NNNNN-model.m and the one .xml file); false with one line in `problem`.
bool read_suite_case(const std::filesystem::path& directory, SuiteCase& c, std::string& problem);

// The value the suite compares for `variable`: a species as an amount or a
// concentration as the case says, anything else as its value; false with
// the reason when the model has no such symbol.
bool suite_variable(const SbmlImport& model, const SuiteCase& c, const std::string& variable, ExpressionNode& value,
                    std::string& problem);

// Empty when every computed value (computed[row][column], the columns of
// the results) is within absolute + relative * |expected| of the expected
// one (NaN matching NaN, infinities of the same sign matching); else the
// first that is not: "VARIABLE at t = TIME: expected E, computed C".
std::string first_difference(const SuiteCase& c, const std::vector<std::vector<double>>& computed);

}  // namespace estimator
