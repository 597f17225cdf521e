/*
 * Checks a PEtab design by simulation. It writes a derived problem in which the designed condition
 * has two copies, one carrying the designed points and one the even points, and a study file whose
 * three plans differ only in which copy they include. The study is run into a database, and its
 * summaries are read back and set beside the errors the design predicted. Two orders run through
 * the code: the plans as existing, designed, even, and the estimated parameters in table order, by
 * which exact, design.names and the standard errors are all indexed.
 */
#include "cli/petab_design_verification.h"

#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <numbers>

#include "cli/command_support.h"
#include "cli/study_commands.h"
#include "common/number_text.h"
#include "design/petab_design_output.h"
#include "petab/petab_likelihood.h"
#include "petab/petab_table.h"
#include "study/study_file_parser.h"
#include "study/study_results.h"
#include "study/study_summary.h"

namespace estimator {

namespace {

// Used for the folder inside the output directory and again in verify.toml, which names the
// problem relative to its own place; the two must agree.
constexpr const char* verification_folder = "verify_problem";
// The order must match design.plans, since the results loop uses one index for both. The names are
// also the keys written to the study file and the ones its summaries are matched by.
const char* const verified_plans[3] = {"existing", "designed", "even"};

// For a condition dose1 and the plan even this gives dose1__even. The conditions, measurements and
// study texts must all use this id, so it is built only here.
std::string copy_id(const PetabProblem& problem, const PetabDesign& design, const char* plan) {
  return problem.conditions[static_cast<size_t>(design.condition)].id + "__" + plan;
}

// conditions.tsv: every condition of the problem, then the two copies.
std::string conditions_text(const PetabProblem& problem, const PetabDesign& design) {
  std::string text = "conditionId";
  for (const std::string& target : problem.condition_targets) text += "\t" + target;
  text += "\n";
  // Takes the id apart from the condition so that a copy can carry the designed condition's values
  // under a new name.
  const auto row = [&](const std::string& id, const PetabCondition& condition) {
    text += id;
    for (const NumberOrId& value : condition.values) text.append("\t").append(petab_cell_text(value));
    text += "\n";
  };
  for (const PetabCondition& condition : problem.conditions) row(condition.id, condition);
  const PetabCondition& designed = problem.conditions[static_cast<size_t>(design.condition)];
  // The copies set the same targets to the same values as the original and differ from it only in
  // their measurements. The plan existing needs no copy because it adds no points.
  for (const char* plan : {"designed", "even"}) row(copy_id(problem, design, plan), designed);
  return text;
}

// measurements_added.tsv: the designed and the even points in their copies.
std::string added_text(const PetabProblem& problem, const PetabDesign& design) {
  // One header, then both groups of rows; the condition id alone decides which plan a row belongs
  // to.
  return petab_added_measurements_header() +
         petab_added_measurement_rows(problem, design, copy_id(problem, design, "designed"), design.designed) +
         petab_added_measurement_rows(problem, design, copy_id(problem, design, "even"), design.even);
}

// A relative path is resolved against the current directory and its dots are folded by text alone.
// problem.yaml lies in another folder than the original, so paths relative to the original would
// no longer lead to the files.
std::string absolute_text(const std::filesystem::path& path) { return std::filesystem::absolute(path).lexically_normal().string(); }

// parameters.tsv: the problem's parameter table with the design's estimate
// and nominal values (parameters held by --fix not estimated, --parameters'
// values nominal), every other column as it is.
bool parameters_text(const PetabProblem& problem, std::string& text, PetabError& error) {
  // The table is read again from its file, not rebuilt from problem, so that columns this code
  // does not use are carried over.
  TsvTable table;
  if (!read_tsv_file(problem.files.parameter_file, table, error)) return false;
  const int id = table.column("parameterId"), estimate = table.column("estimate"), nominal = table.column("nominalValue");
  text.clear();
  for (size_t c = 0; c < table.header.size(); ++c) text.append(c ? "\t" : "").append(table.header[c]);
  text += "\n";
  // Each row is copied because its cells are replaced. A row is matched to the problem by its id;
  // one without a match is written unchanged. A parameter held by --fix gets estimate 0 and keeps
  // its row, so the model still finds its value.
  for (std::vector<std::string> row : table.rows) {
    const int at = id >= 0 ? problem.parameter_index(row[static_cast<size_t>(id)]) : -1;
    if (at >= 0 && estimate >= 0) row[static_cast<size_t>(estimate)] = problem.parameters[static_cast<size_t>(at)].estimate ? "1" : "0";
    if (at >= 0 && nominal >= 0) row[static_cast<size_t>(nominal)] = exact_number(problem.parameters[static_cast<size_t>(at)].nominal);
    for (size_t c = 0; c < row.size(); ++c) text.append(c ? "\t" : "").append(row[c]);
    text += "\n";
  }
  return true;
}

// problem.yaml: the problem's own files by absolute path, the new tables beside it.
std::string problem_yaml(const PetabProblem& problem) {
  // The new tables are named without a folder, since they lie beside problem.yaml; the original
  // files are named by absolute path.
  const PetabFiles& files = problem.files;
  YAML::Emitter yaml;
  yaml << YAML::BeginMap << YAML::Key << "format_version" << YAML::Value << 1;
  yaml << YAML::Key << "parameter_file" << YAML::Value << "parameters.tsv";
  yaml << YAML::Key << "problems" << YAML::Value << YAML::BeginSeq << YAML::BeginMap;
  yaml << YAML::Key << "condition_files" << YAML::Value << YAML::Flow << YAML::BeginSeq << "conditions.tsv" << YAML::EndSeq;
  yaml << YAML::Key << "measurement_files" << YAML::Value << YAML::BeginSeq;
  // The original measurements stay in place and the added ones follow as one more table, so no
  // measured point is copied. Paths are double-quoted so that characters with a meaning in YAML do
  // no harm.
  for (const std::filesystem::path& file : files.measurement_files) yaml << YAML::DoubleQuoted << absolute_text(file);
  yaml << "measurements_added.tsv" << YAML::EndSeq;
  yaml << YAML::Key << "observable_files" << YAML::Value << YAML::BeginSeq;
  for (const std::filesystem::path& file : files.observable_files) yaml << YAML::DoubleQuoted << absolute_text(file);
  yaml << YAML::EndSeq;
  yaml << YAML::Key << "sbml_files" << YAML::Value << YAML::BeginSeq << YAML::DoubleQuoted << absolute_text(files.sbml_file)
       << YAML::EndSeq;
  yaml << YAML::EndMap << YAML::EndSeq << YAML::EndMap;
  return std::string(yaml.c_str()) + "\n";
}

// The study: the three plans as condition subsets of the measured conditions.
std::string study_text(const PetabProblem& problem, const PetabDesign& design, const std::vector<double>& exact,
                       int replicates, int32_t seed) {
  // Builds the TOML text. The plain keys must come before [conditions], because in TOML every key
  // after a table heading belongs to that table.
  std::string text = "problem = \"" + std::string(verification_folder) + "/problem.yaml\"\nnoise_scales = [1]\n";
  text += "replicates = " + std::to_string(replicates) + "\nbase_seed = " + std::to_string(seed) + "\n";
  text += "exact_parameters = { ";
  size_t e = 0;
  for (const PetabParameter& parameter : problem.parameters) {
    // e counts estimated parameters only, matching exact, while the loop runs over all rows;
    // moving it on for a held row would give later parameters the wrong values.
    if (!parameter.estimate) continue;
    text += (e ? ", " : "") + toml_basic_string(parameter.id) + " = " + exact_number(exact[e]);
    ++e;
  }
  text += " }\n[conditions]\n";
  std::vector<std::string> measured;
  for (const PetabCondition& condition : problem.conditions) {
    // The index comes from the element's address, so the loop variable must stay a reference; a
    // copy would not lie in the vector.
    const int index = static_cast<int>(&condition - problem.conditions.data());
    for (const PetabMeasurement& point : problem.measurements) {
      // One measurement is enough to list the condition, and the break keeps it from being listed
      // twice. Conditions never simulated for a measurement are left out of the plans.
      if (point.simulation_condition != index) continue;
      measured.push_back(toml_basic_string(condition.id));
      break;
    }
  }
  for (const char* plan : verified_plans) {
    text += std::string(plan) + " = [";
    for (size_t k = 0; k < measured.size(); ++k) text += (k ? ", " : "") + measured[k];
    // With c1 and c2 measured and c2 designed, existing is c1, c2 and designed is c1, c2,
    // c2__designed.
    if (std::string(plan) != "existing") text += ", " + toml_basic_string(copy_id(problem, design, plan));
    text += "]\n";
  }
  return text;
}

// The design's standard error on a parameter's scale as a relative error of
// its linear value `linear`.
double relative_on_linear(ParameterScale scale, double linear, double standard_error) {
  // To first order an error on the natural log scale already is a relative error. On log10 it
  // grows by ln 10, so 0.1 becomes about 0.23; on the linear scale it is divided by the value's
  // size, so 0.2 at a value of 4 becomes 0.05.
  switch (scale) {
    case ParameterScale::log: return standard_error;
    case ParameterScale::log10: return standard_error * std::numbers::ln10;
    case ParameterScale::lin: return standard_error / std::fabs(linear);
  }
  return standard_error;
}

}  // namespace

// Writes the derived problem, runs its study and fills verified with three entries in plan order.
// exact must hold one linear value per estimated parameter.
int verify_petab_design(const std::filesystem::path& out, const PetabProblem& problem, const PetabDesign& design,
                        const std::vector<double>& exact, int replicates, int32_t seed, int threads,
                        std::vector<PetabVerifiedPlan>& verified) {
  // 1. The problem with the new points, and its study.
  // Nothing outside OUT is written: the folder is made or used only as itself.
  const std::filesystem::path folder = out / verification_folder;
  // Tested before the folder is created, because create_directory accepts a link to an existing
  // directory, and the files would then land wherever it points.
  if (std::filesystem::is_symlink(folder)) return report_failure(folder.string() + ": is a symbolic link; remove it first");
  std::error_code made;
  std::filesystem::create_directory(folder, made);
  // An existing directory is no error, so a repeated run uses it again; the second test catches a
  // plain file of that name.
  if (made || !std::filesystem::is_directory(folder)) {
    return report_failure(folder.string() + ": cannot be made a folder" + (made ? ": " + made.message() : std::string()));
  }
  std::string parameters;
  PetabError unread;
  // Done before any file is written, so an unreadable parameter table leaves no partly written
  // problem.
  if (!parameters_text(problem, parameters, unread)) return report_failure(unread.message());
  const std::pair<std::filesystem::path, std::string> files[] = {
      {folder / "problem.yaml", problem_yaml(problem)},
      {folder / "parameters.tsv", parameters},
      {folder / "conditions.tsv", conditions_text(problem, design)},
      {folder / "measurements_added.tsv", added_text(problem, design)},
      {out / "verify.toml", study_text(problem, design, exact, replicates, seed)}};
  // verify.toml comes last, so it is written only once all the problem files it refers to are
  // there.
  for (const auto& [file, content] : files) {
    if (const std::string why = write_file_atomically(file, content); !why.empty()) return report_failure(file.string() + ": " + why);
  }
  // 2. The run, with its progress on stderr.
  RunCommandOptions run;
  run.study_file = out / "verify.toml";
  run.database = out / "verify.db";
  run.threads = threads;
  run.refuse_linked_database = true;
  std::fprintf(stderr, "design: checking by a study of %d replicates per plan (existing, designed, even): %s\n", replicates,
               run.database.string().c_str());
  // The study command's status goes straight back to the caller, and no results are read from an
  // unfinished run.
  if (const int status = run_study_command(run); status != 0) return status;
  // 3. Each plan's observed errors beside the predicted ones.
  try {
    // Exceptions from opening or summarising the results are caught below and become one error
    // line and a failing status.
    const auto [store, definition] = open_study_results(run.database, false);
    const std::vector<SettingSummary> summaries = summarise(store->rows(), definition);
    verified.clear();
    for (size_t p = 0; p < 3; ++p) {
      PetabVerifiedPlan plan;
      plan.plan = verified_plans[p];
      for (const SettingSummary& s : summaries) {
        // The study has a single noise scale, so a plan is identified by its name. A plan without
        // a summary keeps 0 done and 0 failed.
        if (s.plan != plan.plan) continue;
        plan.done = s.done;
        plan.failed = s.failed;
        plan.observed_rms_relative_error.assign(s.rms_relative_error.begin(), s.rms_relative_error.end());
      }
      // Fills missing entries with NaN, so that the loop below can index every estimated parameter
      // and a plan without results shows as NaN, not as a perfect 0.
      plan.observed_rms_relative_error.resize(design.names.size(), NAN);
      size_t e = 0;
      for (const PetabParameter& parameter : problem.parameters) {
        if (!parameter.estimate) continue;
        plan.predicted_relative_se.push_back(relative_on_linear(parameter.scale, exact[e], design.plans[p].standard_errors[e]));
        // Dividing by the relative error of a unit step undoes the conversion above: on log10 an
        // observed 0.23 becomes about 0.1, and on the linear scale 0.05 at a value of 4 becomes
        // 0.2.
        plan.observed_rms_error_on_scale.push_back(plan.observed_rms_relative_error[e] /
                                                   relative_on_linear(parameter.scale, exact[e], 1.0));
        ++e;
      }
      verified.push_back(std::move(plan));
    }
    return 0;
  } catch (const std::exception& e) {
    return report_failure(e.what());
  }
}

// All predicted columns come first, then all observed ones, each group in the order of names; the
// rows below must follow the same order to stay under their headings.
std::string petab_verify_summary_csv(const std::vector<PetabVerifiedPlan>& verified, const std::vector<std::string>& names) {
  std::string csv = "plan,replicates,failed";
  // (Appended piece by piece: GCC 12 warns falsely about chains of string +.)
  for (const std::string& name : names) csv.append(",predicted_relative_se_").append(name);
  for (const std::string& name : names) csv.append(",observed_rms_relative_error_").append(name);
  csv += "\n";
  for (const PetabVerifiedPlan& plan : verified) {
    csv.append(plan.plan).append(",").append(std::to_string(plan.done)).append(",").append(std::to_string(plan.failed));
    for (const double x : plan.predicted_relative_se) csv.append(",").append(exact_number(x));
    for (const double x : plan.observed_rms_relative_error) csv.append(",").append(exact_number(x));
    csv += "\n";
  }
  return csv;
}

}  // namespace estimator
