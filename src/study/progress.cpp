/*
 * Counts finished items and turns the count into a rate and an estimate of the time left. Items
 * done before construction count towards the total but not the rate, so a resumed run does not
 * look faster than it is. The counters are plain members without a lock, so concurrent calls to
 * advance() must be serialised by the caller.
 */
#include "study/progress.h"

#include <cmath>

namespace estimator {

std::string format_duration(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) return "?";
  const long s = std::lround(seconds);
  char text[32];
  // The unit is chosen after rounding: 3599.6 becomes 3600 and prints "1h00m", not "59m60s".
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ldh%02ldm", s / 3600, (s % 3600) / 60);
  } else if (s >= 60) {
    std::snprintf(text, sizeof text, "%ldm%02lds", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lds", s);
  }
  return text;
}

Progress::Progress(std::FILE* stream, bool terminal, int total, int done_before, std::string unit,
                   Clock::duration log_interval)
    : stream_(stream),
      terminal_(terminal),
      total_(total),
      done_(done_before),
      done_before_(done_before),
      unit_(std::move(unit)),
      log_interval_(log_interval),
      start_(Clock::now()),
      last_line_(start_) {}

std::string Progress::status_line(Clock::time_point now) const {
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const int made = done_ - done_before_;
  const double per_minute = elapsed > 0 ? made * 60.0 / elapsed : 0.0;
  // With 50 of 100 done, 40 of them beforehand, and 20 s elapsed, 50 * 20 / 10 gives 100 s,
  // "1m40s". Before the first item NAN prints as "?".
  const double left = made > 0 ? (total_ - done_) * elapsed / made : NAN;
  char text[160];
  std::snprintf(text, sizeof text, "%d/%d %s, %.1f per minute, %s left", done_, total_, unit_.c_str(), per_minute,
                format_duration(left).c_str());
  return text;
}

void Progress::advance(Clock::time_point now) {
  ++done_;
  if (terminal_) {
    constexpr int width = 30;
    const int filled = total_ > 0 ? done_ * width / total_ : width;
    std::string bar(static_cast<size_t>(filled), '#');
    bar.resize(width, '.');
    // The escape erases what a longer previous line left behind.
    std::fprintf(stream_, "\r[%s] %s\033[K", bar.c_str(), status_line(now).c_str());
    drew_ = true;
  } else if (now - last_line_ >= log_interval_ || done_ == total_) {
    std::fprintf(stream_, "progress: %s\n", status_line(now).c_str());
    last_line_ = now;
  }
  std::fflush(stream_);
}

void Progress::finish() {
  if (terminal_ && drew_) std::fprintf(stream_, "\n");
  drew_ = false;
  std::fflush(stream_);
}

}  // namespace estimator
