#pragma once

#include <string>
#include <vector>

#include "design/design_criterion.h"
#include "design/point_information.h"

namespace estimator {

// A plan's predicted quality and the text files that carry a design: the
// chosen times, the summary beside the even plans, the trajectories for its
// picture and the lines a study file takes. Pure and thread-safe.

inline constexpr int even_plan_counts[3] = {15, 8, 4};

struct PlanAssessment {
  std::string name;               // "designed", "15", "8" or "4"
  std::vector<int> grid_indices;  // ascending
  double log_det = 0.0;           // -infinity when singular
  double criterion = 0.0;         // criterion_value; its worst (+-infinity) when singular
  parameter_set relative_errors{};  // infinity when singular
};

// The plan's figures at noise `level`, scaled from its information at
// reference_level.
PlanAssessment assess_plan(const std::string& name, const std::vector<int>& grid_indices,
                           const GridSensitivities& sensitivities, double level, const DesignCriterion& criterion);

// The even plan's grid indices for a count of 15, 8 or 4.
std::vector<int> even_plan_indices(int count);

// The even count closest to `points` (a tie goes to the larger count).
int nearest_even_count(int points);

// design.csv: "grid_index,time", one row per point, ascending.
std::string design_csv(const std::vector<int>& grid_indices);

// What a study of a plan showed: 100 x the mean relative error and the
// root mean square relative error per parameter (NaN: no estimate).
struct ObservedErrors {
  std::string plan;  // a PlanAssessment's name
  parameter_set are{};
  parameter_set rms_relative_error{};
};

// design_summary.csv: plan, points, log_det_information, criterion and
// relative_se_NAME per parameter, one row per plan in the given order.
// With `observed`, observed_are_NAME and observed_rms_relative_error_NAME
// follow, filled for the plans it names and empty for the others.
std::string design_summary_csv(const std::vector<PlanAssessment>& plans,
                               const std::vector<ObservedErrors>* observed = nullptr);

// design_trajectory.csv: t, y0, y2, y4, y5 at every grid index, then 1 or 0
// for "in the design" and "in the compared even plan".
std::string design_trajectory_csv(const GridSensitivities& sensitivities, const std::vector<int>& designed,
                                  const std::vector<int>& even);

// The study file's lines: "[sampling_plans]" and "designed = [i, ...]".
std::string sampling_plans_toml(const std::vector<int>& grid_indices);

}  // namespace estimator
