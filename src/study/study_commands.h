#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "study/study_definition.h"
#include "study/study_store.h"

// The subcommands of estimator-study. Each returns the process exit status
// and reports a failure as one line on stderr.

struct RunCommandOptions {
  std::filesystem::path study_file;
  std::filesystem::path database;
  std::string shard = "0/1";
  int threads = 0;  // 0: one per available processor
};
int run_study_command(const RunCommandOptions& options);

int merge_command(const std::filesystem::path& merged, const std::vector<std::filesystem::path>& shards);
int summary_command(const std::filesystem::path& database, bool csv);
int export_command(const std::filesystem::path& database, bool with_timing);

struct ReproduceOptions {
  std::filesystem::path database;
  double level = 0.0;
  int count = 0;
  int replicate = 0;
  std::filesystem::path directory;
};
int reproduce_command(const ReproduceOptions& options);

// Prints "estimator-study: MESSAGE" on stderr and returns the exit status 1.
int report_failure(const std::string& message);

// Opens a study database for reading results: it must hold at least its
// identity, from which `definition` is rebuilt. With check_noise_files the
// noise tables must still be those the study read (reproducing needs them;
// reading results does not). Throws StoreError naming the database.
void open_study_results(const std::filesystem::path& database, std::unique_ptr<StudyStore>& store,
                        StudyDefinition& definition, bool check_noise_files);

// Writes `content` to `file` by way of a temporary name in the same
// directory and a rename, so that a reader never sees half a file. Returns
// an empty string on success, otherwise what went wrong.
std::string write_file_atomically(const std::filesystem::path& file, const std::string& content);
