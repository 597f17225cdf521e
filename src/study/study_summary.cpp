/*
 * Turns the stored replicates of a study into figures per setting, and writes these as a text
 * table or as CSV; the raw rows can be written as CSV too. The summarise overloads all end in
 * summarise_rows, which groups rows by level, plan and estimator, reduces each group to averages,
 * quantiles and coverages, and sets a predicted error beside them. NaN stands for "no figure"
 * throughout and becomes a dash in the table or, for most figures, an empty CSV field. The table
 * printer relies on the order summarise_rows gives, since it takes neighbouring summaries of equal
 * level and plan as one setting.
 */
#include "study/study_summary.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include "common/message_text.h"
#include "design/design_output.h"
#include "experiment/model_experiment.h"
#include "petab/petab_likelihood.h"
#include "study/petab_replicate.h"
#include "usermodel/model_module.h"

namespace estimator {

namespace {

// Marks a figure that has no data behind it. Test for it with std::isnan, since NaN compares
// unequal even to itself.
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double bound_tolerance = 0.005;  // of the search range's width (1 x |exact|)

// One summary with profile intervals is enough to add the interval columns for the whole output;
// settings without them then show a dash or an empty field. False for no summaries.
bool any_intervals(const std::vector<SettingSummary>& summaries) {
  for (const auto& s : summaries) {
    if (s.with_intervals > 0) return true;
  }
  return false;
}

bool any_wald(const std::vector<SettingSummary>& summaries) {
  for (const auto& s : summaries) {
    if (s.with_wald > 0) return true;
  }
  return false;
}

// Takes a share in 0..1, not a percentage: 0.954 gives "95%".
std::string percent_or_dash(double share) {
  if (std::isnan(share)) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%.0f%%", 100.0 * share);
  return text;
}

std::string fixed(double x, int decimals) {
  if (std::isnan(x)) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, x);
  return text;
}

// Four significant digits, for figures whose magnitude is not known beforehand: 1.23456 gives
// "1.235" and 123456 gives "1.235e+05".
std::string general(double x) {
  if (std::isnan(x)) return "-";
  char text[48];
  std::snprintf(text, sizeof text, "%.4g", x);
  return text;
}

// A plan's name and points without the study's definition.
std::string plan_text(const StudyDefinition* definition, int code) {
  if (definition != nullptr) return plan_name(*definition, code);
  // Without a definition, code 20 gives "20" and code -2 gives "plan #2". Widening to 64 bits
  // before negating keeps the lowest int from overflowing.
  return code >= 0 ? std::to_string(code) : "plan #" + std::to_string(-static_cast<int64_t>(code));
}

// A code of zero or more is itself the number of points; a negative one names a plan whose points
// only the definition can count, so without it the answer is 0.
int plan_points(const StudyDefinition* definition, int code) {
  if (code >= 0) return code;
  return definition != nullptr ? plan_point_count(*definition, code) : 0;
}

// A figure of the CSV: empty where there is none (NaN), as when no
// replicate of a setting succeeded.
std::string csv_number(double x) { return std::isnan(x) ? std::string() : exact_number(x); }

// Decides the heading of the table's plan column: "plan" as soon as one setting has a negative
// code, else "count".
bool any_named_plan(const std::vector<SettingSummary>& summaries) {
  for (const auto& s : summaries) {
    if (s.measurement_count < 0) return true;
  }
  return false;
}

}  // namespace

// Compares (is named, magnitude) pairs, false sorting before true: 5 is (false, 5), 10 is (false,
// 10), -1 is (true, 1) and -2 is (true, 2), which gives the order 5, 10, -1, -2. The map key in
// summarise_rows is built in the same way, so a change to one must be made to the other.
bool plan_code_before(int a, int b) {
  // Codes of named plans are -1, -2, ...: after every count, in that order.
  return std::make_tuple(a < 0, a < 0 ? -static_cast<int64_t>(a) : a) <
         std::make_tuple(b < 0, b < 0 ? -static_cast<int64_t>(b) : b);
}

