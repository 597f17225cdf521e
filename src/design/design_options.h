#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "design/design_criterion.h"
#include "design/exchange_search.h"

namespace estimator {

// The options of `estimator-study design` as typed, and their validated
// form. Validation accepts a level from above 0 to 100 (per cent), a point
// count from 2 to 100 and at most the number of candidates, a candidate
// step from 1 to 9998 (at least two candidates), 1 to 1000 starts and any
// 32-bit seed, and 0 to 10000 replicates of a checking study (0: none),
// whose base seed is the design's seed and must then leave seed .. seed +
// replicates - 1 within 1 .. 2^31 - 1; each value must be one whole number
// token; the estimator (--for) is one of genetic, refined, multistart,
// weighted. Anything else is one line naming the option and what is wrong.
// Plain data.

inline constexpr double max_design_level = 100.0;  // per cent
inline constexpr int min_design_points = 2;
inline constexpr int max_design_points = 100;
inline constexpr int max_candidate_step = 9998;
inline constexpr int default_candidate_step = 10;
// A cvodes model's candidates: --candidates K even times k * final_time / K.
inline constexpr int default_adaptive_candidates = 1000;
inline constexpr int max_adaptive_candidates = 100000;
inline constexpr int max_design_restarts = 1000;
inline constexpr int max_verify_replicates = 10000;

struct DesignSettings {
  double level = 0.0;
  DesignCriterion criterion;
  int candidate_step = 10;
  ExchangeSettings exchange;  // points, restarts, seed
  int verify_replicates = 0;  // 0: no checking study; its base seed is exchange.seed
  Estimator estimator = Estimator::multistart;  // the design's and the checking study's estimator
};

struct DesignOptions {
  std::filesystem::path directory;  // needs initial_data.txt and exact_parameters.txt
  std::string level;                // per cent, required
  std::string points;               // required
  std::string criterion = "d";
  std::string candidates;  // empty: 10 (a cvodes model: 1000 even times)
  std::string seed = std::to_string(default_design_seed);
  std::string restarts = "5";
  std::string verify = "0";  // replicates of the checking study; 0: none
  std::string for_estimator = "multistart";  // whose covariance the design optimises
  std::filesystem::path out;
  // Empty: the built-in model; else a model file of any parameter count
  // (the directory then sized by it; --verify's study runs on the model).
  std::filesystem::path model_file;
  int threads = 0;  // the checking study's replicates side by side; 0: one per processor

  // Empty on success (with `settings` filled), otherwise the one-line
  // problem naming the option and its allowed range.
  std::string validate(DesignSettings& settings) const;
  // The same for a model of the given parameter names (se:NAME) and grid
  // steps (the candidates).
  std::string validate(DesignSettings& settings, const std::vector<std::string>& names, int steps) const;
  // The same for a cvodes model: --candidates is the count of even times
  // (2 to max_adaptive_candidates, default default_adaptive_candidates;
  // into `candidate_count`), each of them a candidate.
  std::string validate_adaptive(DesignSettings& settings, const std::vector<std::string>& names,
                                int& candidate_count) const;
};

}  // namespace estimator
