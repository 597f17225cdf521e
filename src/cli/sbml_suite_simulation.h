#pragma once

#include <string>
#include <vector>

#include "cli/sbml_suite_case.h"

namespace estimator {

// Simulates the imported model from t = 0 with its own values and writes
// the case's columns at the results' times into computed[row][column];
// false with one line in `problem` (a column the model lacks, an
// integration that fails).
bool simulate_suite_case(const SbmlImport& model, const SuiteCase& c, std::vector<std::vector<double>>& computed,
                         std::string& problem);

}  // namespace estimator
