#include "usermodel/module_cache.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "usermodel/model_compiler_settings.h"
#include "usermodel/sha256.h"

extern char** environ;

namespace estimator {

namespace {

std::string system_problem(const std::string& what) { return what + ": " + std::strerror(errno); }

// A directory of our own: created 0700 if missing; refused when another user
// owns it or group or others may write to it (code is loaded from it).
bool private_directory(const std::filesystem::path& directory, std::string& problem) {
  std::error_code failure;
  std::filesystem::create_directories(directory.parent_path(), failure);
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    problem = system_problem("cannot create the module cache " + directory.string());
    return false;
  }
  struct stat status;
  if (::lstat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
    problem = "the module cache " + directory.string() + " is not a directory";
    return false;
  }
  if (status.st_uid != ::geteuid() || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    problem = "the module cache " + directory.string() +
              " belongs to another user or others may write to it: no code is loaded from it";
    return false;
  }
  return true;
}

bool complete_module_exists(const std::filesystem::path& path) {
  struct stat status;
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool write_all(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return false;
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Runs the compiler on `source_file` into `output`, its argument vector
// passed as is (no shell). Returns false with the first line of its
// diagnostics.
bool run_compiler(const ModuleCompiler& compiler, const std::string& source_file, const std::string& output,
                  std::string& problem) {
  std::vector<std::string> arguments{compiler.program};
  arguments.insert(arguments.end(), compiler.flags.begin(), compiler.flags.end());
  for (const char* item : {"-x", "c++", source_file.c_str(), "-o", output.c_str()}) arguments.emplace_back(item);
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    problem = system_problem("cannot start the compiler");
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 2);
  pid_t child = 0;
  const int started = posix_spawn(&child, compiler.program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_ends[1]);
  if (started != 0) {
    ::close(pipe_ends[0]);
    problem = "cannot start the compiler " + compiler.program + ": " + std::strerror(started);
    return false;
  }
  // Read all of its output (kept to 64 KiB), so that it never blocks on a full pipe.
  std::string diagnostics;
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (diagnostics.size() < 65536) diagnostics.append(buffer, static_cast<size_t>(got));
  }
  ::close(pipe_ends[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  size_t line_start = diagnostics.find("error");
  if (line_start == std::string::npos) line_start = 0;
  line_start = diagnostics.rfind('\n', line_start);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  problem = "the compiler " + compiler.program + " failed on a generated model module: " +
            diagnostics.substr(line_start, diagnostics.find('\n', line_start) - line_start);
  return false;
}

// Compiles into an exclusive temporary beside the final name, then renames.
bool build_module(const std::string& source, const ModuleCompiler& compiler, const std::filesystem::path& cache,
                  const std::string& key, std::string& problem) {
  std::string source_file = (cache / (key + ".XXXXXX.cpp")).string();
  const int source_fd = ::mkstemps(source_file.data(), 4);
  if (source_fd < 0) {
    problem = system_problem("cannot write in the module cache " + cache.string());
    return false;
  }
  const bool written = write_all(source_fd, source);
  ::close(source_fd);
  std::string module_file = (cache / (key + ".XXXXXX.so")).string();
  const int module_fd = ::mkstemps(module_file.data(), 3);
  if (!written || module_fd < 0) {
    problem = system_problem("cannot write in the module cache " + cache.string());
    ::unlink(source_file.c_str());
    if (module_fd >= 0) ::close(module_fd), ::unlink(module_file.c_str());
    return false;
  }
  ::close(module_fd);
  bool ok = run_compiler(compiler, source_file, module_file, problem);
  ::unlink(source_file.c_str());
  if (ok && ::rename(module_file.c_str(), (cache / (key + ".so")).c_str()) != 0) {
    problem = system_problem("cannot store the compiled module in " + cache.string());
    ok = false;
  }
  if (!ok) ::unlink(module_file.c_str());
  return ok;
}

}  // namespace

ModuleCompiler configured_module_compiler() {
  ModuleCompiler c;
  c.program = ESTIMATOR_MODULE_COMPILER;
  c.identity = ESTIMATOR_MODULE_COMPILER_IDENTITY;
  // Every operation rounded on its own; library calls for the functions
  // that are not exact operations, never a value folded at compile time
  // (which could differ from the library's result in the last bit).
  c.flags = {"-std=c++20", "-O3", "-fPIC", "-shared", "-fvisibility=hidden", "-ffp-contract=off", "-fno-fast-math",
             "-fno-builtin-exp", "-fno-builtin-log", "-fno-builtin-log10", "-fno-builtin-pow", "-fno-builtin-sin",
             "-fno-builtin-cos", "-fno-builtin-tan", "-fno-builtin-tanh", "-w"};
  for (const char* directory : {ESTIMATOR_MODULE_INCLUDE_DIRECTORIES}) {
    if (directory[0] != '\0' && std::string(directory) != "/usr/include") {
      c.flags.push_back("-isystem");
      c.flags.push_back(directory);
    }
  }
  return c;
}

std::filesystem::path default_module_cache() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "estimator" / "models";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::filesystem::path(home) / ".cache" / "estimator" / "models";
  return {};
}

bool find_or_build_module(const std::string& source, const ModuleCompiler& compiler,
                          const std::filesystem::path& cache, CachedModule& module, std::string& problem) {
  // 1. The key: the source and everything that turns it into code.
  std::string recipe = source + "\n" + compiler.program + "\n" + compiler.identity + "\n";
  for (const std::string& flag : compiler.flags) recipe += flag + "\n";
  const std::string key = sha256_hex(recipe);
  if (cache.empty()) {
    problem = "no module cache: neither XDG_CACHE_HOME nor HOME is an absolute path";
    return false;
  }
  if (!private_directory(cache, problem)) return false;
  module = {cache / (key + ".so"), false};
  // 2. A module renamed into place is complete.
  if (complete_module_exists(module.path)) return true;
  // 3. Otherwise one process compiles while the others wait on the lock,
  //    then find the module in place.
  const std::filesystem::path lock_path = cache / (key + ".lock");
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) {
    problem = system_problem("cannot open " + lock_path.string());
    return false;
  }
  while (::flock(lock, LOCK_EX) != 0) {
    if (errno != EINTR) {
      problem = system_problem("cannot lock " + lock_path.string());
      ::close(lock);
      return false;
    }
  }
  bool ok = true;
  if (!complete_module_exists(module.path)) {
    ok = build_module(source, compiler, cache, key, problem);
    module.compiled = ok;
  }
  ::close(lock);  // releases the lock
  return ok;
}

}  // namespace estimator
