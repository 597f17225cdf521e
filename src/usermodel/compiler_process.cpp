#include "usermodel/compiler_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace estimator {

namespace {

// Argument and environment vectors built before fork: the child calls only
// async-signal-safe functions (the parent may have other threads).
struct ExecVectors {
  ExecVectors(const std::string& program, const std::vector<std::string>& arguments,
              const std::vector<std::string>& environment)
      : strings{program} {
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    strings.insert(strings.end(), environment.begin(), environment.end());
    for (size_t i = 0; i <= arguments.size(); ++i) argv.push_back(strings[i].data());
    argv.push_back(nullptr);
    for (size_t i = arguments.size() + 1; i < strings.size(); ++i) envp.push_back(strings[i].data());
    envp.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char*> argv, envp;
};

void kill_own_group(int) { ::kill(0, SIGKILL); }

// The compiler itself: output to the pipe, working in our directory, under
// the limits; it dies with the watchdog.
[[noreturn]] void exec_compiler(const ExecVectors& exec, int null_input, int output, int exec_failure,
                                int work_directory, const CompileLimits& limits) {
  struct sigaction plain {};
  plain.sa_handler = SIG_DFL;
  ::sigaction(SIGTERM, &plain, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const rlimit cpu{static_cast<rlim_t>(limits.cpu_seconds), static_cast<rlim_t>(limits.cpu_seconds + 1)};
  const rlimit memory{static_cast<rlim_t>(limits.memory_bytes), static_cast<rlim_t>(limits.memory_bytes)};
  if (::dup2(null_input, 0) >= 0 && ::dup2(output, 1) >= 0 && ::dup2(output, 2) >= 0 &&
      ::fchdir(work_directory) == 0 && ::setrlimit(RLIMIT_CPU, &cpu) == 0 && ::setrlimit(RLIMIT_AS, &memory) == 0) {
    ::execve(exec.argv[0], exec.argv.data(), exec.envp.data());
  }
  const int why = errno;
  [[maybe_unused]] const ssize_t told = ::write(exec_failure, &why, sizeof why);
  ::_exit(127);
}

// The leader of the compiler's process group: when our thread dies it kills
// the whole group, so no compiler process outlives us; otherwise it passes
// the compiler's exit status on.
[[noreturn]] void watch_compiler(pid_t parent, const ExecVectors& exec, int null_input, int output,
                                 int exec_failure, int work_directory, const CompileLimits& limits) {
  ::setpgid(0, 0);
  struct sigaction killer {}, plain {};
  killer.sa_handler = kill_own_group;
  ::sigaction(SIGTERM, &killer, nullptr);
  plain.sa_handler = SIG_DFL;  // a parent's ignored SIGCHLD would hide the compiler's status
  ::sigaction(SIGCHLD, &plain, nullptr);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) kill_own_group(0);
  const pid_t compiler = ::fork();
  if (compiler == 0) exec_compiler(exec, null_input, output, exec_failure, work_directory, limits);
  if (compiler < 0) ::_exit(126);
  ::close(output);  // the pipe ends when the compiler's processes are done
  ::close(null_input);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = ::waitpid(compiler, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited == compiler && WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  kill_own_group(0);  // its own children may be left: none survives it
  ::_exit(125);
}

// Reads the compiler's output (kept to 64 KiB, so it never blocks on a full
// pipe) until it ends or the wall limit passes; then the group is killed.
bool drain_within(int output, pid_t group, long wall_seconds, std::string& diagnostics) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wall_seconds);
  bool in_time = true;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{output, POLLIN, 0};
    const int polled = ::poll(&ready, 1, in_time ? static_cast<int>(std::max<long long>(0, left.count())) : 1000);
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0 && in_time) {
      ::kill(-group, SIGKILL);
      in_time = false;
      continue;
    }
    const ssize_t got = polled > 0 ? ::read(output, buffer, sizeof buffer) : 0;
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (diagnostics.size() < 65536) diagnostics.append(buffer, static_cast<size_t>(got));
  }
  return in_time;
}

