#include "study/study_replicate.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
#include <type_traits>

#include "design/row_covariance.h"
#include "measurements/sampling_plan.h"
#include "profile/fisher_information.h"
#include "profile/least_squares_refit.h"
#include "profile/profile_continuation.h"
#include "profile/profile_output.h"
#include "profile/profile_run.h"
#include "runfiles/input_files.h"
#include "runfiles/model_run_inputs.h"
#include "study/petab_replicate.h"
#include "study/study_noise.h"
#include "study/study_runner.h"

namespace estimator {

struct StudyReplicates::Worker {
  ExperimentBuffers buffers;
  ExperimentInputs inputs;
  int standard_replicate = -1;  // whose standard normal table `standard` (or `model_standard`) holds
  noise_table standard;
  // A study on a model file.
  ModelExperimentBuffers model_buffers;
  ModelExperimentInputs model_inputs;
  std::vector<std::vector<double>> model_standard;
  ModelScratch fisher_scratch;
};

namespace {

// A row's results from an experiment's, on the built-in model or a model
// file (the row already sized for it).
template <class Result>
void fill_row_from(const Result& result, const StudyKey& key, int32_t seed, StudyRow& row) {
  row.key = key;
  row.seed = seed;
  row.estimate = result.estimate;
  row.relative_errors = result.errors.relative_errors;
  row.common_relative_error = result.errors.common_relative_error;
  row.functional = result.functional;
  row.variance_estimates = result.variance_estimates;
  row.generations = result.generations;
  row.status = result.failed() ? RowStatus::failed : RowStatus::ok;
  row.search_gap = result.search_gap;
  // A genetic row keeps the fields it always had: its only failure, a
  // search without a finite result, is what its status already says.
  if (key.estimator != Estimator::genetic && row.status == RowStatus::failed) {
    row.failure_reason = result.failure_reason.empty() ? "failed" : result.failure_reason;
    if (row.failure_reason.size() > max_failure_reason_bytes) row.failure_reason.resize(max_failure_reason_bytes);
  }
}

// The row's own estimator's standard errors from its weighted residuals
// and Jacobian at the estimate; none beyond infinity where the information
// itself is not regular, so that the two kinds agree on what is determined.
template <class Exact>
void fill_estimator_errors(const WeightedJacobian& weighted, Estimator estimator, const Exact& exact, bool regular,
                           StudyRow& row) {
  std::vector<double> scales;
  for (const double x : exact) scales.push_back(x != 0.0 ? std::fabs(x) : 1.0);
  const RowCovariance covariance = row_covariance(weighted, prediction_kind(estimator), scales);
  for (size_t j = 0; j < scales.size(); ++j) {
    row.estimator_standard_errors[j] = regular ? covariance.standard_errors[j] : HUGE_VAL;
    row.wald_quantiles[j] = covariance.quantile;
  }
}

int file_table_index(double level) { return level == 5.0 ? 0 : level == 10.0 ? 1 : 2; }

// The noise file of `level` of a "files" study, read by `read(stream,
// error)`; throws naming the file.
template <class Read>
void read_noise_file(const StudyDefinition& definition, double level, Read read) {
  const std::filesystem::path file = noise_file_path(definition, static_cast<int>(level));
  InputStream stream;
  InputError error;
  if (!open_input(file.parent_path(), file.filename().c_str(), stream, error) || !read(stream.get(), error)) {
    throw std::runtime_error(file.string() + ": " + error.problem);
  }
}

// The built-in model's fixed-size table, or a model file's steps + 1 rows
// of one column per measured component.
void read_file_table(const StudyDefinition& definition, double level, noise_table& table) {
  read_noise_file(definition, level, [&](auto* stream, InputError& error) { return read_noise_table(stream, table, error); });
}

void read_file_table(const StudyDefinition& definition, double level, std::vector<std::vector<double>>& table) {
  const int rows = definition.model->steps + 1, columns = static_cast<int>(definition.model->components.size());
  read_noise_file(definition, level, [&](auto* stream, InputError& error) {
    return read_model_noise_table(stream, rows, columns, table, error);
  });
}

// Stops a replicate between generations once the stop flag is set.
class StopWatcher final : public SearchObserver {
 public:
  explicit StopWatcher(const std::atomic<bool>& stop) : stop_(stop) {}
  void generation_finished(int, double) override { check(); }
  void fit_iteration(int, int, double, int) override { check(); }

 private:
  void check() const {
    if (stop_.load(std::memory_order_relaxed)) throw ReplicateStopped{};
  }

