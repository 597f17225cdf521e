#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "cli/profile_steps.h"
#include "experiment/estimator_choice.h"
#include "experiment/experiment.h"
#include "experiment/model_experiment.h"
#include "profile/fisher_information.h"
#include "profile/profile_continuation.h"
#include "runfiles/model_run_inputs.h"
#include "runfiles/run_inputs.h"
#include "usermodel/model_definition.h"
#include "usermodel/model_module.h"

namespace estimator {

// The run setup that `inspect` and `profile` share, whatever the model. A
// command is one template over the run type: BuiltinRun (the built-in
// six-state model, fixed-size, as the estimator runs it) or ModelRun (a
// model file's model: rk4 with its compiled module, cvodes, SBML). Both
// offer the same operations below, overloaded on the run, so that the
// command makes them in one order; only what the two models write
// differently (their files' formats, the report) stays per run type.
// Nothing here is shared between threads.

// Where a run comes from: its run directory, a plan file replacing the
// even plan (empty: none), and the model file (empty: the built-in model)
// with, when `bounds` is set, the run directory's search box.
struct RunSource {
  std::filesystem::path directory, plan_file, model_file;
  bool bounds = false;
};

// How the run's experiment is run.
struct ExperimentChoice {
  Estimator estimator = Estimator::genetic;
  int starts = default_start_count;
  int threads = 0;  // 0: one per processor; the result does not depend on it
  int32_t seed = 0;
  SearchObserver* observer = nullptr;
};

// The built-in model's run directory (its six inputs) and the clock's
// start (when all six were open, as the estimator starts it).
struct BuiltinRun {
  using Result = ExperimentResult;
  using Buffers = ExperimentBuffers;
  using Context = MeasurementContext;
  RunInputs in;
  int32_t start_tick = 0;
};

// A model file's model, its compiled module (null for a cvodes model), the
// run directory read for it and the clock's start (before the model file
// is read).
struct ModelRun {
  using Result = ModelExperimentResult;
  using Buffers = ModelExperimentBuffers;
  using Context = ModelContext;
  std::filesystem::path model_file;
  ModelDefinition model;
  std::unique_ptr<ModelModule> module;
  ModelRunInputs in;
  int32_t start_tick = 0;
};

// Reads the run directory and, when given, the plan file (whose plan
// replaces the even one). A model run reads the model file first, sizes
// the run directory by it (a plan's indices must lie within the model's
// steps), loads the module (compiling it on first use) and reads the
// search box when `source.bounds` asks. Empty on success, otherwise one
// line naming the file and what is wrong.
std::string load_run(const RunSource& source, BuiltinRun& run);
std::string load_run(const RunSource& source, ModelRun& run);

// The run's experiment into `result` and `buffers`: "" or, for a model
// whose inputs it refuses, one line naming the model file.
std::string run_experiment(const BuiltinRun& run, const ExperimentChoice& choice, ExperimentBuffers& buffers,
                           ExperimentResult& result);
std::string run_experiment(const ModelRun& run, const ExperimentChoice& choice, ModelExperimentBuffers& buffers,
                           ModelExperimentResult& result);

// The evaluation context of the run on the measurements in `buffers`, in
// the run's search box; it points into both.
MeasurementContext context_of(const BuiltinRun& run, const ExperimentBuffers& buffers);
ModelContext context_of(const ModelRun& run, const ModelExperimentBuffers& buffers);

// The Fisher information at the estimate (of the estimator's own
// objective) and fisher.csv, closing with the estimator's predicted errors
// at the exact parameters on the run's plan at the run's noise level (0
// without a noise file). A model run whose solver fails there throws
// std::runtime_error.
LocalView local_view_of(const BuiltinRun& run, const MeasurementContext& context, const ExperimentResult& result,
                        Estimator estimator);
LocalView local_view_of(const ModelRun& run, const ModelContext& context, const ModelExperimentResult& result,
                        Estimator estimator);

// The profile problem of the finished experiment, with the re-fit of each
// profile point: the estimator's own objective (weighted: its per-point
// variances; else the variance estimates), in the run's search box.
ProfileProblem profile_problem_of(const BuiltinRun& run, const ExperimentResult& result, int32_t seed);
ProfileProblem profile_problem_of(const ModelRun& run, const ModelExperimentResult& result, int32_t seed);
std::unique_ptr<ConstrainedFitter> make_refit(const BuiltinRun& run, const MeasurementContext& context,
                                              const ExperimentResult& result, Estimator estimator);
std::unique_ptr<ConstrainedFitter> make_refit(const ModelRun& run, const ModelContext& context,
                                              const ModelExperimentResult& result, Estimator estimator);

}  // namespace estimator