// Works on its own copy, since it sorts. For {1, 2, 3, 4} and q = 0.9 the position is 0.9 x 3 =
// 2.7, so the result lies 0.7 of the way from the third value to the fourth: 3.7. The values must
// hold no NaN, which would break the ordering std::sort needs.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return nan_value;
  std::sort(values.begin(), values.end());
  const double position = q * static_cast<double>(values.size() - 1);
  const size_t below = static_cast<size_t>(std::floor(position));
  // At q = 1, or with a single value, below is already the last index; the minimum keeps above
  // from running past the end.
  const size_t above = std::min(below + 1, values.size() - 1);
  // A fraction of exactly 0 means the quantile is an order statistic itself. For {1, 2, inf} and q
  // = 0.5 that is 2, although its upper neighbour is infinite; plain interpolation would compute 0
  // x inf, which is NaN.
  const double fraction = position - static_cast<double>(below);
  // inf - inf would make NaN of an infinite quantile.
  if (std::isinf(values[above])) return fraction == 0.0 ? values[below] : values[above];
  return values[below] + fraction * (values[above] - values[below]);
}

// Dividing by exact puts the bounds at 0.5 and 1.5 whatever its sign or size, so the tolerance
// applies to the ratio directly. With exact = 2 the range is 1 to 3, and an estimate of 1.008 has
// the ratio 0.504, within 0.005 of the lower bound. Needs a nonzero exact.
bool on_search_bound(double estimate, double exact) {
  const double ratio = estimate / exact;
  return std::fabs(ratio - 0.5) <= bound_tolerance || std::fabs(ratio - 1.5) <= bound_tolerance;
}

// The tolerance scales with the box: for [0, 10] it is 0.05, so 9.96 counts as on the bound and
// 9.9 does not. An estimate outside the box by no more than the tolerance counts as well.
bool on_search_bound(double estimate, double lower, double upper) {
  const double tolerance = bound_tolerance * (upper - lower);
  return std::fabs(estimate - lower) <= tolerance || std::fabs(estimate - upper) <= tolerance;
}

// For a negative exact value 1.5 x exact is the smaller end, hence the minimum and maximum: exact
// = -2 gives the range -3 to -1.
std::array<double, 2> closed_interval(const ProfileInterval& interval, double exact) {
  return closed_interval(interval, std::min(0.5 * exact, 1.5 * exact), std::max(0.5 * exact, 1.5 * exact));
}

// NaN marks an open side and is replaced by the bound; other values pass unchanged, even beyond
// the bounds. An interval with lower NaN and upper 4 in the box [1, 10] becomes [1, 4].
std::array<double, 2> closed_interval(const ProfileInterval& interval, double lower, double upper) {
  return {std::isnan(interval.lower) ? lower : interval.lower, std::isnan(interval.upper) ? upper : interval.upper};
}

