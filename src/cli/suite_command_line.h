#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>

namespace estimator {

// Parses a test-suite runner's command line into `app`. Returns -1 when the
// run goes on, else the runner's exit status: 0 after --help (printed), 1
// after one line "<program>: <what is wrong> (see --help)" on stderr.
inline int suite_command_line_status(CLI::App& app, int argc, char** argv, const char* program) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e);
    std::fprintf(stderr, "%s: %s (see --help)\n", program, e.what());
    return 1;
  }
  return -1;
}

}  // namespace estimator
