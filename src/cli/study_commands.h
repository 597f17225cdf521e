#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "study/study_definition.h"
#include "study/study_store.h"

namespace estimator {

// The subcommands of estimator-study that run and read a study database.
// Each returns the process exit status and reports a failure as one line on
// stderr (report_failure).

struct RunCommandOptions {
  std::filesystem::path study_file;
  std::filesystem::path database;
  std::string shard = "0/1";
  int threads = 0;  // 0: one per available processor
  // A database named by a symbolic link is refused instead of followed.
  bool refuse_linked_database = false;

  // Empty when the shard reads as K/N or slurm and the threads lie in
  // 0 .. max_requested_threads, otherwise one line naming the option.
  std::string validate() const;
};
int run_study_command(const RunCommandOptions& options);

int merge_command(const std::filesystem::path& merged, const std::vector<std::filesystem::path>& shards);
// Writes the canonical model file of `model_file` (a model file or an SBML
// file) to `out`; 1 with one line on stderr and nothing written when the
// model is refused or `out` cannot be written.
int convert_command(const std::filesystem::path& model_file, const std::filesystem::path& out);
int summary_command(const std::filesystem::path& database, bool csv);
int export_command(const std::filesystem::path& database, bool with_timing);

struct ReproduceOptions {
  std::filesystem::path database;
  double level = 0.0;
  int count = 0;
  std::string plan;  // a named plan by its name, in place of `count`
  int replicate = 0;
  std::string estimator;  // empty: genetic, or a PEtab study's multistart
  std::filesystem::path directory;

  // Empty when the estimator is empty or one of the four, otherwise one
  // line naming --estimator and the names it takes. (Level, plan and
  // replicate are checked against the study's keys.)
  std::string validate() const;
};
int reproduce_command(const ReproduceOptions& options);

}  // namespace estimator
