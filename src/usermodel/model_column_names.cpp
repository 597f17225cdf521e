/*
 * Predicts the header of each result file that carries names from the model and looks for a column
 * that would stand twice. model_column_clash has result_columns build one ColumnList per file,
 * mixing fixed columns with prefixed parameter, state and observable names, then asks each list in
 * turn for a clash. The first one found ends the search and comes back as a message, with the
 * model file's key in `key`; an empty string means the names are usable. Nothing is written and no
 * state outlives the call. The layouts here are literal copies, so a column added to a writer has
 * to be added here too.
 */
#include "usermodel/model_column_names.h"

#include <map>
#include <vector>

namespace estimator {

namespace {

// One column of a result file, and what put it there: empty for a fixed
// column, else "the parameter 'NAME'" or the like, with the model file's key.
struct Column {
  std::string name;
  std::string source;
  std::string key;
  bool bare = false;  // the model's name itself, no prefix
};

// Columns are kept in the order they are added, repeats included; clash() relies on that order to
// tell the earlier column from the later one.
class ColumnList {
 public:
  explicit ColumnList(std::string file) : file_(std::move(file)) {}

  void fixed(std::initializer_list<std::string> names) {
    // The empty source marks a column the user cannot rename, which clash() tests when it picks
    // the name to blame.
    for (const std::string& name : names) columns_.push_back({name, {}, {}, false});
  }
  // Every name with `prefix`, told as `kind` ("the parameter") under `key`.
  void named(const std::vector<std::string>& names, const std::string& prefix, const std::string& kind,
             const std::string& key) {
    for (const std::string& name : names) {
      // Name `k` with prefix `relative_error_` gives column `relative_error_k` with source "the
      // parameter 'k'" and bare false; with an empty prefix the column is `k` and bare is true.
      columns_.push_back({prefix + name, kind + " '" + name + "'", key, prefix.empty()});
    }
  }
  // The first column that stands twice, told as the name at fault.
  std::string clash(std::string& key) const {
    // The pointers aim into columns_, which must not grow while this map is in use.
    std::map<std::string, const Column*> seen;
    for (const Column& column : columns_) {
      // emplace leaves an existing entry alone, so on a repeat `at` still points to the earlier
      // column.
      const auto [at, inserted] = seen.emplace(column.name, &column);
      if (inserted) continue;
      // Blame a name that stands as itself (a parameter `plan`) before one
      // that only gives a prefixed column.
      const Column& first = *at->second;
      // A fixed later column puts the blame on the earlier one: parameter `plan` precedes the
      // export's fixed `plan`. With parameters `k` and `relative_error_k`, the bare
      // `relative_error_k` comes first and is blamed, not `k`. Otherwise the later column is
      // blamed, as for a parameter `seed` after the fixed `seed`.
      const Column& blamed = column.source.empty() || first.bare ? first : column;
      key = blamed.key;
      return blamed.source + " would repeat the column '" + column.name + "' of " + file_ +
             ": rename it (result files need distinct column names)";
    }
    // `key` is left untouched when there is no clash.
    return {};
  }

