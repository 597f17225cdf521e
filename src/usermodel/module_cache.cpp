#include "usermodel/module_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "usermodel/model_compiler_settings.h"
#include "usermodel/sha256.h"

namespace estimator {

namespace {

constexpr int waiting_report_seconds = 5;

std::string system_problem(const std::string& what) { return what + ": " + std::strerror(errno); }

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

// A small file of ours in `directory`, written whole and synced.
bool write_synced_file(int directory, const std::string& name, const std::string& text) {
  OwnedDescriptor file(::openat(directory, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  return file.get() >= 0 && write_all(file.get(), text) && ::fsync(file.get()) == 0;
}

std::string read_small_file(int directory, const std::string& name) {
  OwnedDescriptor file(::openat(directory, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  char text[128];
  const ssize_t got = file.get() < 0 ? -1 : ::read(file.get(), text, sizeof text);
  return got > 0 ? std::string(text, static_cast<size_t>(got)) : std::string();
}

// The private temporary cache of this process, made on the first refusal
// and removed when the process ends (not by its forked children). Guarded
// by its mutex.
class TemporaryCache {
 public:
  ~TemporaryCache() {
    if (owner_ != ::getpid() || path_.empty()) return;
    remove_entry_at(AT_FDCWD, path_);
  }
  // Empty with the reason in `problem` when none can be made.
  std::filesystem::path path(std::string& problem) {
    const std::lock_guard<std::mutex> hold(mutex_);
    if (path_.empty() || owner_ != ::getpid()) {
      std::string base = "/tmp/estimator-models-XXXXXX";
      if (::mkdtemp(base.data()) == nullptr) {
        problem = system_problem("cannot make a private temporary module cache in /tmp");
        return {};
      }
      path_ = base;
      owner_ = ::getpid();
    }
    return path_;
  }

 private:
  std::mutex mutex_;
  std::string path_;
  pid_t owner_ = 0;
};

TemporaryCache& temporary_cache() {
  static TemporaryCache cache;
  return cache;
}

// The cache as a descriptor: the user's own, else the private temporary one
// after one line saying why.
OwnedDescriptor open_cache(const std::filesystem::path& cache, std::filesystem::path& opened, std::string& problem) {
  if (!cache.empty()) {
    OwnedDescriptor own = open_private_directory(cache, problem);
    if (own.get() >= 0) {
      opened = cache;
      return own;
    }
    std::cerr << problem << ": compiling into a private temporary cache instead\n";
  } else {
    std::cerr << "no module cache (neither XDG_CACHE_HOME nor HOME is an absolute path): "
                 "compiling into a private temporary cache\n";
  }
  problem.clear();
  opened = temporary_cache().path(problem);
  return opened.empty() ? OwnedDescriptor() : open_private_directory(opened, problem);
}

enum class Found { absent, changed, whole };

// The module KEY.so opened and hashed through one descriptor, against the
// digest recorded beside it.
Found open_checked_module(int cache, const std::string& key, OwnedDescriptor& module) {
  module = OwnedDescriptor(::openat(cache, (key + ".so").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (module.get() < 0) return errno == ENOENT ? Found::absent : Found::changed;
  struct stat status;
  if (::fstat(module.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    return Found::changed;
  }
  const std::string recorded = read_small_file(cache, key + ".sha256");
  const std::string digest = sha256_hex_of_file(module.get());
  return !digest.empty() && recorded == digest + "\n" ? Found::whole : Found::changed;
}

// Takes the lock, saying every few seconds that we wait and for how long.
bool lock_waiting(int lock, std::string& problem) {
  const auto start = std::chrono::steady_clock::now();
  int reported = 0;
  while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      problem = system_problem("cannot lock the model's module");
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    if (waited.count() >= reported + waiting_report_seconds) {
      reported = static_cast<int>(waited.count());
      std::cerr << "waiting for another process compiling this model (" << reported << " s)\n";
    }
  }
  return true;
}

// Under the lock nobody else builds KEY: any other KEY.* entry than the
// module, its digest and its lock was left by a compile that was killed.
void remove_stale_temporaries(int cache, const std::string& key) {
  const int listed = ::dup(cache);
  DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
  if (listing == nullptr) {
    if (listed >= 0) ::close(listed);
    return;
  }
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.rfind(key + ".", 0) == 0 && name != key + ".so" && name != key + ".sha256" && name != key + ".lock") {
      stale.push_back(name);
    }
  }
  ::closedir(listing);
  for (const std::string& name : stale) remove_entry_at(cache, name);
}

// Compiles in KEY.PID.build, a directory of our own in the cache, then
// records the digest and renames both into place; `module` is left open on
// the module that was hashed.
bool build_module(const std::string& source, const ModuleCompiler& compiler, const CompileLimits& limits,
                  int cache, const std::string& key, OwnedDescriptor& module, std::string& problem) {
  // 1. The build directory and the source in it.
  const std::string build_name = key + "." + std::to_string(::getpid()) + ".build";
  if (::mkdirat(cache, build_name.c_str(), 0700) != 0) {
    problem = system_problem("cannot write in the module cache");
    return false;
  }
  OwnedDescriptor build(::openat(cache, build_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  bool ok = build.get() >= 0 && write_synced_file(build.get(), "module.cpp", source);
  if (!ok) problem = system_problem("cannot write in the module cache");
  // 2. The compiler works in that directory, on names relative to it.
  std::vector<std::string> arguments = compiler.flags;
  for (const char* item : {"-x", "c++", "module.cpp", "-o", "module.so"}) arguments.emplace_back(item);
  ok = ok && run_compiler_process(compiler.program, arguments, compiler.environment, build.get(), limits, problem);
  // 3. Its digest through the descriptor we keep, synced, then both in place.
  if (ok) {
    module = OwnedDescriptor(::openat(build.get(), "module.so", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const std::string digest = module.get() < 0 ? std::string() : sha256_hex_of_file(module.get());
    ok = !digest.empty() && ::fsync(module.get()) == 0 && write_synced_file(build.get(), "module.sha256", digest + "\n") &&
         ::renameat(build.get(), "module.sha256", cache, (key + ".sha256").c_str()) == 0 &&
         ::renameat(build.get(), "module.so", cache, (key + ".so").c_str()) == 0 && ::fsync(cache) == 0;
    if (!ok) problem = system_problem("cannot store the compiled module in the module cache");
  }
  remove_entry_at(cache, build_name);
  return ok;
}

}  // namespace

ModuleCompiler configured_module_compiler() {
  ModuleCompiler c;
  c.program = ESTIMATOR_MODULE_COMPILER;
  c.identity = ESTIMATOR_MODULE_COMPILER_IDENTITY;
  c.environment = {"PATH=" ESTIMATOR_MODULE_COMPILER_PATH, "LANG=C"};
  // Every operation rounded on its own; library calls for the functions
  // that are not exact operations, never a value folded at compile time
  // (which could differ from the library's result in the last bit).
  c.flags = {"-std=c++20", "-O3", "-fPIC", "-shared", "-fvisibility=hidden", "-ffp-contract=off", "-fno-fast-math",
             "-fno-builtin-exp", "-fno-builtin-log", "-fno-builtin-log10", "-fno-builtin-pow", "-fno-builtin-sin",
             "-fno-builtin-cos", "-fno-builtin-tan", "-fno-builtin-tanh", "-w", "-pipe"};
  for (const char* directory : {ESTIMATOR_MODULE_INCLUDE_DIRECTORIES}) {
    if (directory[0] == '/' && std::string(directory) != "/usr/include") {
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

CompileLimits compile_limits_for_weight(long long weight) {
  // Measured on one core: a weight of about 13,000 took 191 s and 5.5 GB;
  // small models take a few seconds and well under 1 GB. The limits leave
  // several times that and stop at half an hour and 16 GiB.
  CompileLimits limits;
  limits.cpu_seconds = static_cast<long>(std::min<long long>(1800, 120 + weight / 10));
  limits.wall_seconds = 2 * limits.cpu_seconds + 60;
  limits.memory_bytes = std::min<long long>(16LL << 30, (2LL << 30) + weight * (512LL << 10));
  return limits;
}

bool find_or_build_module(const std::string& source, const ModuleCompiler& compiler, const CompileLimits& limits,
                          const std::filesystem::path& cache, CachedModule& module, std::string& problem) {
  // 1. The key: the source and everything that turns it into code.
  std::string recipe = source + "\n" + compiler.program + "\n" + compiler.identity + "\n";
  for (const std::string& flag : compiler.flags) recipe += flag + "\n";
  for (const std::string& variable : compiler.environment) recipe += variable + "\n";
  const std::string key = sha256_hex(recipe);
  std::filesystem::path directory;
  const OwnedDescriptor cache_directory = open_cache(cache, directory, problem);
  if (cache_directory.get() < 0) return false;
  const int at = cache_directory.get();
  module.path = directory / (key + ".so");
  module.compiled = false;
  // 2. A module renamed into place whose bytes match its digest is used.
  if (open_checked_module(at, key, module.file) == Found::whole) return true;
  // 3. Otherwise one process compiles while the others wait on the lock,
  //    then find the module in place.
  const OwnedDescriptor lock(::openat(at, (key + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (lock.get() < 0) {
    problem = system_problem("cannot open the lock of " + module.path.string());
    return false;
  }
  if (!lock_waiting(lock.get(), problem)) return false;
  const Found found = open_checked_module(at, key, module.file);
  if (found == Found::whole) return true;
  if (found == Found::changed) {
    std::cerr << "the model module " << module.path.string() << " was changed since it was compiled: rebuilding\n";
  }
  remove_stale_temporaries(at, key);
  ::unlinkat(at, (key + ".so").c_str(), 0);
  module.compiled = build_module(source, compiler, limits, at, key, module.file, problem);
  return module.compiled;  // closing the lock's descriptor releases it
}

}  // namespace estimator
