#pragma once

// Runs a program of the build as a child process, its arguments passed as
// data (no shell), its output captured in files of a scratch directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

using namespace estimator;

extern char** environ;

namespace test_support {

struct ProgramResult {
  int exit_status = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};

// Starts `arguments` (the first is the program) with standard output and
// error going to files in `scratch`; returns the child's pid.
inline pid_t start_program(const std::vector<std::string>& arguments, const std::filesystem::path& scratch) {
  std::vector<char*> argv;
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string out = (scratch / "child.out").string(), err = (scratch / "child.err").string();
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

inline ProgramResult finish_program(pid_t pid, const std::filesystem::path& scratch) {
  ProgramResult result;
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_status = WEXITSTATUS(status);
  result.out = read_file(scratch / "child.out");
  result.err = read_file(scratch / "child.err");
  return result;
}

inline ProgramResult run_program(const std::vector<std::string>& arguments, const std::filesystem::path& scratch) {
  return finish_program(start_program(arguments, scratch), scratch);
}

}  // namespace test_support
