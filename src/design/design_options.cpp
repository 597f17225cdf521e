/*
 * Turns the option texts of a design run into typed settings, or into one line of text that names
 * the first option found wrong. Each text goes through a strict whole-token parser and a range
 * check before its value is stored. The checks run in a fixed order because later ones use earlier
 * results: the candidate step bounds the point count, and the seed is tested against the replicate
 * count. The adaptive entry point reuses the same chain by treating its even times as a grid on
 * which each step is a candidate.
 */
#include "design/design_options.h"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "common/message_text.h"
#include "common/number_text.h"
#include "design/point_information.h"

namespace estimator {

namespace {

// Succeeds when the one number spans the entire text and lies in low .. high. from_chars skips no
// blanks and takes no plus sign, so " 5", "+5" and "5x" all fail. The range is tested in long
// long, so 3000000000 is refused as a seed and not wrapped. A number outside the range has already
// been written to value, so callers must go by the result.
bool whole_int(const std::string& text, long long low, long long high, long long& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && !text.empty() && value >= low && value <= high;
}

// strtod itself skips leading blanks, hence the test of the first character; a trailing character
// shows as stop falling short of the end. The isfinite test is needed because strtod also reads
// "inf" and "nan" as numbers.
bool whole_double(const std::string& text, double& value) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // reject a good number.
  errno = 0;
  char* stop = nullptr;
  value = std::strtod(text.c_str(), &stop);
  return errno == 0 && stop == text.c_str() + text.size() && std::isfinite(value);
}

std::string quoted(const std::string& text) {
  // (Appended piece by piece: GCC 12 warns falsely about chains of string +.)
  std::string q = "'";
  q.append(one_line(text)).append("'");
  return q;
}

}  // namespace

std::string DesignOptions::validate(DesignSettings& settings) const {
  return validate(settings, std::vector<std::string>(std::begin(parameter_names), std::end(parameter_names)), step_count);
}

// Settings are written as each option passes, so a failure leaves the earlier ones already
// replaced: a bad --points comes after level, criterion, estimator and candidate step were stored.
// Use settings only when the returned text is empty.
std::string DesignOptions::validate(DesignSettings& settings, const std::vector<std::string>& names, int steps) const {
  const DesignOptions& options = *this;
  double level = 0.0;
  if (!whole_double(options.level, level) || !(level > 0.0) || level > max_design_level) {
    return "--level must be a number above 0 and at most " + exact_number(max_design_level) + " (per cent), not " +
           quoted(options.level);
  }
  settings.level = level;
  const auto criterion = parse_design_criterion(options.criterion, names);
  if (!criterion) {
    std::string allowed = "d, a, e";
    // The message offers the names of the model at hand: for k1 and k2 it ends "d, a, e, se:k1,
    // se:k2".
    for (const std::string& name : names) allowed += ", se:" + name;
    return "--criterion: " + quoted(options.criterion) + " is not one of " + allowed;
  }
  settings.criterion = *criterion;
  const auto estimator = parse_estimator(options.for_estimator);
  if (!estimator) return "--for: " + unknown_estimator(options.for_estimator);
  settings.estimator = *estimator;
  long long step = 0;
  // The default is turned into text so that it passes through the same parse and range check as a
  // typed step.
  const std::string candidates = options.candidates.empty() ? std::to_string(default_candidate_step) : options.candidates;
  if (!whole_int(candidates, 1, max_candidate_step, step)) {
    return "--candidates must be a whole number from 1 to " + std::to_string(max_candidate_step) + ", not " +
           quoted(candidates);
  }
  settings.candidate_step = static_cast<int>(step);
  // Counted from the same function that lists the candidates, so the limit on points follows both
  // the step and the grid length.
  const long long candidate_count = static_cast<long long>(candidate_indices(settings.candidate_step, steps).size());
  long long points = 0;
  if (!whole_int(options.points, min_design_points, max_design_points, points)) {
    return "--points must be a whole number from " + std::to_string(min_design_points) + " to " +
           std::to_string(max_design_points) + ", not " + quoted(options.points);
  }
  if (points > candidate_count) {
    return "--points " + std::to_string(points) + " exceeds the " + std::to_string(candidate_count) +
           " candidates of --candidates " + std::to_string(step);
  }
  settings.exchange.points = static_cast<int>(points);
  long long restarts = 0;
  if (!whole_int(options.restarts, 1, max_design_restarts, restarts)) {
    return "--restarts must be a whole number from 1 to " + std::to_string(max_design_restarts) + ", not " +
           quoted(options.restarts);
  }
  settings.exchange.restarts = static_cast<int>(restarts);
  long long seed = 0;
  if (!whole_int(options.seed, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), seed)) {
    return "--seed must be a whole number from -2147483648 to 2147483647, not " + quoted(options.seed);
  }
  settings.exchange.seed = static_cast<int32_t>(seed);
  long long replicates = 0;
  if (!whole_int(options.verify, 0, max_verify_replicates, replicates)) {
    return "--verify must be a whole number of replicates from 0 to " + std::to_string(max_verify_replicates) +
           ", not " + quoted(options.verify);
  }
  // The checking study seeds replicate r with seed + r, which must stay a
  // positive 32-bit seed.
  if (replicates > 0 && (seed < 1 || seed > std::numeric_limits<int32_t>::max() - (replicates - 1))) {
    // The sum is done in long long and cannot overflow. With 2 replicates the largest base seed is
    // 2147483647 - 1 = 2147483646; with 0 replicates this test is skipped and a negative seed is
    // accepted.
    return "--seed " + std::to_string(seed) + " cannot be the base seed of " + std::to_string(replicates) +
           " replicates of --verify: seed .. seed + replicates - 1 must lie in 1 .. 2147483647";
  }
  settings.verify_replicates = static_cast<int>(replicates);
  return "";
}

std::string DesignOptions::validate_adaptive(DesignSettings& settings, const std::vector<std::string>& names,
                                             int& candidate_count) const {
  // An empty option keeps this default; otherwise whole_int overwrites it with the typed count.
  long long count = default_adaptive_candidates;
  if (!candidates.empty() && !whole_int(candidates, 2, max_adaptive_candidates, count)) {
    return "--candidates must be a whole number from 2 to " + std::to_string(max_adaptive_candidates) +
           " (even times on a cvodes model), not " + quoted(candidates);
  }
  // Works on a copy since the shared validation reads candidates as a grid step, while here the
  // option holds a count. With step "1" and the count passed as the number of grid steps,
  // settings.candidate_step ends up as 1.
  DesignOptions every_time = *this;
  every_time.candidates = "1";
  if (std::string bad = every_time.validate(settings, names, static_cast<int>(count)); !bad.empty()) return bad;
  // Set on success alone; after an error the caller's count is unchanged.
  candidate_count = static_cast<int>(count);
  return "";
}

}  // namespace estimator