namespace {

// The estimator's predicted relative errors for one setting of the study.
ParameterValues predicted_errors(const StudyDefinition& definition, const GridSensitivities& sensitivities,
                                 double level, int code, Estimator estimator) {
  std::vector<int> indices;
  // Both kinds of plan are reduced to indices into the grid the sensitivities were computed on: an
  // even plan's are derived from its count and the number of grid steps, a named plan lists its
  // own.
  if (code >= 0) {
    indices = even_plan_indices(code, sensitivities.steps());
  } else {
    const SamplingPlan plan = plan_of_code(definition, code);
    indices.assign(plan.begin(), plan.end());
  }
  ParameterValues errors;
  // A plan without points carries no information, so the prediction is NaN for each parameter
  // rather than a call with no indices.
  if (indices.empty()) {
    errors.assign(static_cast<size_t>(sensitivities.parameter_count()), nan_value);
    return errors;
  }
  const std::vector<double> predicted =
      predicted_relative_errors_of(indices, sensitivities, level, prediction_kind(estimator));
  errors.assign(predicted.begin(), predicted.end());
  return errors;
}

// A cvodes model's predicted relative errors for one setting: from the
// solver's sensitivities at the plan's own times (NaN where the
// integration fails).
ParameterValues cvodes_predicted_errors(const StudyDefinition& definition, double level, int code, Estimator estimator) {
  // Unlike predicted_errors, which reads sensitivities shared by the settings, this integrates
  // anew for the one plan, because the solver is asked for the plan's own times.
  ModelExperimentInputs inputs;
  inputs.initial_state = definition.model_initial_state;
  inputs.exact_parameters = definition.model_exact_parameters;
  inputs.plan = plan_of_code(definition, code);
  inputs.plan_times = plan_times_of_code(definition, code);
  inputs.model_initial_values = definition.model_initial_values;
  // A prediction uses no simulated data, so an empty trajectory fills the argument; likewise no
  // loaded module is passed to the context.
  const ModelTrajectory none;
  const ModelContext context = model_experiment_context(*definition.model, nullptr, inputs, none);
  ParameterValues errors;
  // Filled with NaN before the attempt, so that a failure leaves a vector of the right length. The
  // values are replaced only after the whole prediction has been computed, never in part.
  errors.assign(definition.model_exact_parameters.size(), nan_value);
  // Only a std::runtime_error is taken as a failed integration; other exceptions still reach the
  // caller of summarise.
  try {
    const GridSensitivities sensitivities(context, definition.model_exact_parameters);
    const std::vector<int> columns(inputs.plan.begin(), inputs.plan.end());
    const std::vector<double> predicted =
        predicted_relative_errors_of(columns, sensitivities, level, prediction_kind(estimator));
    errors.assign(predicted.begin(), predicted.end());
  } catch (const std::runtime_error&) {
    // The solver failed at the exact parameters: no prediction.
  }
  return errors;
}

// False without a definition and for the built-in model, which has no model definition.
// summarise_rows asks this twice: to skip the shared grid sensitivities, and to choose the
// prediction made per setting.
bool is_cvodes_study(const StudyDefinition* definition) {
  return definition != nullptr && definition->model &&
         definition->model->integrator == ModelDefinition::Integrator::cvodes;
}

// The sensitivities along the study's grid that every setting's prediction
// reads: the built-in model's, or a model file's from its module (none when
// the module cannot be loaded: the predictions then stay empty).
std::unique_ptr<GridSensitivities> study_sensitivities(const StudyDefinition& definition) {
  // The built-in model's sensitivities are its own hand-written code: no module to load.
  if (!definition.model) {
    return std::make_unique<GridSensitivities>(definition.initial_state, definition.exact_parameters);
  }
  std::string problem;
  // The text of the problem is dropped here: the caller sees only a null pointer, and the
  // settings' predictions become NaN while the rest of the summary stands.
  const std::unique_ptr<ModelModule> module = ModelModule::load(*definition.model, problem);
  if (!module) return nullptr;
  // The module object is released when this function returns, so what the sensitivities need of it
  // has to be obtained while they are constructed.
  return std::make_unique<GridSensitivities>(*definition.model, *module, definition.model_initial_state,
                                             definition.model_exact_parameters);
}

// Whether estimate j is on a bound of the study's own box: on a PEtab
// problem's study judged on the parameter's scale, since a log-scale box
// spans decades and 0.5 % of its linear width would hold most of them.
bool on_own_box_bound(const StudyDefinition* definition, size_t j, double estimate, double lower, double upper) {
  // Parameters without a stored scale are judged linearly. For a box from 1e-5 to 1e5 the linear
  // tolerance is about 500, so an estimate of 1 would count as on the lower bound; on a log10
  // scale the width is 10 and the tolerance 0.05, and 1 lies in the middle.
  if (definition == nullptr || definition->parameter_scales.size() <= j) return on_search_bound(estimate, lower, upper);
  const ParameterScale scale = definition->parameter_scales[j];
  return on_search_bound(to_parameter_scale(scale, estimate), to_parameter_scale(scale, lower),
                         to_parameter_scale(scale, upper));
}

// Groups the rows by setting, then reduces each group in separate passes: estimates, profile
// intervals, Wald intervals, prediction. The passes have different denominators, because a usable
// row need not carry intervals. A null definition means bounds derived from the exact values and
// no prediction.
std::vector<SettingSummary> summarise_rows(const std::vector<StudyRow>& rows, const std::vector<double>& exact,
                                           const StudyDefinition* definition) {
  // Rows are indexed up to P with no size check here, so they must belong to a model with the
  // parameters that exact lists, in the same order. The exact values also serve as divisors of
  // widths and standard errors, so they must not be zero.
  const size_t P = exact.size();
  // A study's own search box, where it gives one, judges what is on a bound.
  const bool own_box = definition != nullptr && definition->model_lower_bounds.size() == P &&
                       definition->model_upper_bounds.size() == P;
  // Gives the two references below something to bind to when there is no box of the study's own;
  // the bounds are indexed only where own_box is true.
  const std::vector<double> no_box;
  const std::vector<double>& box_lower = own_box ? definition->model_lower_bounds : no_box;
  const std::vector<double>& box_upper = own_box ? definition->model_upper_bounds : no_box;
  // The sensitivities along the grid, once for every setting's prediction.
  std::unique_ptr<GridSensitivities> sensitivities;
  // Not computed where no setting would read it: cvodes studies integrate per plan, PEtab studies
  // have a predictor of their own, and without rows there are no settings.
  if (definition != nullptr && !rows.empty() && !is_cvodes_study(definition) && !definition->is_petab) {
    sensitivities = study_sensitivities(*definition);
  }
  // Keyed (level, named plan?, count or position, estimator) to sort as plan_code_before.
  std::map<std::tuple<double, bool, int64_t, Estimator>, std::vector<const StudyRow*>> settings;
  // The groups hold pointers into rows, not copies. Levels are matched as exact doubles, so 0.1
  // and 0.1000001 form two settings.
  for (const StudyRow& row : rows) {
    const int code = row.key.measurement_count;
    settings[{row.key.noise_level, code < 0, code < 0 ? -static_cast<int64_t>(code) : code, row.key.estimator}]
        .push_back(&row);
  }
  std::vector<SettingSummary> summaries;
  for (const auto& [setting, members] : settings) {
    SettingSummary s;
    // The loops below write these by index, so they must have their full length first. A new
    // per-parameter field of SettingSummary belongs in this list as well.
    for (ParameterValues* values : {&s.are, &s.median_relative_error, &s.p90_relative_error, &s.share_on_bound,
                                    &s.coverage, &s.median_interval_width, &s.wald_coverage,
                                    &s.predicted_relative_error, &s.wald_relative_error, &s.rms_relative_error}) {
      values->assign(P, 0.0);
    }
    s.noise_level = std::get<0>(setting);
    // A group exists only once a row has been put into it, so front() is valid. The code is taken
    // from that row because the key holds only its magnitude, with the sign in a separate flag.
    s.measurement_count = members.front()->key.measurement_count;
    s.plan = plan_text(definition, s.measurement_count);
    s.points = plan_points(definition, s.measurement_count);
    s.estimator = std::get<3>(setting);
    s.done = static_cast<int>(members.size());
    // Failed rows count in done and failed but add nothing to the figures below; the usable ones
    // number done - failed.
    std::vector<const StudyRow*> ok;
    for (const StudyRow* row : members) {
      if (row->status == RowStatus::ok) {
        ok.push_back(row);
      } else {
        ++s.failed;
      }
    }
    // Relative errors are taken without sign here. For -0.02, 0.04 and 0.06 the ARE is 100 x 0.12
    // / 3 = 4, in percent, while the median 0.04 and the 90 % quantile 0.056 stay fractions. With
    // no usable row the four figures are NaN.
    for (size_t j = 0; j < P; ++j) {
      std::vector<double> errors;
      double sum = 0.0;
      int on_bound = 0;
      for (const StudyRow* row : ok) {
        errors.push_back(std::fabs(row->relative_errors[j]));
        sum += std::fabs(row->relative_errors[j]);
        on_bound += (own_box ? on_own_box_bound(definition, j, row->estimate[j], box_lower[j], box_upper[j])
                             : on_search_bound(row->estimate[j], exact[j]))
                        ? 1
                        : 0;
      }
      s.are[j] = ok.empty() ? nan_value : 100.0 * sum / static_cast<double>(ok.size());
      s.median_relative_error[j] = quantile(errors, 0.5);
      s.p90_relative_error[j] = quantile(errors, 0.9);
      s.share_on_bound[j] = ok.empty() ? nan_value : static_cast<double>(on_bound) / static_cast<double>(ok.size());
    }
    std::vector<double> functionals;
    for (const StudyRow* row : ok) functionals.push_back(row->functional);
    s.median_functional = quantile(functionals, 0.5);

    // Coverage counts usable rows only: a failed row's interval says nothing
    // of the estimator (it may be stored as the whole line).
    std::vector<const StudyRow*> profiled;
    for (const StudyRow* row : ok) {
      if (row->has_intervals) profiled.push_back(row);
    }
    s.with_intervals = static_cast<int>(profiled.size());
    for (size_t j = 0; j < P; ++j) {
      int covered = 0;
      std::vector<double> widths;
      for (const StudyRow* row : profiled) {
        // Closing the open sides keeps the width finite. With exact = 2 and no box of the study's
        // own, an interval from 1.5 with an open upper side becomes [1.5, 3]: it covers, and its
        // relative width is 1.5 / 2 = 0.75.
        const auto range = own_box ? closed_interval(row->intervals[j], box_lower[j], box_upper[j])
                                   : closed_interval(row->intervals[j], exact[j]);
        covered += range[0] <= exact[j] && exact[j] <= range[1] ? 1 : 0;
        widths.push_back((range[1] - range[0]) / std::fabs(exact[j]));
      }
      s.coverage[j] = profiled.empty() ? nan_value : static_cast<double>(covered) / static_cast<double>(profiled.size());
      s.median_interval_width[j] = quantile(widths, 0.5);
    }

    // A row with both kinds of Wald interval counts once. The pass below uses the same two tests,
    // so each row counted here is judged there exactly once per parameter; with differing tests
    // the coverage would have the wrong denominator.
    for (const StudyRow* row : ok) s.with_wald += row->has_wald_intervals() || row->has_estimator_errors() ? 1 : 0;
    for (size_t j = 0; j < P; ++j) {
      int covered = 0;
      std::vector<double> predicted;
      double squares = 0.0;
      // The estimator's own interval goes first and the information's is the fallback, never both.
      // Rows with neither still add to the squares, since the RMS error covers all usable rows.
      for (const StudyRow* row : ok) {
        // The estimator's own interval; a row stored before rows carried
        // one has the information's.
        if (row->has_estimator_errors()) {
          const WaldBounds own = row->estimator_wald_interval(j);
          covered += own.lower <= exact[j] && exact[j] <= own.upper ? 1 : 0;
          predicted.push_back(row->estimator_standard_errors[j] / std::fabs(exact[j]));
        } else if (row->has_wald_intervals()) {
          covered += row->wald_intervals[j].lower <= exact[j] && exact[j] <= row->wald_intervals[j].upper ? 1 : 0;
          predicted.push_back(row->standard_errors[j] / std::fabs(exact[j]));
        }
        squares += row->relative_errors[j] * row->relative_errors[j];
      }
      s.wald_coverage[j] = s.with_wald == 0 ? nan_value : static_cast<double>(covered) / static_cast<double>(s.with_wald);
      // An infinite standard error stays in the list as the largest value, so the median becomes
      // infinite once enough rows have one.
      s.wald_relative_error[j] = quantile(predicted, 0.5);
      // Squaring weighs large misses more than the ARE does: errors of -0.03 and 0.04 give
      // sqrt(0.0025 / 2), about 0.0354, against a mean size of 0.035.
      s.rms_relative_error[j] = ok.empty() ? nan_value : std::sqrt(squares / static_cast<double>(ok.size()));
    }
    // The order of the tests matters: a PEtab study takes its own predictor even if its model is
    // integrated by cvodes. Elsewhere a named plan is looked up only if the definition has its
    // code; rows with an unknown one get NaN, as do studies without a definition or whose module
    // did not load.
    if (definition != nullptr && definition->is_petab) {
      s.predicted_relative_error = petab_predicted_relative_errors(*definition, s.noise_level, s.measurement_count);
    } else if (is_cvodes_study(definition) && has_plan_code(*definition, s.measurement_count)) {
      s.predicted_relative_error =
          cvodes_predicted_errors(*definition, s.noise_level, s.measurement_count, s.estimator);
    } else if (sensitivities && (s.measurement_count >= 0 || has_plan_code(*definition, s.measurement_count))) {
      s.predicted_relative_error =
          predicted_errors(*definition, *sensitivities, s.noise_level, s.measurement_count, s.estimator);
    } else {
      s.predicted_relative_error.fill(nan_value);
    }
    summaries.push_back(s);
  }
  return summaries;
}

}  // namespace

