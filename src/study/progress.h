#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace estimator {

// Progress of long work on a stream: on a terminal a bar redrawn in place
// with the count, the rate and the time left; otherwise (a batch log) a
// plain line at most every `log_interval`, so that logs stay short.
class Progress {
 public:
  using Clock = std::chrono::steady_clock;

  Progress(std::FILE* stream, bool terminal, int total, int done_before, std::string unit,
           Clock::duration log_interval = std::chrono::seconds(10));

  // One more item done.
  void advance(Clock::time_point now = Clock::now());
  // Ends the bar's line (on a terminal).
  void finish();

  int done() const { return done_; }

 private:
  std::string status_line(Clock::time_point now) const;

  std::FILE* stream_;
  bool terminal_;
  int total_;
  int done_;
  int done_before_;
  std::string unit_;
  Clock::duration log_interval_;
  Clock::time_point start_;
  Clock::time_point last_line_;
  bool drew_ = false;
};

// "1h02m", "4m05s", "12s".
std::string format_duration(double seconds);

}  // namespace estimator