 private:
  const std::atomic<bool>& stop_;
};

}  // namespace

std::unique_ptr<ModelModule> load_study_module(const StudyDefinition& definition) {
  // A cvodes model is integrated by the solver from its parsed tree.
  if (definition.model->integrator == ModelDefinition::Integrator::cvodes) return nullptr;
  std::string problem;
  std::unique_ptr<ModelModule> module = ModelModule::load(*definition.model, problem);
  if (!module) {
    const std::string file = definition.model_file.empty() ? "the study's model" : definition.model_file.string();
    throw std::runtime_error(file + ": " + problem);
  }
  return module;
}

StudyReplicates::StudyReplicates(const StudyDefinition& definition, int workers, const ModelModule* module)
    : definition_(definition), module_(module) {
  for (int w = 0; w < workers; ++w) workers_.push_back(std::make_unique<Worker>());
  base_settings_.thread_count = 1;  // a study runs replicates side by side instead
  // A PEtab problem's replicates are fits of the problem itself.
  if (definition.is_petab) {
    petab_ = std::make_unique<PetabReplicates>(definition);
    return;
  }
  // Only a model file has a module to load.
  if (definition.model && module_ == nullptr) {
    owned_module_ = load_study_module(definition);
    module_ = owned_module_.get();
  }
  if (definition.noise != StudyDefinition::NoiseSource::files) return;
  for (const double level : definition.noise_levels) {
    if (level == 0.0) continue;
    // Each model keeps its tables in its own sizes.
    if (definition.model) {
      read_file_table(definition, level, model_file_tables_[file_table_index(level)]);
    } else {
      read_file_table(definition, level, file_tables_[file_table_index(level)]);
    }
  }
}

StudyReplicates::~StudyReplicates() = default;

void StudyReplicates::make_inputs(const StudyKey& key, int worker, ExperimentInputs& inputs) {
  Worker& w = *workers_[static_cast<size_t>(worker)];
  inputs.initial_state = definition_.initial_state;
  inputs.exact_parameters = definition_.exact_parameters;
  inputs.measurement_count = key.measurement_count;
  if (key.measurement_count < 0) {
    inputs.plan = plan_of_code(definition_, key.measurement_count);
  } else {
    inputs.plan.reset();
  }
  if (key.noise_level == 0.0) {
    inputs.noise.clear();
  } else if (definition_.noise == StudyDefinition::NoiseSource::files) {
    inputs.noise = file_tables_[file_table_index(key.noise_level)];
  } else {
    if (w.standard_replicate != key.replicate) {
      fill_standard_normal_table(noise_seed(definition_, key.replicate), w.standard);
      w.standard_replicate = key.replicate;
    }
    scale_standard_table(w.standard, key.noise_level, inputs.noise);
  }
}

namespace {

// The inputs of a key on a model file; `standard` caches the standard
// normal table of replicate `standard_replicate`.
void model_inputs_of_key(const StudyDefinition& definition, const StudyKey& key,
                         const std::vector<std::vector<double>>* file_tables,
                         std::vector<std::vector<double>>& standard, int& standard_replicate,
                         ModelExperimentInputs& inputs) {
  const ModelDefinition& model = *definition.model;
  inputs.initial_state = definition.model_initial_state;
  inputs.exact_parameters = definition.model_exact_parameters;
  inputs.lower_bounds = definition.model_lower_bounds;
  inputs.upper_bounds = definition.model_upper_bounds;
  inputs.plan = plan_of_code(definition, key.measurement_count);
  inputs.plan_times = plan_times_of_code(definition, key.measurement_count);
  inputs.model_initial_values = definition.model_initial_values;
  if (key.noise_level == 0.0) {
    inputs.noise.clear();
    return;
  }
  if (definition.noise == StudyDefinition::NoiseSource::files) {
    if (file_tables != nullptr) {
      inputs.noise = file_tables[file_table_index(key.noise_level)];
    } else {
      read_file_table(definition, key.noise_level, inputs.noise);
    }
    return;
  }
  // A cvodes model's noise: one row per plan point, the first rows of the
  // replicate's draws; the grid's: one per grid point.
  const size_t rows = inputs.plan_times.empty() ? static_cast<size_t>(model.steps) + 1 : inputs.plan_times.size();
  if (standard_replicate != key.replicate || standard.size() != rows) {
    fill_standard_normal_rows(noise_seed(definition, key.replicate), static_cast<int>(rows),
                              static_cast<int>(model.components.size()), standard);
    standard_replicate = key.replicate;
  }
  scale_standard_rows(standard, key.noise_level, inputs.noise);
}

}  // namespace

void make_study_inputs(const StudyDefinition& definition, const StudyKey& key, ExperimentInputs& inputs) {
  StudyReplicates replicates(definition, 1);
  replicates.make_inputs(key, 0, inputs);
}

void make_study_inputs(const StudyDefinition& definition, const StudyKey& key, ModelExperimentInputs& inputs) {
  std::vector<std::vector<double>> standard;
  int standard_replicate = -1;
  model_inputs_of_key(definition, key, nullptr, standard, standard_replicate, inputs);
}

void StudyReplicates::make_model_inputs(const StudyKey& key, int worker, ModelExperimentInputs& inputs) {
  Worker& w = *workers_[static_cast<size_t>(worker)];
  model_inputs_of_key(definition_, key, model_file_tables_, w.model_standard, w.standard_replicate, inputs);
}

namespace {

// What the local view at an estimate leaves for the row beyond its
// standard errors: whether the information is regular, and the weighted
// residuals and Jacobian the estimator's own errors come from.
struct LocalView {
  bool regular = false;
  WeightedJacobian weighted;
};

// The profile re-fit of the estimator's own objective (weighted: its
// per-point variances; else the variance estimates), on either model.
template <class Context, class Result, class Exact>
std::unique_ptr<ConstrainedFitter> refit_of(const Context& context, const Result& result, Estimator estimator,
                                            const Exact& exact) {
  if constexpr (std::is_same_v<Context, MeasurementContext>) {
    return estimator == Estimator::weighted ? make_point_weighted_refit(context, result.point_variances, exact)
                                            : make_least_squares_refit(context, result.variance_estimates, exact);
  } else {
    return estimator == Estimator::weighted ? make_model_point_weighted_refit(context, result.point_variances, exact)
                                            : make_model_least_squares_refit(context, result.variance_estimates, exact);
  }
}

// What either model's replicate steps work on: the study, its replicates
// (for their inputs and module) and the worker's buffers.
struct ReplicateSteps {
  StudyReplicates& replicates_;
  StudyReplicates::Worker& w_;
  const StudyDefinition& definition_;
  int worker_;