// Without a definition, bounds come from the exact values, predictions are NaN and named plans
// appear as "plan #k".
std::vector<SettingSummary> summarise(const std::vector<StudyRow>& rows, const parameter_set& exact) {
  return summarise_rows(rows, {exact.begin(), exact.end()}, nullptr);
}

std::vector<SettingSummary> summarise(const std::vector<StudyRow>& rows, const std::vector<double>& exact) {
  return summarise_rows(rows, exact, nullptr);
}

// Only this overload can fill the predictions, name the plans and judge estimates by the study's
// own search box.
std::vector<SettingSummary> summarise(const std::vector<StudyRow>& rows, const StudyDefinition& definition) {
  return summarise_rows(rows, exact_parameter_values(definition), &definition);
}

// Expects summaries in the order summarise gives and a shape with as many parameter names as the
// summaries have values. The column widths of the heading are repeated in the lines below it, so
// the two must be changed together.
void print_summary_table(std::FILE* out, const std::vector<SettingSummary>& summaries, const StudyShape& shape) {
  const std::vector<std::string>& names = shape.parameter_names;
  // The parameter column is as wide as the longest name (9 for the built-in model).
  int name_width = 9;
  for (const std::string& name : names) name_width = std::max(name_width, static_cast<int>(name.size()));
  // The plan column is as wide as the longest plan's name (5 for counts).
  int plan_width = 5;
  // Measured on the one_line form, the same text that is printed, so that the column fits it.
  for (const SettingSummary& s : summaries) plan_width = std::max(plan_width, static_cast<int>(one_line(s.plan).size()));
  const bool intervals = any_intervals(summaries);
  const bool wald = any_wald(summaries);
  std::fprintf(out, "%6s %*s %-10s %5s %6s  %-*s %9s %10s %10s %9s", shape.noise_scales ? "scale" : "level", plan_width,
               any_named_plan(summaries) ? "plan" : "count", "estimator", "done", "failed", name_width,
               "parameter", "ARE %", "median RE", "90% RE", "on bound");
  if (intervals) std::fprintf(out, " %9s %12s", "coverage", "median width");
  std::fprintf(out, " %14s", "median F");
  if (wald) std::fprintf(out, " %9s %12s %10s", "Wald cov", "predicted RE", "Wald RE");
  std::fprintf(out, " %10s\n", "RMS RE");
  // 1. A setting is the run of summaries with its level and count.
  for (size_t first = 0; first < summaries.size();) {
    // The loop header has no increment: end starts one past first and first moves on to it, so
    // each pass consumes at least one summary. Only neighbours are joined, so a setting whose
    // summaries were scattered would be printed as several.
    size_t end = first + 1;
    while (end < summaries.size() && summaries[end].noise_level == summaries[first].noise_level &&
           summaries[end].measurement_count == summaries[first].measurement_count) {
      ++end;
    }
    // 2. Per parameter, one line per estimator: the estimators side by side.
    for (size_t j = 0; j < names.size(); ++j) {
      for (size_t e = first; e < end; ++e) {
        const SettingSummary& s = summaries[e];
        // Level and plan appear once, on the setting's first line; the other lines print blanks of
        // the same widths to keep the columns aligned.
        if (j == 0 && e == first) {
          std::fprintf(out, "%6s %*s ", general(s.noise_level).c_str(), plan_width, one_line(s.plan).c_str());
        } else {
          std::fprintf(out, "%6s %*s ", "", plan_width, "");
        }
        std::fprintf(out, "%-10s ", estimator_name(s.estimator));
        // These counts belong to the estimator as a whole, so they stand only on its line for the
        // first parameter, as does the median functional further on.
        if (j == 0) {
          std::fprintf(out, "%5d %6d  ", s.done, s.failed);
        } else {
          std::fprintf(out, "%5s %6s  ", "", "");
        }
        // The strings behind c_str() are temporaries that live until this call ends, so they must
        // be built inside it. The parameter's name stands only on the line of its first estimator.
        std::fprintf(out, "%-*s %9s %10s %10s %9s", name_width, e == first ? names[j].c_str() : "",
                     fixed(s.are[j], 2).c_str(),
                     fixed(s.median_relative_error[j], 4).c_str(), fixed(s.p90_relative_error[j], 4).c_str(),
                     std::isnan(s.share_on_bound[j]) ? "-" : (fixed(100.0 * s.share_on_bound[j], 0) + "%").c_str());
        if (intervals) {
          std::fprintf(out, " %9s %12s",
                       std::isnan(s.coverage[j]) ? "-" : (fixed(100.0 * s.coverage[j], 0) + "%").c_str(),
                       fixed(s.median_interval_width[j], 4).c_str());
        }
        std::fprintf(out, " %14s", j == 0 ? general(s.median_functional).c_str() : "");
        if (wald) {
          std::fprintf(out, " %9s %12s %10s", percent_or_dash(s.wald_coverage[j]).c_str(),
                       general(s.predicted_relative_error[j]).c_str(), general(s.wald_relative_error[j]).c_str());
        }
        std::fprintf(out, " %10s\n", general(s.rms_relative_error[j]).c_str());
      }
    }
    first = end;
  }
  // The note is printed once however many weighted settings there are, because that median does
  // not compare directly with the other estimators' in the same column.
  for (const SettingSummary& s : summaries) {
    if (s.estimator != Estimator::weighted) continue;
    std::fprintf(out, "(weighted: median F is its own objective, each point weighed by its own variance)\n");
    break;
  }
}

