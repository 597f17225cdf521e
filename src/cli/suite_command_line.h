#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>

#include "common/message_text.h"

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

// Parses the command line of an `estimator-study` subcommand that takes
// its own options (argv[1] is the subcommand's name) into `app`. Returns -1
// when the run goes on, else its exit status: 0 after --help (printed), 1
// after one line "estimator-study: <command>: <what is wrong> (see --help)".
inline int subcommand_line_status(CLI::App& app, int argc, const char* const* argv, const char* command) {
  try {
    app.parse(argc - 1, argv + 1);
  } catch (const CLI::ParseError& e) {
    if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e);
    std::fprintf(stderr, "estimator-study: %s: %s (see --help)\n", command, one_line(e.what()).c_str());
    return 1;
  }
  return -1;
}

}  // namespace estimator
