#pragma once

#include <csignal>

namespace estimator {

// Installs `handler` (or SIG_IGN) for one signal for the object's lifetime
// and puts the previous disposition back when it ends; a signal that cannot
// be installed is left as it was. Signal dispositions are process-wide: make
// one only where no other thread changes the same signal's.
class ScopedSignalHandler {
 public:
  ScopedSignalHandler(int signal, void (*handler)(int)) : signal_(signal) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    installed_ = sigaction(signal, &action, &previous_) == 0;
  }
  ~ScopedSignalHandler() {
    if (installed_) sigaction(signal_, &previous_, nullptr);
  }
  ScopedSignalHandler(const ScopedSignalHandler&) = delete;
  ScopedSignalHandler& operator=(const ScopedSignalHandler&) = delete;

 private:
  int signal_;
  bool installed_ = false;
  struct sigaction previous_ {};
};

}  // namespace estimator
