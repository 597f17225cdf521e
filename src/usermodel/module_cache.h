#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "usermodel/compiler_process.h"
#include "usermodel/private_directory.h"

namespace estimator {

// How modules are built: the compiler fixed when the project was configured,
// its flags (never fused multiply-add, never fast math, absolute header
// directories), the only environment it gets and what identifies them all
// in the cache key.
struct ModuleCompiler {
  std::string program;                   // absolute path, run without a shell
  std::vector<std::string> flags;
  std::vector<std::string> environment;  // PATH of the compiler's own directories and LANG=C
  std::string identity;                  // compiler name and version
};

// The configured compiler with the module flags and environment.
ModuleCompiler configured_module_compiler();

// $XDG_CACHE_HOME/estimator/models when that variable holds an absolute
// path, else $HOME/.cache/estimator/models; empty when neither is set.
std::filesystem::path default_module_cache();

// The limits of one compile for a module of `weight` (operations of its
// equations and observables times one plus its parameter count): generous
// for any model that compiles in reasonable time, capped for the others.
CompileLimits compile_limits_for_weight(long long weight);

// Outcome of finding or building a module.
struct CachedModule {
  std::filesystem::path path;  // the complete shared object, for messages
  OwnedDescriptor file;        // open on it, its digest checked
  bool compiled = false;       // this call ran the compiler
};

// Returns the shared object for `source` in `cache` (created 0700 when
// missing), open through a descriptor whose contents were hashed and match
// the digest recorded when it was compiled, compiling it first when absent
// or changed. A cache that someone else could change (see
// open_private_directory) is refused with one line on stderr and a private
// temporary cache, removed at exit, serves instead. The name is the SHA-256
// of the source and the compiler's identity, flags and environment.
// Concurrent callers serialize the compilation on a lock file, the waiters
// saying so on stderr every few seconds; a compile works in a directory of
// its own, its module is synced and renamed into place, so a reader sees it
// whole or not at all, and what a killed compile left is removed by the
// next. Returns false with one line in `problem` (the compiler's first error
// line, or the limit it went past).
bool find_or_build_module(const std::string& source, const ModuleCompiler& compiler, const CompileLimits& limits,
                          const std::filesystem::path& cache, CachedModule& module, std::string& problem);

}  // namespace estimator
