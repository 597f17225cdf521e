// sbml_test_suite CASES_DIR [--expect FILE] [--tags]: runs the SBML Test
// Suite's semantic cases, one line per case, and fails when a case listed
// in FILE as passing does not pass.
#include <CLI/CLI.hpp>

#include <cstdio>

#include "cli/sbml_suite_runner.h"

int main(int argc, char** argv) {
  CLI::App app{"Runs the SBML Test Suite's semantic cases"};
  estimator::SuiteRunOptions options;
  app.add_option("cases", options.cases, "the folder of NNNNN case folders")->required();
  app.add_option("--expect", options.expected_passes, "a file of case numbers that must pass, one a line");
  app.add_flag("--tags", options.by_tag, "print the counts per tag before the last line");
  app.add_option("--only", options.only, "run only these case numbers");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "sbml_test_suite: %s (see --help)\n", e.what());
    return 1;
  }
  return estimator::run_sbml_test_suite(options);
}
