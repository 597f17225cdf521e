#pragma once

#include <string>
#include <vector>

namespace estimator {

// What one compile may use before it is stopped.
struct CompileLimits {
  long cpu_seconds = 0;         // per process of the compiler (RLIMIT_CPU)
  long wall_seconds = 0;        // the whole compile, waited for by us
  long long memory_bytes = 0;   // address space per process (RLIMIT_AS)
};

// Runs `program` with `arguments` (argv[1..], no shell) and exactly the
// `environment` given, in the directory `work_directory` (a descriptor),
// stdin from /dev/null. The compiler runs in a process group of its own,
// under `limits`, and the whole group is killed when we die or when the wall
// limit passes. Returns false with one line in `problem`: the first line of
// the compiler's diagnostics, or the limit it went past. Safe to call from
// several threads at once.
bool run_compiler_process(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment, int work_directory,
                          const CompileLimits& limits, std::string& problem);

// The first line of a compiler's output that says what went wrong (context
// lines such as "In file included from" and notes skipped); the first line
// when none does.
std::string first_error_line(const std::string& diagnostics);

}  // namespace estimator
