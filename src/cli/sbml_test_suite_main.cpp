// sbml_test_suite CASES_DIR [--expect FILE] [--tags]: runs the SBML Test
// Suite's semantic cases, one line per case, and fails when a case listed
// in FILE as passing does not pass.
#include <CLI/CLI.hpp>

#include "cli/sbml_suite_runner.h"
#include "cli/suite_command_line.h"

int main(int argc, char** argv) {
  CLI::App app{"Runs the SBML Test Suite's semantic cases"};
  estimator::SuiteRunOptions options;
  app.add_option("cases", options.cases, "the folder of NNNNN case folders")->required();
  app.add_option("--expect", options.expected_passes, "a file of case numbers that must pass, one a line");
  app.add_flag("--tags", options.by_tag, "print the counts per tag before the last line");
  app.add_option("--only", options.only, "run only these case numbers");
  const int status = estimator::suite_command_line_status(app, argc, argv, "sbml_test_suite");
  if (status >= 0) return status;
  return estimator::run_sbml_test_suite(options);
}