  // The key's settings on `settings` (either model's type); every
  // estimator of a replicate runs on the same noise and seed.
  template <class Settings>
  Settings& key_settings(Settings& settings, const StudyKey& key, int32_t seed, SearchObserver& watcher) const {
    settings.seed = seed;
    settings.estimator = key.estimator;
    settings.starts = definition_.starts;
    settings.observer = &watcher;
    return settings;
  }
};

// A replicate's steps on the built-in model: its fixed-size experiment,
// Fisher information and re-fits, as the estimator has them. Offers the
// same operations as ModelReplicate so that run_replicate makes them in
// one order.
class BuiltinReplicate : ReplicateSteps {
 public:
  using Result = ExperimentResult;
  using Context = MeasurementContext;
  BuiltinReplicate(StudyReplicates& replicates, StudyReplicates::Worker& w, const StudyDefinition& definition,
                   int worker, std::atomic<bool>& told_points_without_weight)
      : ReplicateSteps{replicates, w, definition, worker}, told_points_without_weight_(told_points_without_weight) {}

  Result run_experiment(const StudyKey& key, int32_t seed, SearchObserver& watcher) {
    replicates_.make_inputs(key, worker_, w_.inputs);
    ExperimentSettings settings = replicates_.base_settings();
    Result result = run_experiment_in_memory(w_.inputs, key_settings(settings, key, seed, watcher), w_.buffers);
    // Only the built-in model's weights can leave points out (a model
    // file's refuses such a variance function instead).
    if (result.points_without_weight > 0 && !told_points_without_weight_.exchange(true)) {
      std::fprintf(stderr,
                   "estimator-study: %s: %d sampling points got no weight for some observable (the variance function "
                   "there is zero or not finite); said once per run\n",
                   describe_key(key).c_str(), result.points_without_weight);
    }
    return result;
  }
  // The row is of the built-in model's size from the start.
  StudyRow empty_row() const { return StudyRow{}; }
  void complete_row(const Result&, StudyRow&) const {}
  bool has_local_view(const StudyRow&) const { return true; }
  Context context() const { return {&w_.inputs.initial_state, &w_.buffers.measured, measurement_plan(w_.inputs)}; }
  const parameter_set& exact_parameters() const { return w_.inputs.exact_parameters; }

