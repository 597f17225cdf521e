/*
 * Converts estimator names and start counts between text and values, and words the problem when
 * text is not acceptable. Parsing and the error list both go through estimator_name, so the
 * spellings exist in one place.
 */
#include "experiment/estimator_choice.h"

#include <charconv>

#include "common/message_text.h"

namespace estimator {

const char* estimator_name(Estimator estimator) {
  switch (estimator) {
    case Estimator::refined: return "refined";
    case Estimator::multistart: return "multistart";
    case Estimator::weighted: return "weighted";
    // Covers genetic and also any value outside the enumerators.
    default: return "genetic";
  }
}

std::optional<Estimator> parse_estimator(std::string_view name) {
  for (const Estimator e : {Estimator::genetic, Estimator::refined, Estimator::multistart, Estimator::weighted}) {
    if (name == estimator_name(e)) return e;
  }
  return std::nullopt;
}

std::string unknown_estimator(std::string_view name) {
  std::string problem = "'";
  problem.append(one_line(std::string(name))).append("' is not one of ");
  for (const Estimator e : {Estimator::genetic, Estimator::refined, Estimator::multistart, Estimator::weighted}) {
    // The separator is skipped for genetic alone, which works because genetic comes first in the
    // list.
    if (e != Estimator::genetic) problem.append(", ");
    problem.append(estimator_name(e));
  }
  return problem;
}

std::string start_count_problem(std::string_view text, int& starts) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Parsing "12x" succeeds with 12 but stops at the x, so the end check rejects it. A number too
  // large for long long sets the error and is reported the same way.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    std::string problem = "'";
    problem.append(text);
    problem.append("' is not a whole number");
    return problem;
  }
  // The range is checked on the wide value, before the narrowing to int, and `starts` is left
  // untouched on failure.
  if (value < min_start_count || value > max_start_count) {
    std::string problem = "must lie in " + std::to_string(min_start_count) + " .. " + std::to_string(max_start_count) + ", not ";
    problem.append(text);
    return problem;
  }
  starts = static_cast<int>(value);
  return "";
}

}  // namespace estimator