// The heading and the lines are written by separate loops that must emit the same columns in the
// same order, with the same conditions on the optional groups.
void print_summary_csv(std::FILE* out, const std::vector<SettingSummary>& summaries, const StudyShape& shape) {
  const bool intervals = any_intervals(summaries);
  // Borrowed pointers into the shape's strings; they hold as long as shape does.
  std::vector<const char*> parameter_names;
  for (const std::string& name : shape.parameter_names) parameter_names.push_back(name.c_str());
  std::fprintf(out, "estimator,noise_level,measurement_count,done,failed");
  for (const char* name : parameter_names) {
    std::fprintf(out, ",are_%s,median_relative_error_%s,p90_relative_error_%s,share_on_bound_%s", name, name, name, name);
    if (intervals) std::fprintf(out, ",coverage_%s,median_interval_width_%s", name, name);
  }
  std::fprintf(out, ",median_functional,plan");
  const bool wald = any_wald(summaries);
  for (const char* name : parameter_names) {
    if (wald) std::fprintf(out, ",wald_coverage_%s,predicted_relative_error_%s", name, name);
    std::fprintf(out, ",rms_relative_error_%s", name);
  }
  // Added last, so that the earlier columns keep their places.
  if (wald) {
    for (const char* name : parameter_names) std::fprintf(out, ",wald_relative_error_%s", name);
  }
  std::fprintf(out, "\n");
  for (const SettingSummary& s : summaries) {
    // The measurement_count column receives the number of points, not the plan's code, so two
    // named plans of equal size differ only in the plan column.
    std::fprintf(out, "%s,%s,%d,%d,%d", estimator_name(s.estimator), csv_number(s.noise_level).c_str(),
                 s.points, s.done, s.failed);
    for (size_t j = 0; j < parameter_names.size(); ++j) {
      std::fprintf(out, ",%s,%s,%s,%s", csv_number(s.are[j]).c_str(), csv_number(s.median_relative_error[j]).c_str(),
                   csv_number(s.p90_relative_error[j]).c_str(), csv_number(s.share_on_bound[j]).c_str());
      if (intervals) {
        std::fprintf(out, ",%s,%s", csv_number(s.coverage[j]).c_str(), csv_number(s.median_interval_width[j]).c_str());
      }
    }
    std::fprintf(out, ",%s,%s", csv_number(s.median_functional).c_str(), csv_field(s.plan).c_str());
    for (size_t j = 0; j < parameter_names.size(); ++j) {
      if (wald) {
        std::fprintf(out, ",%s,%s", csv_number(s.wald_coverage[j]).c_str(),
                     csv_number(s.predicted_relative_error[j]).c_str());
      }
      std::fprintf(out, ",%s", csv_number(s.rms_relative_error[j]).c_str());
    }
    if (wald) {
      for (const double e : s.wald_relative_error) std::fprintf(out, ",%s", exact_number(e).c_str());
    }
    std::fprintf(out, "\n");
  }
}