  LocalView local_view(const Context& context, const Result& result, Estimator estimator, StudyRow& row) const {
    LocalView view;
    view.weighted = weighted_jacobian(context, result.variance_estimates.data(), result.estimate,
                                      estimator == Estimator::weighted ? result.point_variances.data() : nullptr);
    const FisherInformation fisher = fisher_from_jacobian(view.weighted.jacobian.data(), view.weighted.rows,
                                                          w_.inputs.exact_parameters, context.plan.count);
    row.standard_errors = fisher.standard_errors;
    view.regular = fisher.regular;
    return view;
  }
  // Genetic rows keep the genetic grid profile studies always had; it is
  // written for the built-in model's fixed-size search only.
  bool grid_profile(const StudyKey& key, const Result& result, int32_t seed, SearchObserver& watcher,
                    StudyRow& row) {
    if (key.estimator != Estimator::genetic) return false;
    // One worker, one thread: the study already runs replicates side by side.
    const Profiles profiles = profile_experiment(w_.inputs, result, seed, w_.buffers, definition_.profile_points, 1,
                                                 &watcher, replicates_.base_settings().make_evaluator);
    const auto intervals = profile_intervals(profiles);
    row.has_intervals = true;
    for (int j = 0; j < parameter_count; ++j) row.intervals[j] = {intervals[j].lower, intervals[j].upper};
    return true;
  }
  ProfileProblem profile_problem(const Result& result, int32_t seed) const {
    return profile_problem_of(w_.inputs, result, seed);
  }

 private:
  std::atomic<bool>& told_points_without_weight_;
};

// A replicate's steps on a model file: the experiment by the model's
// module (or solver), and the model's Fisher information and re-fits.
class ModelReplicate : ReplicateSteps {
 public:
  using Result = ModelExperimentResult;
  using Context = ModelContext;
  ModelReplicate(StudyReplicates& replicates, StudyReplicates::Worker& w, const StudyDefinition& definition,
                 int worker)
      : ReplicateSteps{replicates, w, definition, worker}, model_(*definition.model),
        adaptive_(model_.integrator == ModelDefinition::Integrator::cvodes) {}

  Result run_experiment(const StudyKey& key, int32_t seed, SearchObserver& watcher) {
    replicates_.make_model_inputs(key, worker_, w_.model_inputs);
    ModelExperimentSettings settings = replicates_.model_base_settings();
    return run_model_experiment(model_, replicates_.module(), w_.model_inputs, key_settings(settings, key, seed, watcher),
                                w_.model_buffers);
  }
  StudyRow empty_row() const {
    StudyRow row;
    row.size_for(definition_.shape.parameter_count(), definition_.shape.observable_count());
    return row;
  }
  // Measurements the solver could not make leave no variance estimates.
  void complete_row(const Result& result, StudyRow& row) const {
    if (!result.variance_estimates.empty()) return;
    row.variance_estimates.assign(static_cast<size_t>(definition_.shape.observable_count()),
                                  std::numeric_limits<double>::quiet_NaN());
  }
  // A cvodes row that failed may have no measurements at all (the solver
  // gave up on the exact trajectory): it has no local view either.
  bool has_local_view(const StudyRow& row) const { return !(adaptive_ && row.status == RowStatus::failed); }
  Context context() const {
    ModelContext context;
    context.model = &model_;
    context.module = replicates_.module();
    context.initial_state = w_.model_inputs.initial_state;
    context.measured = &w_.model_buffers.measured;
    context.plan = w_.model_inputs.plan;
    if (adaptive_) {
      // The plan's times as the trajectory's columns, as the experiment had them.
      context.column_times =
          model_experiment_context(model_, replicates_.module(), w_.model_inputs, w_.model_buffers.measured)
              .column_times;
      context.model_initial_values = w_.model_inputs.model_initial_values;
    }
    return context;
  }
  const std::vector<double>& exact_parameters() const { return w_.model_inputs.exact_parameters; }

