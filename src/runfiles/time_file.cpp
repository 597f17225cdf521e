/*
 * Turns a text file of times into a strictly increasing vector, and for plan files also into a
 * sampling plan. Both public readers go through one line-by-line loop; an infinite final time
 * switches its range check off. The first bad line ends the read with its number in the message.
 * Times are gathered in a local vector and moved to the caller only on success, so a failed read
 * leaves the caller's times as they were.
 */
#include "runfiles/time_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

#include "common/message_text.h"
#include "common/number_text.h"
#include "measurements/even_plan.h"
#include "runfiles/input_files.h"

namespace estimator {

namespace {

// One finite number and nothing else on the line.
bool one_number(const std::string& text, double& value) {
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it, so an old value would refuse a good
  // line. "1e999" fails by errno, "12x" because end stops at the x, an empty text because end does
  // not move, and "nan" or "inf" by isfinite.
  errno = 0;
  value = std::strtod(text.c_str(), &end);
  return end != text.c_str() && *end == '\0' && errno == 0 && std::isfinite(value);
}

}  // namespace

namespace {

// The times of `file`, each (when `final_time` is finite) in (0, final_time].
bool read_times_within(const std::filesystem::path& file, double final_time, std::vector<double>& times,
                       std::string& problem) {
  const std::string name = one_line(file.string());
  std::vector<TextLine> lines;
  if (!read_text_lines(file, lines, problem)) return false;
  std::vector<double> read;
  for (const auto& [line, text] : lines) {
    double t = 0.0;
    if (!one_number(text, t)) {
      problem = name + ": line " + std::to_string(line) + ": \"" + one_line(text) + "\" is not a finite time";
      return false;
    }
    if (std::isfinite(final_time) && !(t > 0.0 && t <= final_time)) {
      problem = name + ": line " + std::to_string(line) + ": the time " + one_line(text) +
                " is outside (0, final_time] = (0, " + one_line(exact_number(final_time)) + "]";
      return false;
    }
    // Comparing with the last accepted time is enough, since those before it already increase:
    // after 1 and 3, a second 3 is a duplicate and a 2 comes after a later time.
    if (!read.empty() && !(t > read.back())) {
      problem = name + ": line " + std::to_string(line) + ": the times must increase (" + one_line(text) +
                (t == read.back() ? " is a duplicate)" : " comes after a later time)");
      return false;
    }
    read.push_back(t);
  }
  if (read.empty()) {
    problem = name + ": no times";
    return false;
  }
  times = std::move(read);
  return true;
}

}  // namespace

bool read_time_file(const std::filesystem::path& file, std::vector<double>& times, std::string& problem) {
  return read_times_within(file, std::numeric_limits<double>::infinity(), times, problem);
}

bool read_plan_time_file(const std::filesystem::path& file, double final_time, std::vector<double>& times,
                         SamplingPlan& plan, std::string& problem) {
  std::vector<double> read;
  if (!read_times_within(file, final_time, read, problem)) return false;
  // The plan is built from the local vector, so times is still untouched if the plan is refused.
  // This message names no line because it concerns the times as a whole.
  const std::string why = plan_of_times(read, final_time, plan);
  if (!why.empty()) {
    problem = one_line(file.string()) + ": " + why;
    return false;
  }
  times = std::move(read);
  return true;
}

}  // namespace estimator