bool says_memory_ran_out(const std::string& diagnostics) {
  for (const char* sign : {"memory exhausted", "Cannot allocate memory", "out of memory", "std::bad_alloc",
                           "failed to map segment"}) {
    if (diagnostics.find(sign) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string first_error_line(const std::string& diagnostics) {
  std::string first;
  for (size_t start = 0; start < diagnostics.size();) {
    size_t end = diagnostics.find('\n', start);
    if (end == std::string::npos) end = diagnostics.size();
    const std::string line = diagnostics.substr(start, end - start);
    start = end + 1;
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (first.empty()) first = line;
    bool context = line.rfind("In file included from", 0) == 0 || line.find_first_of(" \t") == 0;
    for (const char* sign : {": note:", ": In function", ": In member function", ": In instantiation of",
                             ": At global scope", ": required from"}) {
      context = context || line.find(sign) != std::string::npos;
    }
    if (!context) return line;
  }
  return first;
}

bool run_compiler_process(const std::string& program, const std::vector<std::string>& arguments,
                          const std::vector<std::string>& environment, int work_directory,
                          const CompileLimits& limits, std::string& problem) {
  // 1. Everything the children need, made before fork.
  const ExecVectors exec(program, arguments, environment);
  int output[2], exec_failure[2];
  const int null_input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_input < 0 || ::pipe2(output, O_CLOEXEC) != 0) {
    problem = "cannot start the compiler " + program + ": " + std::strerror(errno);
    if (null_input >= 0) ::close(null_input);
    return false;
  }
  if (::pipe2(exec_failure, O_CLOEXEC) != 0) {
    problem = "cannot start the compiler " + program + ": " + std::strerror(errno);
    for (const int fd : {null_input, output[0], output[1]}) ::close(fd);
    return false;
  }
  // 2. The watchdog and, under it, the compiler.
  const pid_t parent = ::getpid();
  const pid_t watchdog = ::fork();
  if (watchdog == 0) watch_compiler(parent, exec, null_input, output[1], exec_failure[1], work_directory, limits);
  for (const int fd : {null_input, output[1], exec_failure[1]}) ::close(fd);
  if (watchdog < 0) {
    problem = "cannot start the compiler " + program + ": " + std::strerror(errno);
    ::close(output[0]);
    ::close(exec_failure[0]);
    return false;
  }
  ::setpgid(watchdog, watchdog);  // also here, so the group exists before any kill of ours
  // 3. Its output, its end and what it used.
  std::string diagnostics;
  const bool in_time = drain_within(output[0], watchdog, limits.wall_seconds, diagnostics);
  ::close(output[0]);
  int status = -1;  // not an exit, should the wait fail
  rusage usage{};
  while (::wait4(watchdog, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  int exec_errno = 0;
  const bool not_started = ::read(exec_failure[0], &exec_errno, sizeof exec_errno) == sizeof exec_errno;
  ::close(exec_failure[0]);
  if (in_time && WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  // 4. One line: what stopped it.
  const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + 1e-6 * (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
  const std::string too_large = ": the model is too large to compile here";
  if (not_started) {
    problem = "cannot start the compiler " + program + ": " + std::strerror(exec_errno);
  } else if (!in_time) {
    problem = "compiling the model's module took longer than " + std::to_string(limits.wall_seconds) + " s" + too_large;
  } else if (cpu + 1.0 >= static_cast<double>(limits.cpu_seconds)) {
    problem = "compiling the model's module used more than " + std::to_string(limits.cpu_seconds) +
              " s of processor time" + too_large;
  } else if (says_memory_ran_out(diagnostics)) {
    problem = "compiling the model's module needed more than " + std::to_string(limits.memory_bytes >> 20) +
              " MiB of memory" + too_large;
  } else {
    problem = "the compiler " + program + " failed on a generated model module: " + first_error_line(diagnostics);
  }
  return false;
}

}  // namespace estimator