  LocalView local_view(const Context& context, const Result& result, Estimator estimator, StudyRow& row) const {
    const double* point_variances = estimator == Estimator::weighted ? result.point_variances.data() : nullptr;
    const ModelFisher fisher =
        model_fisher_information(context, result.variance_estimates.data(), result.estimate,
                                 w_.model_inputs.exact_parameters, w_.fisher_scratch, point_variances);
    for (size_t j = 0; j < result.estimate.size(); ++j) row.standard_errors[j] = fisher.standard_errors[j];
    LocalView view;
    view.regular = fisher.regular;
    view.weighted = model_weighted_jacobian(context, result.variance_estimates.data(), result.estimate,
                                            w_.fisher_scratch, point_variances);
    return view;
  }
  // Genetic rows are profiled on the genetic grid, as the built-in model's
  // are. A row the solver failed has no measurements to profile on, and a
  // box without width (an exact 0 without bounds) no grid: both keep no
  // intervals.
  bool grid_profile(const StudyKey& key, const Result& result, int32_t seed, SearchObserver&, StudyRow& row) {
    if (key.estimator != Estimator::genetic) return false;
    if (row.status != RowStatus::ok) return true;
    const ProfileProblem problem = profile_problem(result, seed);
    if (!grid_box_problem(problem).empty()) return true;
    // One thread: the study already runs replicates side by side.
    const Profiles profiles = profile_model_grid(context(), problem, definition_.profile_points, 1);
    const auto intervals = profile_intervals(profiles);
    row.has_intervals = true;
    for (size_t j = 0; j < intervals.size(); ++j) row.intervals[j] = {intervals[j].lower, intervals[j].upper};
    return true;
  }
  ProfileProblem profile_problem(const Result& result, int32_t seed) const {
    return model_profile_problem(model_, w_.model_inputs, result, seed);
  }

 private:
  const ModelDefinition& model_;
  bool adaptive_;
};

// The row of one key, whatever the study's model: the experiment on the
// key's inputs, the local view at its estimate and, when the study asks,
// the profiles. `Kind` is BuiltinReplicate or ModelReplicate.
template <class Kind>
StudyRow run_replicate(Kind& kind, const StudyDefinition& definition, const StudyKey& key, SearchObserver& watcher,
                       const std::atomic<bool>& stop) {
  // 1. The experiment; every estimator of a replicate runs on the same
  //    noise and seed.
  const int32_t seed = search_seed(definition, key.replicate);
  const typename Kind::Result result = kind.run_experiment(key, seed, watcher);
  StudyRow row = kind.empty_row();
  fill_row_from(result, key, seed, row);
  kind.complete_row(result, row);
  const bool finite_estimate =
      std::all_of(result.estimate.begin(), result.estimate.end(), [](double x) { return std::isfinite(x); }) &&
      kind.has_local_view(row);
  const typename Kind::Context context = kind.context();
  // 2. The local view at the estimate, on this replicate's measurements;
  //    the weighted estimator's own objective weighs each point by itself.
  if (finite_estimate) {
    const LocalView view = kind.local_view(context, result, key.estimator, row);
    for (size_t j = 0; j < result.estimate.size(); ++j) {
      const WaldInterval wald = wald_interval_95(result.estimate[j], row.standard_errors[j]);
      row.wald_intervals[j] = {wald.lower, wald.upper};
    }
    fill_estimator_errors(view.weighted, key.estimator, kind.exact_parameters(), view.regular, row);
  }
  // 3. The profiles: the genetic grid where the model has one; else
  //    continuation with least-squares re-fits for the estimators that are
  //    themselves least-squares fits, one walk after the other.
  if (!definition.profile || kind.grid_profile(key, result, seed, watcher, row)) return row;
  if (row.status != RowStatus::ok || !finite_estimate) return row;
  if (stop.load(std::memory_order_relaxed)) throw ReplicateStopped{};
  try {
    const ContinuationProfiles walked =
        compute_continuation_profiles(kind.profile_problem(result, seed), ContinuationSettings{},
                                      [&] { return refit_of(context, result, key.estimator, kind.exact_parameters()); });
    const auto intervals = profile_intervals(walked.profiles);
    row.has_intervals = true;
    for (size_t j = 0; j < intervals.size(); ++j) row.intervals[j] = {intervals[j].lower, intervals[j].upper};
  } catch (const std::runtime_error&) {
    // The free fit the walks start from failed: the row has no profile
    // interval, which is what has_intervals == false says.
  }
  return row;
}

}  // namespace

StudyRow StudyReplicates::run(const StudyKey& key, int worker, const std::atomic<bool>& stop) {
  Worker& w = *workers_[static_cast<size_t>(worker)];
  const auto start = std::chrono::steady_clock::now();
  StopWatcher watcher(stop);
  if (petab_) return petab_->run(key, stop);
  StudyRow row;
  // The one place a replicate chooses the steps of its study's model.
  if (definition_.model) {
    ModelReplicate kind(*this, w, definition_, worker);
    row = run_replicate(kind, definition_, key, watcher, stop);
  } else {
    BuiltinReplicate kind(*this, w, definition_, worker, told_points_without_weight_);
    row = run_replicate(kind, definition_, key, watcher, stop);
  }
  row.elapsed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return row;
}

}  // namespace estimator
