#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "cli/study_commands.h"
#include "study/study_definition.h"
#include "study/study_row.h"
#include "study/study_runner.h"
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

// What a command that must succeed prints on stdout.
inline std::string captured_stdout(const std::function<int()>& command) {
  testing::internal::CaptureStdout();
  const int status = command();
  const std::string text = testing::internal::GetCapturedStdout();
  EXPECT_EQ(status, 0);
  return text;
}

// The identity a store is claimed with for a study of this program.
inline estimator::StudyIdentity identity_of(const estimator::StudyDefinition& d) {
  return {d.digest, estimator::program_version(), d.normalised_text, ""};
}

// Runner settings with `threads` threads whose progress goes to a scratch file.
inline estimator::RunnerSettings quiet(int threads) {
  estimator::RunnerSettings settings;
  settings.threads = threads;
  settings.progress_stream = std::tmpfile();
  return settings;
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
