#pragma once

#include <csignal>
#include <filesystem>
#include <string>

namespace estimator {

// Runs gnuplot on a generated script: the script goes to its standard input
// and it runs with `directory` as its working directory, so that the script
// names only files of the output directory by fixed names and no path from
// the user ever becomes part of a command. No shell is involved.
struct GnuplotOutcome {
  enum class Status { ok, missing, failed } status = Status::ok;
  std::string message;  // missing or failed: one line saying what went wrong
};

// While one lives, SIGINT and SIGTERM (those not ignored) are remembered
// instead of ending the process, so that a drawing can stop its child and
// remove its files first; its end restores the earlier handling and raises
// a remembered signal again, which then ends the process as it would have.
// One at a time, on the thread that draws.
class DeferredInterrupts {
 public:
  DeferredInterrupts();
  ~DeferredInterrupts();
  DeferredInterrupts(const DeferredInterrupts&) = delete;
  DeferredInterrupts& operator=(const DeferredInterrupts&) = delete;

  // The signal remembered so far, or 0.
  static int pending();

 private:
  struct sigaction previous_int_ {};
  struct sigaction previous_term_ {};
};

inline constexpr const char* gnuplot_program = "gnuplot";
inline constexpr const char* gnuplot_package = "gnuplot-nox";

// The first executable regular file `name` in the directories of
// `path_variable` (colon-separated; empty entries, which would mean the
// working directory, are skipped); empty when there is none.
std::filesystem::path find_on_path(const std::string& name, const std::string& path_variable);

// The PATH of this process, or the system's default when it is unset.
std::string current_path_variable();

// Runs `program` (an absolute path) with `script` on its standard input in
// `directory` and waits for it. Failed: it could not be started, was killed,
// or exited non-zero; the message then quotes the first line it wrote to its
// error stream. Under DeferredInterrupts, a signal stops the child (it is
// killed and reaped) and is a failure too.
GnuplotOutcome run_gnuplot_program(const std::filesystem::path& program, const std::string& script,
                                   const std::filesystem::path& directory);

// Finds gnuplot on `path_variable` and runs it; missing when it is not there,
// with a message naming the program and the Debian package that brings it.
GnuplotOutcome run_gnuplot(const std::string& script, const std::filesystem::path& directory,
                           const std::string& path_variable);

}  // namespace estimator
