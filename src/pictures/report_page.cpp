/*
 * Assembles the whole report page as one string of HTML. report_page turns the study definition
 * into the opening sentences, then joins table fragments from settings_table with figure
 * fragments, keeping each table beside the picture it belongs to. The helpers return finished
 * HTML, so names are escaped where they enter a fragment and the joined pieces must not be escaped
 * again. Nothing is kept between calls. The order of the settings vector is the row order of the
 * tables, and the per-setting vectors are read by that same index.
 */
#include "pictures/report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "pictures/html_text.h"
#include "pictures/picture_style.h"
#include "study/study_plan.h"
#include "study/study_row.h"

namespace estimator {

namespace {

// The NaN test comes before formatting, so a statistic without usable replicates shows as a dash
// rather than as printf's text for NaN. An infinity is not caught here and goes on to
// format_number.
std::string number(const char* pattern, double x) {
  if (std::isnan(x)) return "–";
  return format_number(pattern, x);
}

// The separator depends on whether any text has been gathered, not on the position: "4" and "8"
// give "4, 8", but an empty first item would leave no comma before the second. Items are joined as
// they stand, so names must be escaped beforehand.
std::string list(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// What the study's plans are, in words: even measurement counts, the
// sampling plans its file names (with their points), or a PEtab problem's
// condition subsets at their time scales; never "measurement counts" for
// plans that are not counts.
std::string plans_text(const StudyDefinition& d) {
  std::vector<std::string> counts, named;
  for (const int code : plan_codes(d)) {
    // A code of 0 or more is the measurement count itself; a negative one stands for a named plan,
    // whose name and point count have to be looked up in the definition.
    if (code >= 0) {
      counts.push_back(std::to_string(code));
    } else {
      named.push_back(html_escaped(plan_name(d, code)) + " (" + std::to_string(plan_point_count(d, code)) +
                      (d.is_petab ? " measurements)" : " points)"));
    }
  }
  // Only the named list is printed in this branch, so a PEtab plan appears in the sentence only if
  // its code is negative.
  if (d.is_petab) {
    return "plans " + list(named) +
           ", each a subset of the problem's conditions (<code>all</code>: the whole design) and after "
           "<code>:</code> the share of each series' measurement times it keeps when that is not 1";
  }
  // Either half may be missing, and the semicolon comes only between two halves. Counts 4 and 8
  // with a plan "early" of 6 points read "measurement counts 4, 8 (even plans); sampling plans
  // named in the study file early (6 points)".
  std::string text = counts.empty() ? "" : "measurement counts " + list(counts) + " (even plans)";
  if (!named.empty()) text += (text.empty() ? "" : "; ") + std::string("sampling plans named in the study file ") + list(named);
  return text;
}

// Whether a setting's plan is a name rather than a count: the tables and
// captions then say "plan".
bool any_named_plan(const std::vector<SettingSummary>& settings) {
  // One named plan is enough to change the wording for the whole table; rows with an empty plan
  // name still show their count under that header.
  return std::any_of(settings.begin(), settings.end(), [](const SettingSummary& s) { return !s.plan.empty(); });
}

// Writes one cell per value, so the caller's vector must hold as many values as the header has
// parameters. The scale is applied before formatting: 0.95 with scale 100 and "%.0f %%" shows as
// 95 %. NaN stays NaN through the multiplication and still ends as a dash. The first cell's class
// draws the rule that separates one statistic from the next.
std::string cells(const ParameterValues& values, const char* pattern, double scale) {
  std::string text;
  for (size_t j = 0; j < values.size(); ++j) {
    text += std::string(j == 0 ? "<td class=\"first\">" : "<td>") + number(pattern, scale * values[j]) + "</td>";
  }
  return text;
}

// The parameters' column headers: the built-in model's symbols, or a
// model file's names (identifiers: nothing to escape, but escaped all the same).
std::vector<std::string> parameter_headers(const StudyShape& shape) {
  std::vector<std::string> headers;
  for (int j = 0; j < shape.parameter_count(); ++j) {
    // parameter_html is indexed only for the built-in shape and goes in unescaped because it is
    // markup already; a model file's names are plain text and take the other branch.
    headers.push_back(shape.builtin ? std::string(parameter_html[j])
                                    : html_escaped(shape.parameter_names[static_cast<size_t>(j)]));
  }
  return headers;
}

// "estimators genetic, multistart (20 starts); " for a study naming them.
std::string estimators_text(const StudyDefinition& d) {
  // The empty result and the closing "; " of the other one let report_page put the replicate count
  // straight after this text in both cases.
  if (!d.names_estimators) return "";
  std::vector<std::string> names;
  bool multistart = false;
  for (const Estimator e : d.estimators) {
    names.push_back(estimator_name(e));
    // The number of starts is given when at least one of these two estimators is in the study; for
    // the others alone it is left out.
    multistart = multistart || e == Estimator::multistart || e == Estimator::weighted;
  }
  return "estimators " + list(names) + (multistart ? " (" + std::to_string(d.starts) + " starts)" : "") + "; ";
}

// One statistic of the summary: four columns, one per parameter.
struct StatisticColumns {
  // Put into the header as HTML without escaping, so a title must be valid markup.
  const char* title;
  // A pointer to member: the same description picks its vector out of each setting's summary in
  // turn, which is why one table function serves every statistic.
  ParameterValues SettingSummary::*values;
  const char* pattern;
  // Multiplies each value before formatting; 100 turns a stored fraction into percent, 1 leaves
  // the value as it is.
  double scale;
};

// A table of the settings with the given statistics, each setting named by
// its level, plan and estimator: the summary is split into one table per
// figure, so that none runs off a page of ordinary width.
// One number per setting, in the settings' order.
struct SettingColumn {
  const char* title;
  // Borrowed, not owned: the vector must outlive the table call and hold at least one entry for
  // each setting, since it is read by the setting's index without a check.
  const std::vector<double>* values;
  const char* pattern;
};

// Builds a header of two rows, where the single columns span both and each statistic spans its
// parameters, and then one body row per setting. Header and body are written by separate code, so
// a column added to one must be added to the other at the same place and under the same condition.
// With four parameters the ARE table has 3 + 2 + 4 + 1 + 2 = 12 columns: the setting, done and
// failed, ARE, the functional and the two errors.
std::string settings_table(const std::vector<SettingSummary>& settings, const std::vector<StatisticColumns>& statistics,
                           bool counts_and_functional, const StudyShape& shape,
                           const std::vector<SettingColumn>& per_setting = {}) {
  std::string parameters;
  for (const std::string& p : parameter_headers(shape)) {
    parameters += std::string(parameters.empty() ? "<th class=\"first\">" : "<th>") + p + "</th>";
  }
  const std::string span = std::to_string(shape.parameter_count());
  std::string html =
      "<div class=\"wide\"><table>\n<thead>\n<tr><th rowspan=\"2\">" + std::string(noise_level_name(shape)) +
      "</th><th rowspan=\"2\">" + (any_named_plan(settings) ? "plan" : "measurements") +
      "</th><th rowspan=\"2\">estimator</th>";
  if (counts_and_functional) html += "<th rowspan=\"2\">done</th><th rowspan=\"2\">failed</th>";
  for (const StatisticColumns& c : statistics) html += "<th colspan=\"" + span + "\" class=\"first\">" + c.title + "</th>";
  if (counts_and_functional) html += "<th rowspan=\"2\" class=\"first\">median functional</th>";
  for (const SettingColumn& c : per_setting) html += std::string("<th rowspan=\"2\" class=\"first\">") + c.title + "</th>";
  html += "</tr>\n<tr>";
  // The second header row holds only parameter names, repeated once per statistic; the columns
  // spanning both rows already fill their places in it.
  for (size_t k = 0; k < statistics.size(); ++k) html += parameters;
  html += "</tr>\n</thead>\n<tbody>\n";
  for (size_t i = 0; i < settings.size(); ++i) {
    const SettingSummary& s = settings[i];
    html += "<tr><th scope=\"row\">" + html_escaped(noise_level_text(shape, s.noise_level)) + "</th><td>" +
            (s.plan.empty() ? std::to_string(s.measurement_count) : html_escaped(s.plan)) + "</td><td>" + estimator_name(s.estimator) + "</td>";
    if (counts_and_functional) html += "<td>" + std::to_string(s.done) + "</td><td>" + std::to_string(s.failed) + "</td>";
    for (const StatisticColumns& c : statistics) html += cells(s.*(c.values), c.pattern, c.scale);
    if (counts_and_functional) html += "<td class=\"first\">" + number("%.4g", s.median_functional) + "</td>";
    // The row's index picks the value, so these vectors must follow the order of settings, and
    // sorting one without the other would put numbers beside the wrong setting.
    for (const SettingColumn& c : per_setting) html += "<td class=\"first\">" + number(c.pattern, (*c.values)[i]) + "</td>";
    html += "</tr>\n";
  }
  return html + "</tbody>\n</table></div>\n";
}

std::string are_table(const ReportPageContent& c) {
  // The ARE values are in percent already, hence the scale of 1. The addresses taken here point
  // into the caller's content, which outlives the call.
  return settings_table(c.settings, {{"ARE (%)", &SettingSummary::are, "%.2f", 1.0}}, true, c.definition->shape,
                        {{"common relative error", &c.common_relative_error, "%.4g"},
                         {"relative error, median over the parameters", &c.median_relative_error, "%.4g"}});
}

// What the estimator predicts beside what the replicates show: the Wald
// intervals' coverage (when rows have them), the predicted relative error
// and the RMS relative error; three statistics keep the table as narrow
// as the others, and summary.csv holds the median Wald SE / |exact| too.
std::string predicted_table(const std::vector<SettingSummary>& settings, const StudyShape& shape) {
  bool wald = false;
  // One setting with Wald intervals brings in the column for all rows; with none, the table keeps
  // its two other statistics.
  for (const SettingSummary& s : settings) wald = wald || s.with_wald > 0;
  std::vector<StatisticColumns> columns;
  if (wald) {
    columns.push_back({"coverage of the 95 % Wald interval", &SettingSummary::wald_coverage, "%.0f %%", 100.0});
  }
  columns.push_back({"predicted relative error", &SettingSummary::predicted_relative_error, "%.3g", 1.0});
  columns.push_back({"RMS relative error", &SettingSummary::rms_relative_error, "%.3g", 1.0});
  return settings_table(settings, columns, false, shape);
}

std::string spread_table(const std::vector<SettingSummary>& settings, const StudyShape& shape) {
  // The share on a bound is stored as a fraction, so 0.25 is shown as 25 %, while the two relative
  // errors are shown unscaled.
  return settings_table(settings,
                        {{"median relative error", &SettingSummary::median_relative_error, "%.4g", 1.0},
                         {"90th percentile of relative error", &SettingSummary::p90_relative_error, "%.4g", 1.0},
                         {"share on a search bound", &SettingSummary::share_on_bound, "%.0f %%", 100.0}},
                        false, shape);
}

// Empty when no setting has intervals.
std::string interval_table(const std::vector<SettingSummary>& settings, const StudyShape& shape) {
  // Returning an empty string rather than a table of dashes lets report_page append the result
  // without a test of its own. As soon as one setting has intervals, every setting gets its row.
  bool intervals = false;
  for (const SettingSummary& s : settings) intervals = intervals || s.with_intervals > 0;
  if (!intervals) return "";
  return settings_table(settings,
                        {{"coverage of the 95 % interval", &SettingSummary::coverage, "%.0f %%", 100.0},
                         {"median interval width / exact", &SettingSummary::median_interval_width, "%.4f", 1.0}},
                        false, shape);
}

// The name does double duty: with a hyphen it is the prefix handed to inline_svg, different for
// each picture on the page, and it is the stem of the three links. Those are relative, so the png,
// svg and csv files must lie beside the page under exactly this name. The caption goes in as HTML
// and should end its own sentence, because "Files:" follows it.
std::string figure(const std::string& svg, const std::string& name, const std::string& caption) {
  return "<figure>\n" + inline_svg(svg, name + "-") + "\n<figcaption>" + caption + " Files: <a href=\"" + name +
         ".png\">" + name + ".png</a>, <a href=\"" + name + ".svg\">" + name + ".svg</a>, data <a href=\"" + name +
         ".csv\">" + name + ".csv</a>.</figcaption>\n</figure>\n";
}

// Kept in the page itself, since the content security policy written by report_page permits inline
// styles but no style sheet to be loaded. Cells do not wrap, so a table wider than the page
// scrolls inside its "wide" box instead of stretching the body.
constexpr const char* style =
    "body{font-family:'DejaVu Sans',Arial,sans-serif;margin:2em auto;max-width:1250px;padding:0 1em;color:#222;"
    "background:#fff}"
    "h1{font-size:1.6em}h2{font-size:1.25em;margin-top:2em}"
    ".wide{overflow-x:auto}table{border-collapse:collapse;font-size:0.78em;margin:1em 0}"
    "th,td{padding:0.2em 0.4em;text-align:right;border-bottom:1px solid #ddd;white-space:nowrap}"
    "thead th{text-align:center;background:#f3f3f3}.first{border-left:1px solid #bbb}"
    "figure{margin:1em 0}figure svg{width:100%;height:auto;max-width:1200px;display:block}"
    "figcaption{font-size:0.9em;color:#444}code{font-size:0.95em}";

}  // namespace

// Needs a non-null definition, which is dereferenced at once, and settings that cover the grid if
// the tables are to name settings still without rows. The result is returned as text; writing it
// and the files it links to is left to the caller.
std::string report_page(const ReportPageContent& c) {
  const StudyDefinition& d = *c.definition;
  std::vector<std::string> levels, exact;
  for (const double level : d.noise_levels) levels.push_back(html_escaped(noise_level_text(d.shape, level)));
  const std::vector<std::string> headers = parameter_headers(d.shape);
  const std::vector<double> exact_values = exact_parameter_values(d);
  for (size_t j = 0; j < exact_values.size(); ++j) {
    // Headers and exact values are paired by index, so the definition must not give more exact
    // values than its shape has parameters.
    exact.push_back(headers[j] + " = " + number("%.6g", exact_values[j]));
  }
  int done = 0, failed = 0;
  for (const SettingSummary& s : c.settings) {
    // Failed replicates are counted within done, as the sentence "of them failed" on the page
    // says; the two sums must not be added together.
    done += s.done;
    failed += s.failed;
  }
  // Taken from the definition rather than from the rows, so a study still running shows fewer
  // replicates stored than planned.
  const int64_t planned = key_count(d);
  const std::string plan_word = any_named_plan(c.settings) ? "plan" : "measurement count";

  // The policy's default-src 'none' keeps the browser from loading scripts, pictures or fonts, and
  // inline styles have to be allowed separately or the style block would be ignored. Anything
  // added to the page must therefore be inlined too. Wording that depends on the study is chosen
  // within this expression: the source of the noise, the search bounds (0.5 or 1.5 × exact unless
  // the model has its own lower bounds), and the caption's mention of line styles, which needs
  // more than one estimator.
  std::string html =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>Study report: " + html_escaped(c.database_name) + "</title>\n<style>" + style + "</style>\n</head>\n<body>\n"
      "<h1>Study report: " + html_escaped(c.database_name) + "</h1>\n"
      "<p>Exact parameters " + list(exact) + "; " + noise_level_name(d.shape) + "s " + list(levels) + " (" +
      (d.is_petab ? "the problem's own noise models"
                  : d.noise == StudyDefinition::NoiseSource::generated ? "generated noise" : "noise from files") +
      "); " + plans_text(d) + "; " + estimators_text(d) + std::to_string(d.replicates) +
      " replicates per setting from base seed " + std::to_string(d.base_seed) + ".</p>\n"
      "<p>" + std::to_string(done) + " of " + std::to_string(planned) + " replicates stored, " +
      std::to_string(failed) + " of them failed (no finite functional, or a failed fit; left out of every statistic). Study " +
      html_escaped(c.digest) + ", made by estimator-study " + html_escaped(c.program_version) + ".</p>\n"
      "<h2>Summary per setting</h2>\n"
      "<p>ARE is 100 % × the mean of |estimate − exact| / |exact| over the replicates that did not fail; "
      "a search bound is " +
      std::string(c.definition->model_lower_bounds.empty() ? "0.5 or 1.5 × exact"
                                                           : "a side of the study's own box (lower_bounds, upper_bounds)") +
      ". The common relative error of a replicate is "
      "‖estimate − exact‖ / ‖exact‖ over all parameters together (Euclidean norms), so the largest parameters "
      "decide it; its median over the replicates stands beside the median over the replicates of each one's median "
      "relative error across its parameters, which every parameter counts in alike. "
      "The summary's tables stand beside the figures they belong to; "
      "all of it in one file: <a href=\"summary.csv\">summary.csv</a>.</p>\n"
      "<h2>Average relative error</h2>\n" +
      are_table(c) +
      figure(c.are_svg, "are",
             "ARE against " + std::string(noise_level_name(d.shape)) + ", one panel per parameter, one line per " +
                 plan_word + (d.estimators.size() > 1 ? " and estimator (a colour per " + plan_word +
                                                            ", a line style per estimator)."
                                                      : std::string("."))) +
      "<h2>Estimates</h2>\n" + spread_table(c.settings, d.shape) +
      figure(c.estimates_svg, "estimates",
             "Each estimate divided by its exact value, per setting: a dot per replicate (failed ones left out), "
             "the search bounds dashed.") +
      interval_table(c.settings, d.shape) +
      "<h2>Predicted against observed</h2>\n"
      "<p>The estimator's own linearised relative standard error at the exact parameters for the setting's plan and "
      "level beside what the replicates show: how often the 95 % Wald interval covers the exact value, and the root "
      "mean square of their relative errors (failed replicates left out). The median over the replicates of their own "
      "standard error / |exact| is in <a href=\"summary.csv\">summary.csv</a>.</p>\n" +
      predicted_table(c.settings, d.shape) +
      "</body>\n</html>\n";
  return html;
}

}  // namespace estimator
