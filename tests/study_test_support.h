#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/study_commands.h"
#include "study/study_row.h"
#include "study/study_store.h"

namespace test_support {

// True when two values hold the same bytes: rows are compared bit for bit,
// so NaN equals NaN and 0 differs from -0.
template <class T>
bool same_bits(const T& a, const T& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// An array of a result against a row's sized list of the same values.
template <class T, size_t N, size_t Capacity, size_t DefaultSize>
bool same_bits(const std::array<T, N>& a, const estimator::SizedArray<T, Capacity, DefaultSize>& b) {
  return b.size() == N && std::memcmp(a.data(), b.data(), sizeof a) == 0;
}

// Runs `study` (shard "K/N", T threads) into `database` through the run
// command and returns every stored row; a failed run fails the test.
inline std::vector<estimator::StudyRow> run_study_rows(const std::filesystem::path& study,
                                                       const std::filesystem::path& database,
                                                       const std::string& shard, int threads) {
  estimator::RunCommandOptions options;
  options.study_file = study;
  options.database = database;
  options.shard = shard;
  options.threads = threads;
  EXPECT_EQ(estimator::run_study_command(options), 0) << shard;
  return estimator::StudyStore(database, estimator::StudyStore::Mode::open_existing).rows();
}

}  // namespace test_support