 private:
  std::string file_;
  std::vector<Column> columns_;
};

std::vector<std::string> observable_labels(const ModelDefinition& model) {
  std::vector<std::string> labels;
  for (size_t k = 0; k < model.observables.size(); ++k) labels.push_back(model_observable_label(model, k));
  return labels;
}

// The column layouts of the files that carry the model's names, as their
// writers lay them out (the rows' export, the study summary, fisher.csv,
// profile.csv, fit.csv, simulation.csv, design_trajectory.csv and
// design_summary.csv).
std::vector<ColumnList> result_columns(const ModelDefinition& model) {
  const std::vector<std::string>& p = model.parameters;
  const std::string parameters = "parameters", observables = "measurements.observables";
  std::vector<ColumnList> files;

  ColumnList exported("the rows' export (export)");
  exported.fixed({"estimator", "noise_level", "measurement_count", "replicate", "seed"});
  exported.named(p, "", "the parameter", parameters);
  exported.named(p, "relative_error_", "the parameter", parameters);
  exported.fixed({"common_relative_error", "functional", "status"});
  // Numbered from 1, not labelled: a parameter `variance_estimate_2` clashes once the model has
  // two observables.
  for (size_t k = 1; k <= model.observables.size(); ++k) exported.fixed({"variance_estimate_" + std::to_string(k)});
  exported.fixed({"generations", "search_gap", "failure_reason", "plan"});
  exported.named(p, "interval_lower_", "the parameter", parameters);
  exported.named(p, "interval_upper_", "the parameter", parameters);
  exported.fixed({"elapsed_seconds"});
  exported.named(p, "standard_error_", "the parameter", parameters);
  exported.named(p, "wald_lower_", "the parameter", parameters);
  exported.named(p, "wald_upper_", "the parameter", parameters);
  exported.named(p, "estimator_standard_error_", "the parameter", parameters);
  exported.named(p, "estimator_wald_lower_", "the parameter", parameters);
  exported.named(p, "estimator_wald_upper_", "the parameter", parameters);
  exported.named(p, "wald_quantile_", "the parameter", parameters);
  files.push_back(exported);

  ColumnList summary("the summary's CSV (summary --csv, summary.csv)");
  summary.fixed({"estimator", "noise_level", "measurement_count", "done", "failed"});
  for (const char* prefix : {"are_", "median_relative_error_", "p90_relative_error_", "share_on_bound_", "coverage_",
                             "median_interval_width_", "wald_coverage_", "predicted_relative_error_",
                             "rms_relative_error_", "wald_relative_error_"}) {
    // No parameter stands bare in this file, so one called `done` is no clash here.
    summary.named(p, prefix, "the parameter", parameters);
  }
  summary.fixed({"median_functional", "plan"});
  files.push_back(summary);

  ColumnList fisher("fisher.csv");
  fisher.fixed({"quantity", "row", "value"});
  // Bare names again: a parameter `row` passes the two layouts above and is caught here.
  fisher.named(p, "", "the parameter", parameters);
  files.push_back(fisher);

  ColumnList profile("profile.csv");
  profile.fixed({"parameter", "value", "value_over_exact", "misfit", "delta_chi_square"});
  profile.named(p, "", "the parameter", parameters);
  files.push_back(profile);

  const std::vector<std::string> labels = observable_labels(model);
  ColumnList fit("fit.csv");
  fit.fixed({"grid_index", "time"});
  // Two observables with the same label are caught here, as `exact_` plus the label would stand
  // twice.
  for (const char* kind : {"exact_", "estimate_", "measured_"}) fit.named(labels, kind, "the observable labelled", observables);
  files.push_back(fit);

  ColumnList simulation("simulation.csv");
  simulation.fixed({"time"});
  // States stand bare beside prefixed labels, so a state `exact_y` clashes with an observable
  // labelled `y`, and the state is blamed.
  simulation.named(model.states, "", "the state", "states");
  simulation.named(labels, "exact_", "the observable labelled", observables);
  files.push_back(simulation);

  ColumnList trajectory("design_trajectory.csv");
  trajectory.fixed({"t"});
  // Labels stand bare here, so an observable labelled `t` or `even` is refused.
  trajectory.named(labels, "", "the observable labelled", observables);
  trajectory.fixed({"designed", "even"});
  files.push_back(trajectory);

  ColumnList design("design_summary.csv");
  design.fixed({"plan", "points", "log_det_information", "criterion"});
  for (const char* prefix : {"relative_se_", "functional_relative_se_", "weighted_relative_se_", "observed_are_",
                             "observed_rms_relative_error_"}) {
    design.named(p, prefix, "the parameter", parameters);
  }
  files.push_back(design);
  return files;
}

}  // namespace

std::string model_column_clash(const ModelDefinition& model, std::string& key) {
  // With several clashes, the order of result_columns decides which file is reported.
  for (const ColumnList& file : result_columns(model)) {
    std::string problem = file.clash(key);
    if (!problem.empty()) return problem;
  }
  return {};
}

}  // namespace estimator
