#include "pictures/gnuplot_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "common/scoped_signal.h"

extern char** environ;

namespace estimator {

namespace {

// A file descriptor that closes itself.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

volatile std::sig_atomic_t pending_signal = 0;

extern "C" void remember_signal(int signal) { pending_signal = signal; }

// How long a wait for the child sleeps before it looks for a signal again.
constexpr int poll_milliseconds = 20;

// The script into a non-blocking pipe, a piece whenever there is room, so
// that a remembered signal is heard even while gnuplot is not reading.
bool write_all(int fd, const std::string& text) {
  size_t written = 0;
  while (written < text.size()) {
    if (pending_signal != 0) return false;
    struct pollfd ready {fd, POLLOUT, 0};
    if (::poll(&ready, 1, poll_milliseconds) <= 0) continue;
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    written += static_cast<size_t>(n);
  }
  return true;
}

// Waits for the child; on a remembered signal kills it first. False when
// the child could not be waited for.
bool wait_for_child(pid_t child, int& status) {
  for (;;) {
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) return true;
    if (done < 0 && errno != EINTR) return false;
    if (pending_signal != 0) {
      ::kill(child, SIGKILL);
      while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return false;
      }
      return true;
    }
    ::poll(nullptr, 0, poll_milliseconds);
  }
}

// The line of the child's error stream that says what went wrong: gnuplot
// echoes the offending command, a caret line, then "line N: reason", after
// any number of "line N: warning: ..." lines; without such a line, the
// first non-empty one.
std::string first_error_line(int fd) {
  std::string text;
  if (::lseek(fd, 0, SEEK_SET) == 0) {
    char buffer[4096];
    ssize_t n;
    while (text.size() < 65536 && (n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  }
  std::string first;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    const size_t begin = line.find_first_not_of(" \t^");
    if (begin == std::string::npos) continue;
    line = line.substr(begin);
    if (line.rfind("line ", 0) == 0 && line.find("warning:") == std::string::npos) return line;
    if (first.empty()) first = line;
  }
  return first;
}

GnuplotOutcome failed(const std::string& message) { return {GnuplotOutcome::Status::failed, message}; }

}  // namespace

DeferredInterrupts::DeferredInterrupts() {
  pending_signal = 0;
  struct sigaction remember {};
  remember.sa_handler = remember_signal;
  sigemptyset(&remember.sa_mask);
  remember.sa_flags = 0;  // no SA_RESTART: a blocked call returns at once
  for (const auto& [signal, previous] : {std::pair{SIGINT, &previous_int_}, std::pair{SIGTERM, &previous_term_}}) {
    sigaction(signal, nullptr, previous);
    // A signal the caller ignores (a job started with nohup or in the
    // background) stays ignored.
    if (previous->sa_handler != SIG_IGN) sigaction(signal, &remember, nullptr);
  }
}

DeferredInterrupts::~DeferredInterrupts() {
  sigaction(SIGINT, &previous_int_, nullptr);
  sigaction(SIGTERM, &previous_term_, nullptr);
  const int signal = pending_signal;
  pending_signal = 0;
  if (signal != 0) std::raise(signal);
}

int DeferredInterrupts::pending() { return pending_signal; }

std::filesystem::path find_on_path(const std::string& name, const std::string& path_variable) {
  size_t start = 0;
  while (start <= path_variable.size()) {
    size_t end = path_variable.find(':', start);
    if (end == std::string::npos) end = path_variable.size();
    const std::string directory = path_variable.substr(start, end - start);
    start = end + 1;
    if (directory.empty()) continue;
    const std::filesystem::path candidate = std::filesystem::path(directory) / name;
    struct stat info {};
    if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return {};
}

std::string current_path_variable() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
}

GnuplotOutcome run_gnuplot_program(const std::filesystem::path& program, const std::string& script,
                                   const std::filesystem::path& directory) {
  const std::string name = program.filename().string();
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return failed(name + ": cannot make a pipe: " + std::strerror(errno));
  Descriptor read_end(ends[0]), write_end(ends[1]);
  // The child's messages go to an unnamed temporary file: read only after it
  // exits, so a chatty child can never block on a full pipe.
  std::FILE* messages = std::tmpfile();
  if (messages == nullptr) return failed(name + ": cannot make a temporary file: " + std::strerror(errno));
  const Descriptor message_fd(::dup(fileno(messages)));
  std::fclose(messages);
  if (message_fd.get() < 0) return failed(name + ": cannot make a temporary file: " + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, read_end.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, message_fd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, message_fd.get(), STDERR_FILENO);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

  std::string program_text = program.string();
  std::vector<char*> arguments = {program_text.data(), nullptr};
  pid_t child = 0;
  const int spawn_error = ::posix_spawn(&child, program_text.c_str(), &actions, &attributes, arguments.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) return failed(name + ": cannot start " + program_text + ": " + std::strerror(spawn_error));
  read_end.reset();

  bool script_sent;
  {
    // SIGPIPE ignored while the script is written, so that a child that
    // exits early makes write() fail instead of killing this process.
    const ScopedSignalHandler ignore_broken_pipe(SIGPIPE, SIG_IGN);
    script_sent = ::fcntl(write_end.get(), F_SETFL, O_NONBLOCK) == 0 && write_all(write_end.get(), script);
  }
  write_end.reset();
  int status = 0;
  if (!wait_for_child(child, status)) {
    return failed(name + ": lost track of the child process: " + std::strerror(errno));
  }
  if (pending_signal != 0) return failed(name + " was stopped: this process received signal " + std::to_string(pending_signal));
  if (WIFSIGNALED(status)) return failed(name + " was killed by signal " + std::to_string(WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0 || !script_sent) {
    const std::string reason = first_error_line(message_fd.get());
    return failed(name + " failed (exit status " + std::to_string(WEXITSTATUS(status)) + ")" +
                  (reason.empty() ? std::string() : ": " + reason));
  }
  return {};
}

GnuplotOutcome run_gnuplot(const std::string& script, const std::filesystem::path& directory,
                           const std::string& path_variable) {
  const std::filesystem::path program = find_on_path(gnuplot_program, path_variable);
  if (program.empty()) {
    return {GnuplotOutcome::Status::missing, std::string(gnuplot_program) +
                                                 " was not found on the PATH: install the Debian package " +
                                                 gnuplot_package + " to draw the pictures"};
  }
  return run_gnuplot_program(program, script, directory);
}

}  // namespace estimator
