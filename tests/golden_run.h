#pragma once

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "estimation/search_hooks.h"

namespace test_support {

// The files a run writes beside its inputs.
inline const char* const result_files[] = {"estimated_parameters.txt", "relative_error.txt", "DP_for_est_param.txt"};

// The golden run: the example data with 4 measurements, seed 1765000000.
// Its expected files were made with the scalar reference evaluation.
inline const std::filesystem::path golden_directory = std::filesystem::path(GOLDEN_DIR) / "count4_seed1765000000";

// What a run tells its observer of each search: the weights it ran under,
// its last generation and its final best functional.
struct SearchRecord : estimator::SearchObserver {
  struct Search {
    std::array<double, estimator::observable_count> variances{};
    int last_generation = 0;
    double final_best = 0.0;
  };
  std::vector<Search> searches;

  void search_started(int, const double* variances) override {
    Search search;
    for (int k = 0; k < estimator::observable_count; ++k) search.variances[static_cast<size_t>(k)] = variances[k];
    searches.push_back(search);
  }
  void generation_finished(int generation, double best) override {
    searches.back().last_generation = generation;
    searches.back().final_best = best;
  }
};

// The record as text, one search to a line: its last generation, its final
// best functional and its weights, each number printed exactly.
inline std::string searches_text(const SearchRecord& record) {
  std::string text;
  char line[256];
  for (const SearchRecord::Search& s : record.searches) {
    std::snprintf(line, sizeof line, "%d %.17g %.17g %.17g %.17g\n", s.last_generation, s.final_best, s.variances[0],
                  s.variances[1], s.variances[2]);
    text += line;
  }
  return text;
}

// The golden run's searches as the golden-run tests check them.
inline const std::filesystem::path golden_searches_file = golden_directory / "searches.txt";

inline SearchRecord read_searches(const std::filesystem::path& file) {
  SearchRecord record;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    SearchRecord::Search s;
    fields >> s.last_generation >> s.final_best >> s.variances[0] >> s.variances[1] >> s.variances[2];
    record.searches.push_back(s);
  }
  return record;
}

}  // namespace test_support
