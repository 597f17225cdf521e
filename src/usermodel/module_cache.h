#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace estimator {

// How modules are built: the compiler fixed when the project was configured,
// its flags (never fused multiply-add, never fast math) and what identifies
// them in the cache key.
struct ModuleCompiler {
  std::string program;                 // absolute path, run without a shell
  std::vector<std::string> flags;
  std::string identity;                // compiler name and version
};

// The configured compiler with the module flags.
ModuleCompiler configured_module_compiler();

// $XDG_CACHE_HOME/estimator/models when that variable holds an absolute
// path, else $HOME/.cache/estimator/models; empty when neither is set.
std::filesystem::path default_module_cache();

// Outcome of finding or building a module.
struct CachedModule {
  std::filesystem::path path;  // the complete shared object
  bool compiled = false;       // this call ran the compiler
};

// Returns the shared object for `source` in `cache` (created 0700 when
// missing; refused when another user owns it or others may write to it),
// compiling it first when absent. The name is the SHA-256 of the source
// and the compiler's identity and flags. Concurrent callers serialize the
// compilation on a lock file; the module is compiled to an exclusive
// temporary and renamed into place, so a reader sees it whole or not at all.
// Returns false with one line in `problem` (the compiler's first error
// line when it fails).
bool find_or_build_module(const std::string& source, const ModuleCompiler& compiler,
                          const std::filesystem::path& cache, CachedModule& module, std::string& problem);

}  // namespace estimator
