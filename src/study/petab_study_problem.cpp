/*
 * Loads a PEtab problem for a study and picks the measurements that each plan uses. Loading reads
 * the tables, imports the SBML model, binds the two and then digests the contents of every file,
 * so that a study can tell later whether its problem has changed. Plan selection works on the
 * loaded problem alone: it filters by condition, thins the distinct times of each group and
 * returns indices into the problem's measurements. The plan and scale names made here also appear
 * in a study's stored text or its checks, so they must stay in step with the parser.
 */
#include "study/petab_study_problem.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>

#include "common/number_text.h"
#include "petab/petab_reading.h"

namespace estimator {

namespace {

bool file_digest(const std::filesystem::path& file, std::string& digest, PetabError& error) {
  std::string content;
  if (!read_petab_file(file, content, error)) return false;
  // The quotes are part of the result, so callers can put it into TOML text as it is.
  digest = "\"" + content_digest(content) + "\"";
  return true;
}

// An empty list of files gives "[]"; the first file that cannot be read ends the work with its
// error.
bool digest_list(const std::vector<std::filesystem::path>& files, std::string& list, PetabError& error) {
  list = "[";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string digest;
    if (!file_digest(files[i], digest, error)) return false;
    list += (i ? ", " : "") + digest;
  }
  list += "]";
  return true;
}

}  // namespace

bool load_petab_study_problem(const std::filesystem::path& yaml, PetabStudyProblem& loaded, std::string& digests,
                              PetabError& error) {
  // 1. The problem, its model bound.
  //    (By the readers themselves, not load_petab_problem: a study file is
  //    read without linking the simulation.)
  PetabStudyProblem result;
  SbmlImport imported;
  SbmlError sbml_error;
  if (!read_petab_problem(yaml, result.problem, error)) return false;
  if (!import_sbml_file(result.problem.files.sbml_file, imported, sbml_error)) {
    // Only the message is carried over; the other fields of the error stay blank or 0.
    error = {"", 0, "", sbml_error.message()};
    return false;
  }
  if (!bind_petab_model(result.problem, imported, result.bound, error)) return false;
  // Rows are collected in table order, which becomes the parameter order of the study.
  for (size_t row = 0; row < result.problem.parameters.size(); ++row) {
    if (result.problem.parameters[row].estimate) result.estimated.push_back(static_cast<int>(row));
  }
  // 2. The digest of every file, in the YAML's order.
  const PetabFiles& files = result.problem.files;
  std::string yaml_digest, parameters, sbml, conditions, measurements, observables;
  if (!file_digest(files.yaml, yaml_digest, error) || !file_digest(files.parameter_file, parameters, error) ||
      !file_digest(files.sbml_file, sbml, error) || !digest_list(files.condition_files, conditions, error) ||
      !digest_list(files.measurement_files, measurements, error) ||
      !digest_list(files.observable_files, observables, error)) {
    return false;
  }
  // stored_digests rebuilds this text from a stored study, and the two are compared as strings:
  // keys, order and spacing must match there.
  digests = "{ yaml = " + yaml_digest + ", parameters = " + parameters + ", sbml = " + sbml +
            ", conditions = " + conditions + ", measurements = " + measurements + ", observables = " + observables +
            " }";
  // The outputs are set only when everything has succeeded, so a failure leaves `loaded` and
  // `digests` untouched.
  loaded = std::move(result);
  return true;
}

std::vector<size_t> petab_plan_measurements(const PetabProblem& problem, const std::vector<std::string>& conditions,
                                            double time_scale) {
  // 1. The measurements of the conditions named, grouped by observable and
  //    condition pair, with each group's distinct times.
  std::set<int> kept_conditions;
  for (const std::string& id : conditions) {
    for (size_t c = 0; c < problem.conditions.size(); ++c) {
      if (problem.conditions[c].id == id) kept_conditions.insert(static_cast<int>(c));
    }
  }
  using Group = std::tuple<int, int, int>;  // observable, pre-equilibration, simulation condition
  // Sets drop repeated times and sort them, so replicates at one time count once in n.
  std::map<Group, std::set<double>> times;
  for (const PetabMeasurement& point : problem.measurements) {
    if (!conditions.empty() && kept_conditions.count(point.simulation_condition) == 0) continue;
    times[{point.observable, point.preequilibration_condition, point.simulation_condition}].insert(point.time);
  }
  // 2. Each group's kept times: ceil(scale x n) of them, at least one,
  //    at the evenly spread ranks round(j (n - 1) / (kept - 1)).
  std::map<Group, std::set<double>> kept_times;
  for (const auto& [group, group_times] : times) {
    const std::vector<double> sorted(group_times.begin(), group_times.end());
    const size_t n = sorted.size();
    // The small subtraction absorbs rounding error: 0.07 x 100 comes out just above 7 and would
    // otherwise be raised to 8.
    const size_t kept = std::max<size_t>(1, static_cast<size_t>(std::ceil(time_scale * static_cast<double>(n) - 1e-9)));
    std::set<double>& chosen = kept_times[group];
    for (size_t j = 0; j < kept; ++j) {
      // With 5 times and scale 0.5, kept is 3 and the ranks are 0, 2 and 4: first, middle and
      // last. A single kept time is the first one, handled apart because kept - 1 would be a zero
      // divisor.
      const size_t rank = kept == 1 ? 0 : static_cast<size_t>(std::lround(static_cast<double>(j * (n - 1)) /
                                                                         static_cast<double>(kept - 1)));
      chosen.insert(sorted[std::min(rank, n - 1)]);
    }
  }
  // 3. The measurements at the kept times, in the problem's order.
  std::vector<size_t> measurements;
  // A second pass over the measurements brings back every replicate at a kept time and yields
  // rising indices.
  for (size_t k = 0; k < problem.measurements.size(); ++k) {
    const PetabMeasurement& point = problem.measurements[k];
    const auto found = kept_times.find({point.observable, point.preequilibration_condition, point.simulation_condition});
    if (found != kept_times.end() && found->second.count(point.time) > 0) measurements.push_back(k);
  }
  return measurements;
}

// parse_stored_parameters accepts exactly these three words, so a new scale needs a change in both
// places.
const char* parameter_scale_name(ParameterScale scale) {
  return scale == ParameterScale::log ? "log" : scale == ParameterScale::log10 ? "log10" : "lin";
}

// parse_time_scales calls this with an empty subset to find scales that would give equal names.
std::string petab_plan_name(const std::string& subset, double time_scale) {
  return time_scale == 1.0 ? subset : subset + ":" + format_number("%.6g", time_scale);
}

}  // namespace estimator
