#pragma once

#include <string>
#include <vector>

#include "design/design_criterion.h"
#include "design/plan_covariance.h"
#include "design/point_information.h"
#include "measurements/sampling_plan.h"
#include "profile/fisher_information.h"

namespace estimator {

// A plan's predicted quality and the text files that carry a design: the
// chosen times, the summary beside the even plans, the trajectories for its
// picture and the lines a study file takes. Pure and thread-safe.

inline constexpr int even_plan_counts[3] = {15, 8, 4};

// Predictions are the covariance of the chosen kind (the estimator the
// design is for) and, beside them, the other kind's relative errors.
struct PlanAssessment {
  std::string name;               // "designed", "15", "8" or "4"
  std::vector<int> grid_indices;  // ascending
  PredictionKind kind = PredictionKind::sandwich;
  double log_det = 0.0;           // log det of the inverse relative covariance; -infinity when singular
  double criterion = 0.0;         // criterion_value; its worst (+-infinity) when singular
  std::vector<double> relative_errors;        // one per parameter; infinity when singular
  std::vector<double> other_relative_errors;  // of other_prediction_kind(kind)
};

// The plan's figures at noise `level`, scaled from its information at
// reference_level, in the algebra that the model's parameter count takes.
PlanAssessment assess_plan(const std::string& name, const std::vector<int>& grid_indices,
                           const GridSensitivities& sensitivities, double level, const DesignCriterion& criterion,
                           PredictionKind kind);

// The relative standard errors of an estimator on a plan at the exact
// parameters with noise `level` per cent, one per parameter; all 0 at
// level 0 (no noise).
std::vector<double> predicted_relative_errors_of(const std::vector<int>& grid_indices,
                                            const GridSensitivities& sensitivities, double level,
                                            PredictionKind kind);

// The prediction that fisher.csv carries for a run: `estimator`'s own
// covariance at the exact parameters on the run's plan, noise `level` per
// cent (0: no noise, all errors 0).
PredictedErrors predicted_errors_of_run(const state_vector& initial_state, const parameter_set& exact_parameters,
                                        const SamplingPlan& plan, double level, Estimator estimator);

// The same for a model file's run, from its module's sensitivities along
// the model's grid; invalid sizes throw std::invalid_argument.
PredictedErrors predicted_errors_of_model_run(const ModelDefinition& model, const ModelModule& module,
                                              const std::vector<double>& initial_state,
                                              const std::vector<double>& exact_parameters, const SamplingPlan& plan,
                                              double level, Estimator estimator);

// The same from sensitivities already made (a cvodes model's, whose plan
// indices are their columns).
PredictedErrors predicted_errors_of_sensitivities(const GridSensitivities& sensitivities, const SamplingPlan& plan,
                                                  double level, Estimator estimator);

// The even plan's grid indices for `count` points on a grid of `steps`
// steps (even_plan: on the built-in grid, the built-in plans of 15, 8 and
// 4 points); empty for a count outside 2 .. SamplingPlan::max_points or a
// grid too short for that many.
std::vector<int> even_plan_indices(int count, int steps = step_count);

// The even count closest to `points` (a tie goes to the larger count).
int nearest_even_count(int points);

// design.csv: "grid_index,time", one row per point, ascending; the time is
// grid_index x step_time.
std::string design_csv(const std::vector<int>& grid_indices, double step_time = final_time / step_count);

// What a study of a plan showed: 100 x the mean relative error and the
// root mean square relative error per parameter (NaN: no estimate).
struct ObservedErrors {
  std::string plan;  // a PlanAssessment's name
  std::vector<double> are;  // one per parameter
  std::vector<double> rms_relative_error;
};

// design_summary.csv: plan, points, log_det_information, criterion and
// relative_se_NAME per parameter (the chosen kind), then the other kind's
// as weighted_relative_se_NAME (for the functional's sandwich) or
// functional_relative_se_NAME (for the inverse information), one row per
// plan in the given order.
// With `observed`, observed_are_NAME and observed_rms_relative_error_NAME
// follow, filled for the plans it names and empty for the others.
std::string design_summary_csv(const std::vector<PlanAssessment>& plans,
                               const std::vector<ObservedErrors>* observed = nullptr);
// The same with a model's parameter names.
std::string design_summary_csv(const std::vector<PlanAssessment>& plans, const std::vector<std::string>& names,
                               const std::vector<ObservedErrors>* observed = nullptr);

// design_trajectory.csv: t and the three observables y0 + y2, y4, y5 at
// every grid index, then 1 or 0 for "in the design" and "in the compared
// even plan".
std::string design_trajectory_csv(const GridSensitivities& sensitivities, const std::vector<int>& designed,
                                  const std::vector<int>& even);
// The same with one column per observable of `sensitivities`, headed by
// `labels`; with `exact_times` the times at full precision (a cvodes
// model's plan times), else as "%.2f".
std::string design_trajectory_csv(const GridSensitivities& sensitivities, const std::vector<int>& designed,
                                  const std::vector<int>& even, const std::vector<std::string>& labels,
                                  bool exact_times = false);

// The study file's lines: "[sampling_plans]" and "designed = [i, ...]".
std::string sampling_plans_toml(const std::vector<int>& grid_indices);
// The same for a plan of times (a cvodes model's), each at full precision.
std::string sampling_plan_times_toml(const std::vector<double>& times);

}  // namespace estimator
