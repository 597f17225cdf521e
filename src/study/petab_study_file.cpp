// The keys of a study on a PEtab problem: a study file's `problem` and the
// settings of its own design, or a stored study's text of the same.
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

#include "common/number_text.h"
#include "experiment/estimator_choice.h"
#include "study/petab_study_problem.h"
#include "study/study_file_parser.h"

namespace estimator {

namespace {

// Applied before the `starts` key is looked up, so it holds for a study that leaves the key out.
constexpr int default_petab_study_starts = 10;

// The keys a person writes. `exact_parameters` stands in both sets but differs in form: here it is
// a table by parameter id, in a stored study an array in parameter order.
const std::set<std::string> petab_file_keys = {"problem",   "noise_scales", "replicates", "base_seed",
                                               "exact_parameters", "starts", "conditions", "time_scale"};
// These are the keys petab_normalised_text writes. A key added there must be added here too, or a
// study's own stored text would be refused as holding an unknown key.
const std::set<std::string> petab_stored_keys = {
    "problem_digests", "problem_parameters", "problem_observables", "parameter_scales", "exact_parameters",
    "lower_bounds",    "upper_bounds",       "noise_scales",        "time_scale",       "replicates",
    "base_seed",       "starts",             "conditions"};

// 1. Every key is one of a PEtab study's; a model beside it is refused.
bool check_petab_keys(StudyFileParser& p, bool normalised) {
  for (const auto& [key, node] : p.table()) {
    const std::string name(key.str());
    // Neither name is in either set, so the lookup below would refuse them anyway; testing them
    // first gives the more helpful message.
    if (name == "model" || name == "model_text") {
      return p.fail(name, "a study is on a model file or on a PEtab problem (`problem`), not both");
    }
    if ((normalised ? petab_stored_keys : petab_file_keys).count(name) == 0) {
      return p.fail(name, normalised ? "unknown key" : "is not a key of a study on a PEtab problem");
    }
  }
  return true;
}

// The stored digests' inline table, written back as load_petab_study_problem
// writes it; empty when it is not such a table.
std::string stored_digests(const toml::node* node) {
  const toml::table* table = node != nullptr ? node->as_table() : nullptr;
  if (table == nullptr) return "";
  std::string text = "{ ";
  // The keys are taken in a fixed order, whatever order the text has them in, because read_problem
  // compares the result as plain text with what load_petab_study_problem writes. A different order
  // or spacing would make an unchanged problem look changed.
  for (const char* single : {"yaml", "parameters", "sbml"}) {
    const toml::node* value = table->get(single);
    const auto digest = value != nullptr ? value->value_exact<std::string>() : std::nullopt;
    if (!digest) return "";
    text += std::string(single) + " = " + toml_basic_string(*digest) + ", ";
  }
  for (const char* list : {"conditions", "measurements", "observables"}) {
    const toml::node* value = table->get(list);
    const toml::array* array = value != nullptr ? value->as_array() : nullptr;
    if (array == nullptr) return "";
    text += std::string(list) + " = [";
    for (size_t i = 0; i < array->size(); ++i) {
      const auto digest = array->get(i)->value_exact<std::string>();
      if (!digest) return "";
      text += (i ? ", " : "") + toml_basic_string(*digest);
    }
    text += std::string("]") + (std::string(list) == "observables" ? " }" : ", ");
  }
  // The six keys were all found above, so a table of any other size holds an extra key and is
  // refused with the empty result.
  return table->size() == 6 ? text : "";
}

// A list of strings under `key`, non-empty.
bool string_array(StudyFileParser& p, const std::string& key, const toml::node& node, std::vector<std::string>& values) {
  const toml::array* array = node.as_array();
  if (array == nullptr || array->empty()) return p.fail(key, "must be a non-empty array of strings");
  // After a failure `values` may hold the entries before the bad one, so callers use it only when
  // the result is true.
  values.clear();
  for (size_t i = 0; i < array->size(); ++i) {
    const auto value = array->get(i)->value_exact<std::string>();
    if (!value) {
      // The index counts from 0: a number as the second entry is reported at `key[1]`.
      return p.fail(key + "[" + std::to_string(i) + "]",
                    std::string("must be a string, not ") + StudyFileParser::type_name(*array->get(i)));
    }
    values.push_back(*value);
  }
  return true;
}

// 2. The problem: read from the study file's `problem`, or at the stored
//    study's place when its files are those it was run with.
bool read_problem(StudyFileParser& p, const std::filesystem::path& file, bool normalised, bool check_files,
                  const std::filesystem::path& stored_problem, StudyDefinition& d) {
  // Null means that the problem is not at hand. It is set only at the end of this function, and
  // parse_condition_subset and make_plans skip their checks against the problem while it is null.
  d.petab.reset();
  if (normalised) {
    d.problem_file = stored_problem;
    // A stored study keeps the digests of its own text, not those of the files found now, so its
    // identity stays the same when the files have changed.
    d.problem_digests = stored_digests(p.table().get("problem_digests"));
    if (d.problem_digests.empty()) return p.fail("problem_digests", "must be the digests of the problem's files");
  } else {
    const toml::node* node = p.required("problem");
    if (node == nullptr) return false;
    const auto name = node->value_exact<std::string>();
    if (!name || name->empty()) return p.fail("problem", "must be the name of a PEtab problem's YAML file");
    std::filesystem::path path(*name);
    // A relative name is taken from the study file's directory, not the working directory:
    // "p/x.yaml" in /work/a/study.toml becomes /work/a/p/x.yaml.
    if (path.is_relative()) path = std::filesystem::absolute(file).parent_path() / path;
    d.problem_file = path;
  }
  auto loaded = std::make_shared<PetabStudyProblem>();
  std::string digests;
  PetabError error;
  // An empty place is never opened and counts as not read. `error` is then left unfilled, which is
  // why that case has a message of its own below.
  const bool read = !d.problem_file.empty() && load_petab_study_problem(d.problem_file, *loaded, digests, error);
  if (!normalised) {
    if (!read) return p.fail("problem", error.message());
    d.problem_digests = digests;
  } else if (!read || digests != d.problem_digests) {
    // The stored text alone is enough to go on: the study is accepted with a null `d.petab`, its
    // condition ids are not looked up and its plans carry no measurements.
    if (!check_files) return true;
    if (d.problem_file.empty()) return p.fail("problem", "the study does not record where its problem was read");
    return p.fail("problem", d.problem_file.string() + ": " +
                                 (read ? "the problem's files are not those the study was run with" : error.message()));
  }
  d.petab = std::move(loaded);
  return true;
}

// 3a. The estimated parameters of the problem: their names, scales, bounds
//     and nominal values; the observables' names.
bool take_problem_parameters(StudyFileParser& p, const PetabStudyProblem& loaded, StudyDefinition& d) {
  // The names are appended below, so the shape and the lists start empty; entries left from an
  // earlier parse would shift every index.
  d.shape = StudyShape{};
  d.shape.builtin = false;
  d.shape.noise_scales = true;
  d.parameter_scales.clear();
  d.model_exact_parameters.clear();
  d.model_lower_bounds.clear();
  d.model_upper_bounds.clear();
  // Each pass adds one entry to all five lists, so index j means the same parameter in each of
  // them. parse_exact_values and the normalised text rely on this. Parameters that are not
  // estimated have no entry.
  for (const int row : loaded.estimated) {
    const PetabParameter& parameter = loaded.problem.parameters[static_cast<size_t>(row)];
    d.shape.parameter_names.push_back(parameter.id);
    d.parameter_scales.push_back(parameter.scale);
    d.model_exact_parameters.push_back(parameter.nominal);
    d.model_lower_bounds.push_back(parameter.lower);
    d.model_upper_bounds.push_back(parameter.upper);
  }
  for (const PetabObservable& observable : loaded.problem.observables) d.shape.observable_names.push_back(observable.id);
  // Both lists of names must be complete before this check, which returns the text of the fault or
  // an empty string.
  const std::string clash = column_name_problem(d.shape);
  if (!clash.empty()) return p.fail("problem", d.problem_file.string() + ": " + clash);
  return true;
}

// 3b. A study file's exact values: the nominal ones, or those the inline
//     table `exact_parameters` gives by parameterId (linear scale), each an
//     estimated parameter's, inside its bounds, and none zero.
bool parse_exact_values(StudyFileParser& p, StudyDefinition& d) {
  const std::vector<std::string>& names = d.shape.parameter_names;
  // Without the table the nominal values stand, as take_problem_parameters left them; that
  // function must therefore run first.
  if (const toml::node* node = p.table().get("exact_parameters")) {
    const toml::table* given = node->as_table();
    if (given == nullptr) {
      return p.fail("exact_parameters", "must be a table of parameterId = value (linear scale), not " +
                                            std::string(StudyFileParser::type_name(*node)));
    }
    for (const auto& [key, value] : *given) {
      const std::string id(key.str()), where = "exact_parameters." + id;
      const auto found = std::find(names.begin(), names.end(), id);
      if (found == names.end()) return p.fail(where, "'" + id + "' is not an estimated parameter of the problem");
      const size_t j = static_cast<size_t>(found - names.begin());
      // The given value replaces the nominal one in place, and parameters the table does not name
      // keep theirs.
      if (!p.number_at(value, where, d.model_exact_parameters[j])) return false;
      const double x = d.model_exact_parameters[j];
      // The bounds are inclusive: with bounds 0.1 .. 10, both 0.1 and 10 pass and 10.5 is refused.
      if (x < d.model_lower_bounds[j] || x > d.model_upper_bounds[j]) {
        return p.fail(where, exact_number(x) + " lies outside the parameter's bounds " +
                                 exact_number(d.model_lower_bounds[j]) + " .. " + exact_number(d.model_upper_bounds[j]));
      }
    }
  }
  // This runs after the table has been applied, so a nominal value of 0 can be replaced by a given
  // one. A 0 that remains is refused, whether nominal or given.
  for (size_t j = 0; j < names.size(); ++j) {
    if (d.model_exact_parameters[j] == 0.0) {
      return p.fail("exact_parameters", "the exact value of '" + names[j] +
                                            "' is 0, and relative errors divide by it: give another in exact_parameters");
    }
  }
  return true;
}

// 3c. A stored study's parameters, as its text writes them.
bool parse_stored_parameters(StudyFileParser& p, StudyDefinition& d) {
  d.shape = StudyShape{};
  d.shape.builtin = false;
  d.shape.noise_scales = true;
  std::vector<std::string> scales;
  // The three lists of strings are read the same way, each required and non-empty. Names come
  // first because their number sets the length of the arrays that follow.
  for (const auto& [key, values] : {std::pair{"problem_parameters", &d.shape.parameter_names},
                                    std::pair{"problem_observables", &d.shape.observable_names},
                                    std::pair{"parameter_scales", &scales}}) {
    const toml::node* node = p.required(key);
    if (node == nullptr || !string_array(p, key, *node, *values)) return false;
  }
  d.parameter_scales.clear();
  for (const std::string& scale : scales) {
    // The choice below takes anything that is not log or log10 as lin, so an unknown name has to
    // be refused before it.
    if (scale != "lin" && scale != "log" && scale != "log10") return p.fail("parameter_scales", "unknown scale " + scale);
    d.parameter_scales.push_back(scale == "log" ? ParameterScale::log : scale == "log10" ? ParameterScale::log10
                                                                                        : ParameterScale::lin);
  }
  // The arrays are matched by position, so each must have one value per parameter.
  const size_t count = d.shape.parameter_names.size();
  if (!p.number_array("exact_parameters", d.model_exact_parameters, count) ||
      !p.number_array("lower_bounds", d.model_lower_bounds, count) ||
      !p.number_array("upper_bounds", d.model_upper_bounds, count)) {
    return false;
  }
  // string_array does not check a length, so the scales are compared with the count here; a
  // missing one would leave the lists out of step.
  if (scales.size() != count) return p.fail("parameter_scales", "must hold one scale per parameter");
  const std::string clash = column_name_problem(d.shape);
  return clash.empty() || p.fail("problem_parameters", clash);
}

// 4. The noise scales: positive, each once; they stand as the noise levels.
bool parse_noise_scales(StudyFileParser& p, StudyDefinition& d) {
  if (!p.number_array("noise_scales", d.noise_levels, 0)) return false;
  for (size_t i = 0; i < d.noise_levels.size(); ++i) {
    const std::string key = "noise_scales[" + std::to_string(i) + "]";
    const double scale = d.noise_levels[i];
    // Written as a negated comparison so that NaN, for which every ordering test is false, is
    // refused along with 0 and negative values.
    if (!(scale > 0.0)) return p.fail(key, "a noise scale multiplies every sigma and must be more than 0, not " + exact_number(scale));
    // Only the entries before i are searched, so the later of two equal ones is reported: 1, 2, 1
    // fails at `noise_scales[2]`. The comparison is exact.
    if (std::find(d.noise_levels.begin(), d.noise_levels.begin() + static_cast<long>(i), scale) !=
        d.noise_levels.begin() + static_cast<long>(i)) {
      return p.fail(key, exact_number(scale) + " appears twice");
    }
  }
  return true;
}

// 5. The time scales: one number or a list, each in (0, 1] and each once
//    (by the name it gives a plan); 1 when the key is absent.
bool parse_time_scales(StudyFileParser& p, StudyDefinition& d) {
  // The list needs this one element even when the key is given, since a single number is read
  // straight into slot 0.
  d.time_scales = {1.0};
  const toml::node* node = p.table().get("time_scale");
  if (node == nullptr) return true;
  if (node->is_number()) {
    if (!p.number_at(*node, "time_scale", d.time_scales[0])) return false;
  } else if (!p.number_array("time_scale", d.time_scales, 0)) {
    return false;
  }
  std::set<std::string> names;
  for (size_t i = 0; i < d.time_scales.size(); ++i) {
    const std::string key = node->is_number() ? std::string("time_scale") : "time_scale[" + std::to_string(i) + "]";
    const double scale = d.time_scales[i];
    // The negated test refuses NaN as well. 0 is outside the range and 1, which keeps every time,
    // is inside.
    if (!(scale > 0.0 && scale <= 1.0)) {
      return p.fail(key, "the share of each measurement series' times kept must lie in (0, 1], not " + exact_number(scale));
    }
    // Names carry six significant digits, so 0.5 and 0.5000001 both give ":0.5" and the second is
    // refused; otherwise two plans of a subset would share a name.
    if (!names.insert(petab_plan_name("", scale)).second) return p.fail(key, exact_number(scale) + " appears twice");
  }
  return true;
}

// One condition subset: distinct condition ids, each the problem's when
// the problem is at hand.
bool parse_condition_subset(StudyFileParser& p, const NamedEntry& named, StudyDefinition& d) {
  ConditionSubset subset{named.name, {}};
  // An empty array is refused here, and it has to be: petab_plan_measurements takes an empty list
  // to mean every condition.
  if (!string_array(p, named.key, *named.node, subset.conditions)) return false;
  for (size_t i = 0; i < subset.conditions.size(); ++i) {
    const std::string& id = subset.conditions[i];
    const std::string entry = named.key + "[" + std::to_string(i) + "]";
    if (std::find(subset.conditions.begin(), subset.conditions.begin() + static_cast<long>(i), id) !=
        subset.conditions.begin() + static_cast<long>(i)) {
      return p.fail(entry, "'" + id + "' appears twice");
    }
    // Without the problem only the test for repeated ids can be made.
    if (!d.petab) continue;
    const auto& conditions = d.petab->problem.conditions;
    if (std::none_of(conditions.begin(), conditions.end(), [&](const PetabCondition& c) { return c.id == id; })) {
      return p.fail(entry, "'" + id + "' is not a condition of the problem");
    }
  }
  // The subset is added only after all its ids have passed.
  d.condition_subsets.push_back(std::move(subset));
  return true;
}

// 6. The named condition subsets, in file order.
bool parse_condition_subsets(StudyFileParser& p, StudyDefinition& d) {
  // parse_condition_subset appends, so the list is emptied first.
  d.condition_subsets.clear();
  return read_named_entries(p, "conditions",
                            "must be a table of named subsets, each an array of simulation condition ids", "subset",
                            [&](const NamedEntry& subset) { return parse_condition_subset(p, subset, d); });
}

// 7. The plans: each subset (the whole design, "all", without any) at each
//    time scale, with its measurements when the problem is at hand.
bool make_plans(StudyFileParser& p, StudyDefinition& d) {
  d.measurement_counts.clear();
  d.sampling_plans.clear();
  std::vector<ConditionSubset> subsets = d.condition_subsets;
  if (subsets.empty()) subsets.push_back({"all", {}});
  for (const ConditionSubset& subset : subsets) {
    // Scales vary fastest: subsets a and b at 1 and 0.5 give a, a:0.5, b, b:0.5.
    for (const double scale : d.time_scales) {
      NamedPlan plan{petab_plan_name(subset.name, scale), {}, {}, {}};
      if (d.petab) {
        plan.measurements = petab_plan_measurements(d.petab->problem, subset.conditions, scale);
        // A time scale cannot empty a plan, since each group keeps at least one time. An empty
        // plan therefore means that its conditions, or the whole problem, have no measurements,
        // and the fault is placed at that key.
        if (plan.measurements.empty()) {
          return p.fail(d.condition_subsets.empty() ? "problem" : "conditions." + subset.name,
                        "the plan " + plan.name + " holds no measurement");
        }
      }
      d.sampling_plans.push_back(std::move(plan));
    }
  }
  return true;
}

// 8. The fit's starts (10 unless given).
bool parse_petab_starts(StudyFileParser& p, StudyDefinition& d) {
  // The default goes in first, so an absent key leaves 10.
  d.starts = default_petab_study_starts;
  return p.integer_within("starts", min_start_count, max_start_count, d.starts);
}

// Values are written at full precision so that reading the text back gives the same numbers.
std::string number_list(const std::vector<double>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + exact_number(values[i]);
  return text + "]";
}

// Each string is quoted and escaped as TOML, so ids with quotes or backslashes can be read back.
std::string string_list(const std::vector<std::string>& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + toml_basic_string(values[i]);
  return text + "]";
}

// 9. The identity: every setting at full precision, the parameters' names,
//    scales, exact values and bounds, and the problem files' digests (not
//    their place); the condition subsets as a table last.
std::string petab_normalised_text(const StudyDefinition& d) {
  std::vector<std::string> scales;
  for (const ParameterScale scale : d.parameter_scales) scales.push_back(parameter_scale_name(scale));
  // The study's digest is taken over this text, so a change to the order, spacing or names of
  // these keys gives existing studies a different digest.
  std::string n = "problem_parameters = " + string_list(d.shape.parameter_names) + "\n";
  n += "problem_observables = " + string_list(d.shape.observable_names) + "\n";
  n += "parameter_scales = " + string_list(scales) + "\n";
  n += "exact_parameters = " + number_list(d.model_exact_parameters) + "\n";
  n += "lower_bounds = " + number_list(d.model_lower_bounds) + "\n";
  n += "upper_bounds = " + number_list(d.model_upper_bounds) + "\n";
  n += "noise_scales = " + number_list(d.noise_levels) + "\n";
  n += "time_scale = " + number_list(d.time_scales) + "\n";
  n += "replicates = " + std::to_string(d.replicates) + "\nbase_seed = " + std::to_string(d.base_seed) + "\n";
  n += "starts = " + std::to_string(d.starts) + "\n";
  // The digests go in as they stand, already an inline table. The path is left out, so a problem
  // moved elsewhere keeps the study's identity.
  n += "problem_digests = " + d.problem_digests + "\n";
  // In TOML every key after a table header belongs to that table, so this must stay last: a
  // setting written below it would be read as a condition subset. Without subsets the table is
  // left out.
  if (!d.condition_subsets.empty()) {
    n += "[conditions]\n";
    for (const ConditionSubset& subset : d.condition_subsets) n += subset.name + " = " + string_list(subset.conditions) + "\n";
  }
  return n;
}

}  // namespace

// The steps run in a fixed order because later ones use what earlier ones filled: names before
// exact values, subsets and time scales before plans, everything before the text and its digest.
// The first failure ends the parse and leaves `d` partly filled.
bool parse_petab_study(StudyFileParser& p, const std::filesystem::path& file, bool normalised, bool check_files,
                       const std::filesystem::path& stored_problem, StudyDefinition& d) {
  // 1, 2, 3.
  d.is_petab = true;
  // Settings that belong to other kinds of study are reset, so nothing remains from an earlier use
  // of `d`.
  d.model.reset();
  d.model_file.clear();
  d.model_initial_state.clear();
  d.model_initial_values = false;
  d.noise = StudyDefinition::NoiseSource::generated;
  d.noise_directory.clear();
  d.profile = false;
  d.estimators = {Estimator::multistart};
  d.names_estimators = false;
  if (!check_petab_keys(p, normalised) || !read_problem(p, file, normalised, check_files, stored_problem, d)) return false;
  // A stored study takes its parameters from its own text because `d.petab` may be null. For a
  // study file read_problem succeeds only with the problem loaded, so the dereference below has an
  // object.
  if (normalised) {
    if (!parse_stored_parameters(p, d)) return false;
  } else if (!take_problem_parameters(p, *d.petab, d) || !parse_exact_values(p, d)) {
    return false;
  }
  // 4 to 8, and the replicates and seed as every study has them.
  if (!parse_noise_scales(p, d) || !parse_time_scales(p, d) || !parse_condition_subsets(p, d) || !make_plans(p, d) ||
      !parse_petab_starts(p, d) || !parse_study_replicates(p, d)) {
    return false;
  }
  // 9.
  d.normalised_text = petab_normalised_text(d);
  // The text spells out all names, scales and bounds, so it can pass the limit even when the study
  // file itself is short.
  if (d.normalised_text.size() > max_study_file_bytes) {
    return p.fail("problem", "the problem's names make the study longer than " + std::to_string(max_study_file_bytes) +
                                 " bytes, more than a study may hold");
  }
  d.digest = content_digest(d.normalised_text);
  return true;
}

}  // namespace estimator
