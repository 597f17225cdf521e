#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "experiment/experiment.h"
#include "experiment/model_experiment.h"
#include "usermodel/model_module.h"
#include "study/study_definition.h"
#include "study/study_plan.h"
#include "study/study_row.h"

namespace estimator {

class PetabReplicates;  // study/petab_replicate.h

// The module of a study on a model file, compiled on first use; throws
// std::runtime_error naming the model file when it cannot be built or loaded.
std::unique_ptr<ModelModule> load_study_module(const StudyDefinition& definition);

// The inputs of `key` as StudyReplicates makes them for its workers, on
// the built-in model or a model file (without its module); throws
// std::runtime_error naming a noise file that cannot be read.
void make_study_inputs(const StudyDefinition& definition, const StudyKey& key, ExperimentInputs& inputs);
void make_study_inputs(const StudyDefinition& definition, const StudyKey& key, ModelExperimentInputs& inputs);

// The experiment of each key of a study: its inputs made from the study
// definition and the key, its result turned into a row. One object serves
// all workers; each worker has its own buffers and noise tables.
class StudyReplicates {
 public:
  // Reads the noise tables of a "files" study, simulates a PEtab problem
  // at its exact parameters, and loads the module of a study on a model file (once: the workers share it, read-only); throws
  // std::runtime_error naming the file when a table or the module is bad.
  // `module`, when given, is the study's model's module loaded beforehand
  // (it must outlive this object).
  StudyReplicates(const StudyDefinition& definition, int workers, const ModelModule* module = nullptr);
  ~StudyReplicates();

  // Evaluation settings for every replicate (engine, SIMD target, evaluator factory).
  ExperimentSettings& base_settings() { return base_settings_; }
  // The same for a study on a model file (the evaluator factory).
  ModelExperimentSettings& model_base_settings() { return model_base_settings_; }

  // The inputs of `key`: the study's state and parameters, the key's
  // count, and the noise the key's level and replicate call for.
  void make_inputs(const StudyKey& key, int worker, ExperimentInputs& inputs);
  // The same on the study's model file.
  void make_model_inputs(const StudyKey& key, int worker, ModelExperimentInputs& inputs);
  // The loaded module of a study on a model file; null for the built-in model.
  const ModelModule* module() const { return module_; }

  // Runs the key's experiment on `worker`, the Fisher information at its
  // estimate, and its profiles when the study asks for intervals (the
  // genetic grid for genetic rows, least-squares continuation for the
  // others); throws ReplicateStopped once `stop` is set. The first weighted
  // replicate that leaves points without weight says so on stderr, once.
  StudyRow run(const StudyKey& key, int worker, const std::atomic<bool>& stop);

  // One worker's buffers and noise tables (opaque outside the replicate's code).
  struct Worker;

 private:
  const StudyDefinition& definition_;
  std::unique_ptr<ModelModule> owned_module_;
  const ModelModule* module_ = nullptr;
  std::vector<std::unique_ptr<Worker>> workers_;
  noise_table file_tables_[3];  // levels 5, 10, 15 of a "files" study
  std::vector<std::vector<double>> model_file_tables_[3];  // the same on a model file
  ExperimentSettings base_settings_;
  ModelExperimentSettings model_base_settings_;
  std::atomic<bool> told_points_without_weight_{false};
  std::unique_ptr<PetabReplicates> petab_;  // a study on a PEtab problem
};

}  // namespace estimator
