#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "experiment/experiment.h"
#include "study/study_definition.h"
#include "study/study_plan.h"
#include "study/study_row.h"

namespace estimator {

// The experiment of each key of a study: its inputs made from the study
// definition and the key, its result turned into a row. One object serves
// all workers; each worker has its own buffers and noise tables.
class StudyReplicates {
 public:
  // Reads the noise tables of a "files" study; throws std::runtime_error
  // naming the file when one is bad.
  StudyReplicates(const StudyDefinition& definition, int workers);
  ~StudyReplicates();

  // Evaluation settings for every replicate (engine, SIMD target, evaluator factory).
  ExperimentSettings& base_settings() { return base_settings_; }

  // The inputs of `key`: the study's state and parameters, the key's
  // count, and the noise the key's level and replicate call for.
  void make_inputs(const StudyKey& key, int worker, ExperimentInputs& inputs);

  // Runs the key's experiment on `worker`, the Fisher information at its
  // estimate, and its profiles when the study asks for intervals (the
  // genetic grid for genetic rows, least-squares continuation for the
  // others); throws ReplicateStopped once `stop` is set. The first weighted
  // replicate that leaves points without weight says so on stderr, once.
  StudyRow run(const StudyKey& key, int worker, const std::atomic<bool>& stop);

 private:
  struct Worker;
  const StudyDefinition& definition_;
  std::vector<std::unique_ptr<Worker>> workers_;
  noise_table file_tables_[3];  // levels 5, 10, 15 of a "files" study
  ExperimentSettings base_settings_;
  std::atomic<bool> told_points_without_weight_{false};
};

}  // namespace estimator