void print_rows_csv(std::FILE* out, const std::vector<StudyRow>& rows, bool with_timing,
                    const StudyDefinition* definition) {
  // A group of columns appears when at least one row has it. Rows without it then write empty
  // fields, so that each line keeps the number of columns the heading has.
  bool intervals = false, wald = false, own = false;
  for (const StudyRow& row : rows) {
    intervals = intervals || row.has_intervals;
    wald = wald || row.has_wald_intervals();
    own = own || row.has_estimator_errors();
  }
  const StudyShape& shape = definition != nullptr ? definition->shape : builtin_study_shape();
  std::vector<const char*> parameter_names;
  for (const std::string& name : shape.parameter_names) parameter_names.push_back(name.c_str());
  std::fprintf(out, "estimator,noise_level,measurement_count,replicate,seed");
  for (const char* name : parameter_names) std::fprintf(out, ",%s", name);
  for (const char* name : parameter_names) std::fprintf(out, ",relative_error_%s", name);
  std::fprintf(out, ",common_relative_error,functional,status");
  for (int k = 1; k <= shape.observable_count(); ++k) std::fprintf(out, ",variance_estimate_%d", k);
  std::fprintf(out, ",generations,search_gap,failure_reason,plan");
  if (intervals) {
    for (const char* name : parameter_names) std::fprintf(out, ",interval_lower_%s,interval_upper_%s", name, name);
  }
  if (with_timing) std::fprintf(out, ",elapsed_seconds");
  if (wald) {
    for (const char* name : parameter_names) std::fprintf(out, ",standard_error_%s", name);
    for (const char* name : parameter_names) std::fprintf(out, ",wald_lower_%s,wald_upper_%s", name, name);
  }
  if (own) {
    for (const char* name : parameter_names) std::fprintf(out, ",estimator_standard_error_%s", name);
    for (const char* name : parameter_names) {
      std::fprintf(out, ",estimator_wald_lower_%s,estimator_wald_upper_%s", name, name);
    }
    for (const char* name : parameter_names) std::fprintf(out, ",wald_quantile_%s", name);
  }
  std::fprintf(out, "\n");
  for (const StudyRow& row : rows) {
    std::fprintf(out, "%s,%s,%d,%d,%d", estimator_name(row.key.estimator), exact_number(row.key.noise_level).c_str(),
                 plan_points(definition, row.key.measurement_count), row.key.replicate, row.seed);
    // One field is written per stored value, while the heading has one per name in the shape, so
    // the row and the shape must agree in length. The variance estimates likewise must match the
    // number of observables.
    for (const double x : row.estimate) std::fprintf(out, ",%s", exact_number(x).c_str());
    for (const double x : row.relative_errors) std::fprintf(out, ",%s", exact_number(x).c_str());
    std::fprintf(out, ",%s,%s,%s", exact_number(row.common_relative_error).c_str(),
                 exact_number(row.functional).c_str(), status_name(row.status));
    for (const double x : row.variance_estimates) std::fprintf(out, ",%s", exact_number(x).c_str());
    std::fprintf(out, ",");
    // The counts of the iterations share one CSV field, joined by semicolons: 12, 9 and 7 would be
    // written as 12;9;7.
    for (int i = 0; i < ols_iteration_limit; ++i) std::fprintf(out, i ? ";%d" : "%d", row.generations[i]);
    // Empty where the estimator has no gap; the reason quoted as CSV quotes.
    std::fprintf(out, ",%s,%s,%s", std::isnan(row.search_gap) ? "" : exact_number(row.search_gap).c_str(),
                 csv_field(row.failure_reason).c_str(), csv_field(plan_text(definition, row.key.measurement_count)).c_str());
    if (intervals) {
      // Walks the stored intervals even where has_intervals is false, so the row needs one entry
      // per parameter there too; each then yields two empty fields.
      for (const ProfileInterval& interval : row.intervals) {
        if (row.has_intervals) {
          std::fprintf(out, ",%s,%s", interval_bound_text(interval.lower).c_str(),
                       interval_bound_text(interval.upper).c_str());
        } else {
          std::fprintf(out, ",,");
        }
      }
    }
    // Rounded to milliseconds, so this figure does not read back exactly. It can be left out
    // because timings differ between runs that give equal results.
    if (with_timing) std::fprintf(out, ",%.3f", row.elapsed_seconds);
    // Empty where the row has none; "inf" / "-inf" where the information is singular.
    if (wald) {
      for (const double se : row.standard_errors) {
        std::fprintf(out, ",%s", row.has_wald_intervals() ? exact_number(se).c_str() : "");
      }
      for (const WaldBounds& bounds : row.wald_intervals) {
        if (row.has_wald_intervals()) {
          std::fprintf(out, ",%s,%s", exact_number(bounds.lower).c_str(), exact_number(bounds.upper).c_str());
        } else {
          std::fprintf(out, ",,");
        }
      }
    }
    // The estimator's own: empty where the row has none.
    if (own) {
      const bool has = row.has_estimator_errors();
      for (const double se : row.estimator_standard_errors) std::fprintf(out, ",%s", has ? exact_number(se).c_str() : "");
      // Runs over the estimates, so there is one pair of fields per parameter; the bounds are
      // written only where the row has its own errors.
      for (size_t j = 0; j < row.estimate.size(); ++j) {
        const WaldBounds bounds = row.estimator_wald_interval(j);
        if (has) {
          std::fprintf(out, ",%s,%s", exact_number(bounds.lower).c_str(), exact_number(bounds.upper).c_str());
        } else {
          std::fprintf(out, ",,");
        }
      }
      for (const double q : row.wald_quantiles) std::fprintf(out, ",%s", has ? exact_number(q).c_str() : "");
    }
    std::fprintf(out, "\n");
  }
}

}  // namespace estimator
