/*
 * Fills the study's grid with a summary for every setting and writes the CSV texts behind the
 * pictures. The vector returned by grid_summaries fixes the numbering: estimates_csv writes
 * positions in it, so whatever reads those numbers must use the same vector in the same order. The
 * ARE rows are regrouped by picture line through pointers, leaving that vector untouched. Both
 * kinds of table build their rows with append_field, which finds the start of a row from the text
 * itself.
 */
#include "pictures/report_tables.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "common/message_text.h"

namespace estimator {

namespace {

// No comma is written at the start of the text or after a newline, so callers need not track the
// first field. That first field must not be empty, or the second would lose its comma and the row
// would shift by one column. Nothing is quoted here; text that may need it goes through csv_field
// first.
void append_field(std::string& text, const std::string& field) {
  if (!text.empty() && text.back() != '\n') text += ',';
  text += field;
}

}  // namespace

std::vector<SettingSummary> grid_summaries(const StudyDefinition& definition,
                                           const std::vector<SettingSummary>& summaries) {
  // Starting from a copy keeps every summary passed in, even one whose setting is not on the
  // definition's grid.
  std::vector<SettingSummary> settings = summaries;
  constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
  for (const double level : definition.noise_levels) {
    for (const int count : plan_codes(definition)) {
      for (const Estimator estimator : definition.estimators) {
        // The search covers the entries added so far as well, so a level listed twice in the
        // definition still gets one empty setting.
        if (setting_index(settings, level, count, estimator) >= 0) continue;
        SettingSummary empty;
        empty.estimator = estimator;
        empty.noise_level = level;
        empty.measurement_count = count;
        empty.plan = plan_name(definition, count);
        // An even plan's code is its number of points; a negative code has to be resolved to its
        // plan first.
        empty.points = count < 0 ? plan_of_code(definition, count).count : count;
        const size_t parameters = static_cast<size_t>(definition.shape.parameter_count());
        for (ParameterValues* values : {&empty.are, &empty.median_relative_error, &empty.p90_relative_error,
                                        &empty.share_on_bound, &empty.coverage, &empty.median_interval_width}) {
          values->assign(parameters, nan_value);
        }
        for (ParameterValues* values : {&empty.wald_coverage, &empty.predicted_relative_error,
                                        &empty.wald_relative_error, &empty.rms_relative_error}) {
          values->assign(parameters, 0.0);
        }
        empty.median_functional = nan_value;
        settings.push_back(empty);
      }
    }
  }
  // Sorting has to wait until the gaps are filled, because new settings were appended at the end.
  // Plan codes are compared by plan_code_before and not as plain integers. An index taken before
  // this step no longer holds.
  std::sort(settings.begin(), settings.end(), [](const SettingSummary& a, const SettingSummary& b) {
    if (a.noise_level != b.noise_level) return a.noise_level < b.noise_level;
    if (a.measurement_count != b.measurement_count) return plan_code_before(a.measurement_count, b.measurement_count);
    return a.estimator < b.estimator;
  });
  return settings;
}

// A linear search with exact comparison of doubles: a level must be the identical value, not
// merely a close one, and NaN matches nothing. The first match wins.
int setting_index(const std::vector<SettingSummary>& settings, double level, int count, Estimator estimator) {
  for (size_t i = 0; i < settings.size(); ++i) {
    if (settings[i].noise_level == level && settings[i].measurement_count == count &&
        settings[i].estimator == estimator) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

namespace {

// A line of the picture is one estimator and count: its rows must stand
// together, levels ascending, or the line would break between them.
std::vector<const SettingSummary*> in_line_order(const std::vector<SettingSummary>& settings) {
  // These point into the caller's vector, which must not be resized or reordered while they are in
  // use.
  std::vector<const SettingSummary*> ordered;
  for (const SettingSummary& s : settings) ordered.push_back(&s);
  // Levels are not compared: the stable sort keeps the order they arrive in, so they ascend within
  // a line only if the input was sorted by level, as grid_summaries leaves it. Codes descend, so
  // 8, 4, -1, -2 puts the counts before the named plans.
  std::stable_sort(ordered.begin(), ordered.end(), [](const SettingSummary* a, const SettingSummary* b) {
    return a->estimator != b->estimator ? a->estimator < b->estimator : a->measurement_count > b->measurement_count;
  });
  return ordered;
}

std::string are_rows(const std::vector<SettingSummary>& settings, bool blank_between_lines, const StudyShape& shape) {
  const std::vector<const SettingSummary*> ordered = in_line_order(settings);
  std::string text = "estimator,measurement_count,noise_level,done,failed";
  for (const std::string& name : shape.parameter_names) append_field(text, "are_" + name);
  // The plan's name last: a named plan's measurement_count is its code (-1, -2, ...).
  append_field(text, "plan");
  text += '\n';
  for (size_t i = 0; i < ordered.size(); ++i) {
    const SettingSummary* s = ordered[i];
    // The first row is excluded so that no blank line follows the header. Two estimators with
    // three counts and five levels give 30 rows and 5 blank lines.
    if (blank_between_lines && i > 0 &&
        (s->estimator != ordered[i - 1]->estimator || s->measurement_count != ordered[i - 1]->measurement_count)) {
      text += '\n';
    }
    append_field(text, estimator_name(s->estimator));
    append_field(text, std::to_string(s->measurement_count));
    append_field(text, exact_number(s->noise_level));
    append_field(text, std::to_string(s->done));
    append_field(text, std::to_string(s->failed));
    for (const double are : s->are) append_field(text, exact_number(are));
    append_field(text, csv_field(s->plan));
    text += '\n';
  }
  return text;
}

}  // namespace

std::string are_csv(const std::vector<SettingSummary>& settings, const StudyShape& shape) {
  return are_rows(settings, false, shape);
}

std::string are_lines_csv(const std::vector<SettingSummary>& settings, const StudyShape& shape) {
  return are_rows(settings, true, shape);
}

std::string estimates_csv(const std::vector<SettingSummary>& settings, const std::vector<StudyRow>& rows,
                          const parameter_set& exact) {
  return estimates_csv(settings, rows, {exact.begin(), exact.end()}, builtin_study_shape());
}

// Rows keep the order they come in, and failed ones are written too, with their status, so a
// reader of the file has to filter by it. The exact values, each row's estimate and the shape's
// names must agree in length and order.
std::string estimates_csv(const std::vector<SettingSummary>& settings, const std::vector<StudyRow>& rows,
                          const std::vector<double>& exact, const StudyShape& shape) {
  std::string text = "setting,noise_level,measurement_count,replicate,status";
  for (const std::string& name : shape.parameter_names) append_field(text, "ratio_" + name);
  append_field(text, "estimator");
  text += '\n';
  for (const StudyRow& row : rows) {
    // A row whose setting is not in the vector gets -1 here rather than being dropped.
    append_field(text, std::to_string(
                           setting_index(settings, row.key.noise_level, row.key.measurement_count, row.key.estimator)));
    append_field(text, exact_number(row.key.noise_level));
    append_field(text, std::to_string(row.key.measurement_count));
    append_field(text, std::to_string(row.key.replicate));
    append_field(text, status_name(row.status));
    // A ratio of 1 is a perfect estimate; an estimate of 3 for an exact value of 2 gives 1.5.
    for (size_t j = 0; j < exact.size(); ++j) append_field(text, exact_number(row.estimate[j] / exact[j]));
    append_field(text, estimator_name(row.key.estimator));
    text += '\n';
  }
  return text;
}

}  // namespace estimator
