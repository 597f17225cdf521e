/*
 * Predicts how precisely a sampling plan determines the parameters, and writes plans, predictions
 * and observable curves as CSV and TOML text. Predictions take the sensitivities at the plan's
 * grid indices, combine them into plan terms and derive a covariance of the requested kind. They
 * are computed at a noise level of one per cent and scaled to the requested level afterwards. The
 * run-level functions build the sensitivities and pass them to one shared routine. The text
 * writers return strings and leave saving them to the caller.
 */
#include "design/design_output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/number_text.h"
#include "measurements/even_plan.h"
#include "measurements/sampling_plan.h"

namespace estimator {

namespace {

// The time of a grid index: two decimals where the grid's times are whole
// hundredths (the built-in grid's are), else six significant digits.
std::string time_text(int grid_index, double step_time) {
  // The format is chosen from the step, not from the single time, so a column keeps one style. A
  // step of 0.05 is 5 hundredths and index 3 prints as 0.15; a step of 0.125 is 12.5 hundredths
  // and index 3 prints as 0.375. The tolerance absorbs the rounding of the multiplication by 100.
  const double hundredths = step_time * 100.0;
  const bool whole_hundredths = std::fabs(hundredths - std::round(hundredths)) <= 1e-9 * std::max(1.0, hundredths);
  char text[32];
  std::snprintf(text, sizeof text, whole_hundredths ? "%.2f" : "%.6g", grid_index * step_time);
  return text;
}

double step_time_of(const GridSensitivities& s) { return s.final_time() / s.steps(); }

// Size selects the matrix algebra at compile time. With dynamic_size it does not carry the
// parameter count, which is why the count is read from the sensitivities and handed to the scaling
// helpers.
template <int Size>
PlanAssessment assess_plan_of(const std::string& name, const std::vector<int>& grid_indices,
                              const GridSensitivities& sensitivities, double level, const DesignCriterion& criterion,
                              PredictionKind kind) {
  const int parameters = sensitivities.parameter_count();
  std::vector<PointInformationOf<Size>> points;
  // Computed at the reference level and scaled, so that no level under- or
  // overflows the information.
  for (const int i : grid_indices) points.push_back(sensitivities.point<Size>(i, reference_level));
  // The terms are built once and serve both kinds of prediction, so the two sets of errors in a
  // row describe the same points.
  const PlanTermsOf<Size> terms = plan_terms(points);
  const CovariancePredictionOf<Size> chosen = predict_covariance(terms, kind);
  PlanAssessment plan;
  plan.name = name;
  plan.grid_indices = grid_indices;
  plan.kind = kind;
  // Information goes with 1 / level^2, so the log determinant for p parameters drops by 2 p
  // ln(level): for 4 parameters at 5 per cent, by 8 ln 5, about 12.9.
  plan.log_det = log_det_at_level(chosen.log_det_inverse, level, parameters);
  plan.criterion = criterion_value_at_level(criterion, covariance_loss(criterion, chosen), level, parameters);
  plan.relative_errors = relative_errors_at_level(relative_standard_errors(chosen, parameters), level);
  // Errors grow in proportion to the level: 0.02 at one per cent becomes 0.1 at 5 per cent.
  plan.other_relative_errors = relative_errors_at_level(
      relative_standard_errors(predict_covariance(terms, other_prediction_kind(kind)), parameters), level);
  return plan;
}

// The 1.0 passed for each point is the noise level in per cent; the caller relies on it when it
// multiplies the results by its own level.
template <int Size>
std::vector<double> predicted_relative_errors_at_one_per_cent(const std::vector<int>& grid_indices,
                                                              const GridSensitivities& sensitivities,
                                                              PredictionKind kind) {
  std::vector<PointInformationOf<Size>> points;
  for (const int i : grid_indices) points.push_back(sensitivities.point<Size>(i, 1.0));
  return relative_standard_errors(predict_covariance(plan_terms(points), kind), sensitivities.parameter_count());
}

}  // namespace

// The choice rests on the parameter count alone, so a model file with as many parameters as the
// built-in model also takes the fixed-size algebra.
PlanAssessment assess_plan(const std::string& name, const std::vector<int>& grid_indices,
                           const GridSensitivities& sensitivities, double level, const DesignCriterion& criterion,
                           PredictionKind kind) {
  return sensitivities.parameter_count() == parameter_count
             ? assess_plan_of<parameter_count>(name, grid_indices, sensitivities, level, criterion, kind)
             : assess_plan_of<dynamic_size>(name, grid_indices, sensitivities, level, criterion, kind);
}

std::vector<double> predicted_relative_errors_of(const std::vector<int>& grid_indices,
                                                 const GridSensitivities& sensitivities, double level,
                                                 PredictionKind kind) {
  // The errors are proportional to the level: computed at 1 % and scaled,
  // so that level 0 gives 0 and not a singular plan.
  std::vector<double> errors =
      sensitivities.parameter_count() == parameter_count
          ? predicted_relative_errors_at_one_per_cent<parameter_count>(grid_indices, sensitivities, kind)
          : predicted_relative_errors_at_one_per_cent<dynamic_size>(grid_indices, sensitivities, kind);
  // (No noise, no error: even a singular plan's infinity becomes 0, not NaN.)
  for (double& e : errors) e = level == 0.0 ? 0.0 : e * level;
  return errors;
}

PredictedErrors predicted_errors_of_run(const state_vector& initial_state, const parameter_set& exact,
                                        const SamplingPlan& plan, double level, Estimator estimator) {
  return predicted_errors_of_sensitivities(GridSensitivities(initial_state, exact), plan, level, estimator);
}

PredictedErrors predicted_errors_of_model_run(const ModelDefinition& model, const ModelModule& module,
                                              const std::vector<double>& initial_state, const std::vector<double>& exact,
                                              const SamplingPlan& plan, double level, Estimator estimator) {
  return predicted_errors_of_sensitivities(GridSensitivities(model, module, initial_state, exact), plan, level,
                                           estimator);
}

// Both run-level functions end here. The method name and the errors come from the same
// prediction_kind(estimator), which keeps the label true to the figures. The plan's entries are
// used directly as grid indices of the sensitivities, so both must refer to the same grid.
PredictedErrors predicted_errors_of_sensitivities(const GridSensitivities& sensitivities, const SamplingPlan& plan,
                                                  double level, Estimator estimator) {
  PredictedErrors predicted;
  predicted.method = prediction_kind_name(prediction_kind(estimator));
  predicted.noise_level = level;
  predicted.relative_standard_errors = predicted_relative_errors_of(std::vector<int>(plan.begin(), plan.end()),
                                                                    sensitivities, level, prediction_kind(estimator));
  return predicted;
}

std::vector<int> even_plan_indices(int count, int steps) {
  // One rule for every grid: on the built-in model's it gives the built-in
  // plans of 15, 8 and 4 points.
  SamplingPlan plan;
  // even_plan reports a problem as non-empty text; that text is dropped and the caller sees an
  // empty list instead.
  if (!even_plan(count, steps, plan).empty()) return {};
  return {plan.begin(), plan.end()};
}

// The counts are held in descending order and a later one must be strictly closer to win, which
// gives ties to the larger. For 6 points, 8 and 4 are both 2 away and 8 stays; for 11 points, 8 (3
// away) beats 15 (4 away). Reordering even_plan_counts would change the tie rule.
int nearest_even_count(int points) {
  int nearest = even_plan_counts[0];
  for (const int count : even_plan_counts) {
    if (std::abs(count - points) < std::abs(nearest - points)) nearest = count;
  }
  return nearest;
}

std::string design_csv(const std::vector<int>& grid_indices, double step_time) {
  std::string csv = "grid_index,time\n";
  // With a step of 0.05, index 20 gives the row "20,1.00".
  for (const int i : grid_indices) csv.append(std::to_string(i)).append(",").append(time_text(i, step_time)).append("\n");
  return csv;
}

std::string design_summary_csv(const std::vector<PlanAssessment>& plans,
                               const std::vector<ObservedErrors>* observed) {
  return design_summary_csv(plans, std::vector<std::string>(std::begin(parameter_names), std::end(parameter_names)),
                            observed);
}

// The header is built from names but the rows from each plan's own vectors, so those must hold one
// value per name, in the same order, or the columns shift. For 4 names a row has 4 + 8 = 12
// fields, and 20 with observed errors.
std::string design_summary_csv(const std::vector<PlanAssessment>& plans, const std::vector<std::string>& names,
                               const std::vector<ObservedErrors>* observed) {
  std::string csv = "plan,points,log_det_information,criterion";
  for (const std::string& name : names) csv.append(",relative_se_").append(name);
  // The first plan's kind names the second group of columns for the whole table, so the plans
  // passed together must share one kind. An empty list gets the "weighted" heading.
  const bool for_weighted = !plans.empty() && plans.front().kind == PredictionKind::information;
  for (const std::string& name : names) {
    csv.append(for_weighted ? ",functional_relative_se_" : ",weighted_relative_se_").append(name);
  }
  if (observed != nullptr) {
    for (const std::string& name : names) csv.append(",observed_are_").append(name);
    for (const std::string& name : names) csv.append(",observed_rms_relative_error_").append(name);
  }
  csv += "\n";
  for (const PlanAssessment& p : plans) {
    csv.append(p.name).append(",").append(std::to_string(p.grid_indices.size()));
    csv.append(",").append(exact_number(p.log_det)).append(",").append(exact_number(p.criterion));
    for (const double e : p.relative_errors) csv.append(",").append(exact_number(e));
    for (const double e : p.other_relative_errors) csv.append(",").append(exact_number(e));
    if (observed != nullptr) {
      // Plans are matched to their observations by name, so the order of observed does not matter;
      // if a name occurs twice, the first entry is used.
      const auto found = std::find_if(observed->begin(), observed->end(),
                                      [&](const ObservedErrors& o) { return o.plan == p.name; });
      if (found == observed->end()) {
        // A plan without observations still gets its fields: for 4 names, 8 commas make 8 empty
        // ones, keeping the row as long as the header.
        csv.append(2 * names.size(), ',');
      } else {
        for (const double e : found->are) csv.append(",").append(exact_number(e));
        for (const double e : found->rms_relative_error) csv.append(",").append(exact_number(e));
      }
    }
    csv += "\n";
  }
  return csv;
}

std::string design_trajectory_csv(const GridSensitivities& s, const std::vector<int>& designed,
                                  const std::vector<int>& even) {
  return design_trajectory_csv(s, designed, even, {"y0_plus_y2", "y4", "y5"});
}

// Writes one row per grid index, both ends included, hence steps + 1 rows. The header takes its
// columns from labels and the rows take theirs from observable_count(), so labels must have that
// many entries.
std::string design_trajectory_csv(const GridSensitivities& s, const std::vector<int>& designed,
                                  const std::vector<int>& even, const std::vector<std::string>& labels,
                                  bool exact_times) {
  const size_t columns = static_cast<size_t>(s.steps()) + 1;
  std::vector<char> in_design(columns, 0), in_even(columns, 0);
  // The indices address the flag arrays directly and must lie in 0 .. steps. A repeated index just
  // sets its flag again.
  for (const int i : designed) in_design[static_cast<size_t>(i)] = 1;
  for (const int i : even) in_even[static_cast<size_t>(i)] = 1;
  std::string csv = "t";
  for (const std::string& label : labels) csv.append(",").append(label);
  csv += ",designed,even\n";
  // A size estimate to avoid repeated growth, about 80 bytes a row for three labels; the string
  // still grows if rows turn out longer.
  csv.reserve(columns * (20 + 20 * labels.size()));
  const double step_time = step_time_of(s);
  char number[64];
  for (size_t i = 0; i < columns; ++i) {
    const int index = static_cast<int>(i);
    // The exact form multiplies before dividing, so the rounding error of a stored step is not
    // multiplied by the index: with final time 1 and 10 steps, index 3 gives 0.3, whereas 3 * 0.1
    // gives 0.30000000000000004.
    csv += exact_times ? exact_number(static_cast<double>(index) * s.final_time() / static_cast<double>(s.steps()))
                       : time_text(index, step_time);
    for (int k = 0; k < s.observable_count(); ++k) {
      std::snprintf(number, sizeof number, ",%.10g", s.observable(k, index));
      csv += number;
    }
    // The flags are char but reach snprintf promoted to int, so %d prints the digit 0 or 1.
    std::snprintf(number, sizeof number, ",%d,%d\n", in_design[i], in_even[i]);
    csv += number;
  }
  return csv;
}

// Indices 3 and 7 give "designed = [3, 7]"; an empty list gives "designed = []".
std::string sampling_plans_toml(const std::vector<int>& grid_indices) {
  std::string text = "[sampling_plans]\ndesigned = [";
  for (size_t k = 0; k < grid_indices.size(); ++k) {
    if (k > 0) text += ", ";
    text += std::to_string(grid_indices[k]);
  }
  return text + "]\n";
}

std::string sampling_plan_times_toml(const std::vector<double>& times) {
  std::string text = "[sampling_plans]\ndesigned = [";
  // The separator goes before each time but the first, so no comma trails.
  for (size_t k = 0; k < times.size(); ++k) text += (k > 0 ? ", " : "") + exact_number(times[k]);
  return text + "]\n";
}

}  // namespace estimator
