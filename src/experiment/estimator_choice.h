#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace estimator {

// Which estimator an experiment runs.
enum class Estimator {
  genetic,     // ten genetic searches (the estimator reproduced bit for bit)
  refined,     // each search's best polished by least squares when that lowers it
  multistart,  // least squares from K random starts, then warm starts
  weighted,    // multistart's fits, reweighted point by point by each observable's variance function
};

inline constexpr int default_start_count = 20;
inline constexpr int min_start_count = 1;
inline constexpr int max_start_count = 10000;

// "genetic", "refined", "multistart" or "weighted".
const char* estimator_name(Estimator estimator);

// The estimator of that name, or none for any other text.
std::optional<Estimator> parse_estimator(std::string_view name);

// The problem with a name that is no estimator's, the name escaped to one
// line: "'NAME' is not one of genetic, refined, multistart, weighted". Every
// option and file key that takes an estimator reports it so.
std::string unknown_estimator(std::string_view name);

// The problem with a start count given as text ("" when it is a whole
// number in min_start_count .. max_start_count, which then lands in
// `starts`).
std::string start_count_problem(std::string_view text, int& starts);

}  // namespace estimator
