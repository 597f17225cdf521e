/*
 * Reads the TOML text of a study into a StudyDefinition and derives from it a normalised text,
 * whose digest is the study's identity. A study file and the text kept in a database take the same
 * path through parse(), where the flag `normalised` selects the keys allowed and the source of the
 * model and noise directory. The stages run in a fixed order because later ones use earlier
 * results: the model decides how counts and plans are read, and the key limit needs levels, plans
 * and estimators. A failing stage records its message in the shared StudyFileError and returns
 * false, which ends the parse. The functions at the end translate plan codes, where a count stands
 * for itself and a negative code for a position among the named plans.
 */
#include "study/study_definition.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <sstream>
#include <utility>

#include "common/checked_toml.h"
#include "study/petab_study_problem.h"
#include "study/study_file_parser.h"

#include "common/message_text.h"
#include "common/toml_number.h"
#include "runfiles/input_files.h"
#include "study/study_text_depth.h"
#include "usermodel/model_evaluator.h"

#include "common/number_text.h"
#include "measurements/even_plan.h"
#include "profile/profile_likelihood.h"

namespace estimator {

namespace {

constexpr int max_replicates = 1000000;

// The union of the keys of both kinds of text; check_keys then takes out those that belong to the
// other kind. The values of noise_digests are not read on this path: they count only when the
// whole stored text is compared with a rebuilt one.
const std::set<std::string> known_keys = {
    "initial_state", "exact_parameters", "noise_levels", "measurement_counts", "replicates", "base_seed",
    "noise",         "noise_directory",  "profile",      "profile_points",     "noise_digests",
    "estimators",    "starts",           "sampling_plans",   "model",              "model_text",
    "lower_bounds",  "upper_bounds"};

// A plan's name is a bare TOML key, so that the normalised text can write
// it as it is, and it appears in summaries and CSVs without quoting.
constexpr size_t max_plan_name_bytes = 64;

bool plan_name_allowed(const std::string& name) {
  if (name.empty() || name.size() > max_plan_name_bytes) return false;
  for (const char c : name) {
    // Spelled out as ASCII ranges so that the answer does not depend on the locale. These are
    // exactly the characters TOML allows in a bare key.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The TOML table iterates in key order, so the order of the file is recovered by sorting on each
// value's line and column. It matters because a plan's code is its position: with `late` written
// above `early`, late is -1 and early is -2, and the normalised text lists them the same way.
std::vector<std::string> keys_in_file_order(const toml::table& table) {
  std::vector<std::pair<std::pair<uint32_t, uint32_t>, std::string>> placed;
  for (const auto& [key, node] : table) {
    placed.push_back({{node.source().begin.line, node.source().begin.column}, std::string(key.str())});
  }
  std::sort(placed.begin(), placed.end());
  std::vector<std::string> names;
  for (const auto& entry : placed) names.push_back(entry.second);
  return names;
}

using Parser = StudyFileParser;

// 1. The text as a TOML table, within the size and nesting limits.
bool read_table(const std::string& text, const std::filesystem::path& file, toml::table& table,
                StudyFileError& error) {
  // Size and nesting are tested on the raw text before the parser sees it, so the parser's work
  // and recursion stay bounded.
  if (text.size() > max_study_file_bytes) {
    error = {file.string(), "", "more than " + std::to_string(max_study_file_bytes) + " bytes: not a study file"};
    return false;
  }
  const std::string too_deep = study_text_depth_problem(text);
  if (!too_deep.empty()) {
    error = {file.string(), "", too_deep};
    return false;
  }
  try {
    table = toml::parse(text, file.string());
  } catch (const toml::parse_error& e) {
    const auto& where = e.source().begin;
    error = {file.string(), "",
             "line " + std::to_string(where.line) + ": " + std::string(e.description())};
    return false;
  } catch (const TomlCheckFailed&) {
    error = {file.string(), "", "not valid TOML"};
    return false;
  }
  return true;
}

// 2. Every key is known; noise_digests only in a stored study's text.
bool check_keys(Parser& p, bool normalised) {
  for (const auto& [key, node] : p.table()) {
    const std::string name(key.str());
    // A stored study carries its model's text, a study file the model file's name.
    if (!normalised && (name == "noise_scales" || name == "time_scale" || name == "conditions")) {
      // These keys are not in known_keys and would be refused below in any case; caught here, a
      // study file that lacks `problem` gets a message saying what they belong to.
      return p.fail(name, "belongs to a study on a PEtab problem (`problem`)");
    }
    if (known_keys.count(name) == 0 || ((name == "noise_digests" || name == "model_text") && !normalised) ||
        (name == "model" && normalised)) {
      return p.fail(name, "unknown key");
    }
  }
  return true;
}

// 3a. The model: a model file named by `model` (relative to the study
//     file), or the model text of a stored study; neither: the built-in model.
bool parse_model_source(Parser& p, const std::filesystem::path& file, bool normalised, StudyDefinition& d) {
  // The definition may have been used before, so it is put back to the built-in model first; a
  // text without a model key then simply returns.
  d.model.reset();
  d.model_file.clear();
  d.shape = builtin_study_shape();
  const char* key = normalised ? "model_text" : "model";
  const toml::node* node = p.table().get(key);
  if (node == nullptr) return true;
  // value_exact takes a TOML string only and does not convert a number or a boolean.
  const auto value = node->value_exact<std::string>();
  if (!value || value->empty()) {
    return p.fail(key, normalised ? "must be a model's text" : "must be the name of a model file");
  }
  auto model = std::make_shared<ModelDefinition>();
  ModelFileError model_error;
  if (normalised) {
    if (!parse_model_text(*value, "stored model", *model, model_error)) return p.fail(key, model_error.message());
  } else {
    std::filesystem::path path(*value);
    // A relative name is resolved against the study file's directory, not the working directory:
    // `m.toml` named in runs/a.toml is runs/m.toml. The study's path is made absolute first,
    // because a bare file name has no parent path.
    if (path.is_relative()) path = std::filesystem::absolute(file).parent_path() / path;
    if (!read_model_file(path, *model, model_error)) return p.fail(key, model_error.message());
    d.model_file = path;
  }
  d.shape = model_study_shape(*model);
  // Parameter and observable names become column names of the results, so a clash is reported
  // while the study is read and not when its table is made.
  const std::string clash = column_name_problem(d.shape);
  if (!clash.empty()) return p.fail(key, clash);
  // Assigned last, so a model that fails a check above never becomes the definition's model.
  d.model = std::move(model);
  return true;
}

// 3c. A model file's optional search box: both keys or neither, one
//     finite bound per parameter each, 0 < lower < upper, the exact value
//     inside.
bool parse_model_bounds(Parser& p, StudyDefinition& d) {
  // Emptied first, since two empty vectors are how the rest of the code recognises a study without
  // a search box.
  d.model_lower_bounds.clear();
  d.model_upper_bounds.clear();
  for (const auto& [key, values] : {std::pair{"lower_bounds", &d.model_lower_bounds},
                                    std::pair{"upper_bounds", &d.model_upper_bounds}}) {
    if (p.table().get(key) != nullptr && !p.number_array(key, *values, 0)) return false;
  }
  std::string key;
  size_t parameter = 0;
  // Compares the bounds with the exact values, so the exact parameters must already be in place.
  // On a problem it sets the key and the parameter to blame.
  const std::string problem =
      parameter_box_problem(d.model_lower_bounds, d.model_upper_bounds, d.model_exact_parameters, key, parameter);
  if (problem.empty()) return true;
  // An index beyond the parameters means that the key as a whole is at fault, such as a wrong
  // length; there is then no element or parameter name to quote.
  if (parameter >= d.model_exact_parameters.size()) return p.fail(key, problem);
  return p.fail(key + "[" + std::to_string(parameter) + "]",
                problem + " (parameter " + d.model->parameters[parameter] + ")");
}

// No exact parameter zero: relative errors divide by it.
bool parameters_nonzero(Parser& p, const std::vector<double>& exact) {
  for (size_t i = 0; i < exact.size(); ++i) {
    // Minus zero compares equal to zero and is refused as well.
    if (exact[i] == 0.0) {
      return p.fail("exact_parameters[" + std::to_string(i) + "]", "must not be zero: relative errors divide by it");
    }
  }
  return true;
}

// This one property decides several things below: whether plans are times or grid indices, whether
// the model may supply values the study omits, and whether noise files are allowed.
bool is_cvodes(const ModelDefinition& model) { return model.integrator == ModelDefinition::Integrator::cvodes; }

// 3a. A cvodes model's study without `exact_parameters`: the model's
//     [parameter_values] give every parameter's.
bool take_model_parameter_values(Parser& p, StudyDefinition& d, const std::string& source) {
  const ModelDefinition& model = *d.model;
  d.model_exact_parameters.clear();
  for (size_t j = 0; j < model.parameters.size(); ++j) {
    // The list may be shorter than the parameters or have gaps; both count as a missing value, and
    // the first such parameter is named.
    if (j >= model.parameter_values.size() || !model.parameter_values[j]) {
      return p.fail("exact_parameters", "is missing, and " + source + " gives no value for the parameter '" +
                                            model.parameters[j] + "'");
    }
    d.model_exact_parameters.push_back(*model.parameter_values[j]);
  }
  return true;
}

// True only when the key is absent. A key that is present but malformed goes to the normal reader
// and is reported, not replaced by the model's values. Needs d.model to be set.
bool model_gives_exact_parameters(const Parser& p, const StudyDefinition& d) {
  return is_cvodes(*d.model) && p.table().get("exact_parameters") == nullptr;
}

// 3b'. A cvodes model's study without `initial_state`: the model's
//      [initial_values] give every state's, under the exact parameters.
bool parse_model_initial_values(Parser& p, StudyDefinition& d, const std::string& source) {
  const ModelDefinition& model = *d.model;
  // Every state is checked before anything is evaluated, so the message can name the first state
  // without a value.
  for (size_t i = 0; i < model.states.size(); ++i) {
    if (i >= model.initial_values.size() || !model.initial_values[i]) {
      return p.fail("initial_state", "is missing, and " + source + " gives no initial value for the state '" +
                                         model.states[i] + "'");
    }
  }
  // Makes normalised_text_of leave out initial_state, so that reading the stored text takes this
  // same path. The exact parameters are written even when the model supplied them.
  d.model_initial_values = true;
  if (!(model_gives_exact_parameters(p, d)
            ? take_model_parameter_values(p, d, source)
            : p.number_array("exact_parameters", d.model_exact_parameters, model.parameters.size())) ||
      !parameters_nonzero(p, d.model_exact_parameters)) {
    return false;
  }
  // The initial values are evaluated at the exact parameters, so this has to follow their reading
  // and checking.
  ModelEvaluator trees(model);
  // Sized beforehand, because the evaluator writes through a bare pointer.
  d.model_initial_state.assign(model.states.size(), 0.0);
  trees.initial_state(d.model_exact_parameters.data(), d.model_initial_state.data());
  return parse_model_bounds(p, d);
}

// 3b. A model file's initial state and exact parameters: one number per
//     state and per parameter, no parameter zero.
bool parse_model_values(Parser& p, StudyDefinition& d) {
  const ModelDefinition& model = *d.model;
  const std::string source = d.model_file.empty() ? std::string("the stored model") : d.model_file.string();
  if (is_cvodes(model) && p.table().get("initial_state") == nullptr) return parse_model_initial_values(p, d, source);
  d.model_initial_values = false;
  // Read without a fixed length so that the check below can say how many states the model has and
  // where it came from.
  if (!p.number_array("initial_state", d.model_initial_state, 0)) return false;
  if (d.model_initial_state.size() != model.states.size()) {
    return p.fail("initial_state", "must hold " + std::to_string(model.states.size()) + " numbers, one per state of " +
                                       source + ", not " + std::to_string(d.model_initial_state.size()));
  }
  if (model_gives_exact_parameters(p, d)) {
    if (!take_model_parameter_values(p, d, source)) return false;
  } else if (!p.number_array("exact_parameters", d.model_exact_parameters, 0)) {
    return false;
  }
  if (d.model_exact_parameters.size() != model.parameters.size()) {
    return p.fail("exact_parameters", "must hold " + std::to_string(model.parameters.size()) +
                                          " numbers, one per parameter of " + source + ", not " +
                                          std::to_string(d.model_exact_parameters.size()));
  }
  // The zero check and the search box come last, since both work on the final exact values,
  // whichever source those had.
  if (!parameters_nonzero(p, d.model_exact_parameters)) return false;
  return parse_model_bounds(p, d);
}

// 3. The model: the initial state and the exact parameters, none zero.
bool parse_model(Parser& p, StudyDefinition& d) {
  d.model_initial_values = false;
  if (d.model) return parse_model_values(p, d);
  // A definition used earlier for a model file would otherwise carry that model's vectors into a
  // study of the built-in model.
  d.model_initial_state.clear();
  d.model_exact_parameters.clear();
  d.model_lower_bounds.clear();
  d.model_upper_bounds.clear();
  for (const char* key : {"lower_bounds", "upper_bounds"}) {
    if (p.table().get(key) != nullptr) {
      return p.fail(key, "needs a model file (`model`): the built-in model's box is 0.5 to 1.5 times exact");
    }
  }
  std::vector<double> values;
  // The length is fixed here, so the copies into the fixed-size arrays below stay within `values`.
  if (!p.number_array("initial_state", values, state_size)) return false;
  for (int i = 0; i < state_size; ++i) d.initial_state[i] = values[i];
  if (!p.number_array("exact_parameters", values, parameter_count)) return false;
  for (int i = 0; i < parameter_count; ++i) {
    if (values[i] == 0.0) {
      return p.fail("exact_parameters[" + std::to_string(i) + "]", "must not be zero: relative errors divide by it");
    }
    d.exact_parameters[i] = values[i];
  }
  return true;
}

// 4. The noise source and its levels, each once (`seen_levels`).
bool parse_noise(Parser& p, StudyDefinition& d, std::set<double>& seen_levels) {
  const toml::node* noise = p.required("noise");
  if (noise == nullptr) return false;
  const auto noise_name = noise->value_exact<std::string>();
  if (!noise_name || (*noise_name != "generated" && *noise_name != "files")) {
    return p.fail("noise", "must be \"generated\" or \"files\"");
  }
  // Set before the levels are read, because the rule for a level depends on the source.
  d.noise = *noise_name == "files" ? StudyDefinition::NoiseSource::files : StudyDefinition::NoiseSource::generated;
  // A noise file's rows are grid points; a cvodes model's plans are times.
  if (d.noise == StudyDefinition::NoiseSource::files && d.model && is_cvodes(*d.model)) {
    return p.fail("noise", "a cvodes model's study draws its noise: noise = \"generated\"");
  }

  if (!p.number_array("noise_levels", d.noise_levels, 0)) return false;
  for (size_t i = 0; i < d.noise_levels.size(); ++i) {
    const double level = d.noise_levels[i];
    const std::string key = "noise_levels[" + std::to_string(i) + "]";
    if (level < 0.0) return p.fail(key, "a noise level must be 0 or more percent, not " + exact_number(level));
    // Tables are looked up for levels 5, 10 and 15 only; level 0 is allowed beside them and needs
    // no file.
    if (d.noise == StudyDefinition::NoiseSource::files && level != 0.0 && level != 5.0 && level != 10.0 &&
        level != 15.0) {
      return p.fail(key, "with noise = \"files\" a level must be 0, 5, 10 or 15, not " + exact_number(level));
    }
    // The set serves twice: it finds repeats here, and read_noise_files later asks it which tables
    // the study uses. Zero and minus zero count as the same level.
    if (!seen_levels.insert(level).second) return p.fail(key, exact_number(level) + " appears twice");
  }
  return true;
}

// 5. The even counts; with named plans they may be absent or empty.
bool parse_counts(Parser& p, StudyDefinition& d) {
  const toml::node* plans_node = p.table().get("sampling_plans");
  // The key is required only when no named plans are given. In that case required() has reported
  // the absence and the null return below needs no message of its own.
  const toml::node* counts =
      plans_node != nullptr ? p.table().get("measurement_counts") : p.required("measurement_counts");
  if (counts == nullptr && plans_node == nullptr) return false;
  // Stands in for an absent key, so the loop runs zero times and the study has named plans alone.
  const toml::array empty_counts;
  const toml::array* count_array = counts != nullptr ? counts->as_array() : &empty_counts;
  if (count_array == nullptr || (count_array->empty() && plans_node == nullptr)) {
    return p.fail("measurement_counts", d.model ? "must be a non-empty array of counts from 2 to 100"
                                                : "must be a non-empty array of 15, 8 or 4");
  }
  d.measurement_counts.clear();
  for (size_t i = 0; i < count_array->size(); ++i) {
    const std::string key = "measurement_counts[" + std::to_string(i) + "]";
    int64_t count = 0;
    if (!p.integer_at(*count_array->get(i), key, count)) return false;
    if (d.model) {
      // Any count whose even plan fits the model's grid (or final time).
      SamplingPlan plan;
      // The plan and its times are built only to learn whether they exist and are then dropped;
      // plan_of_code builds them again from the count when they are needed.
      std::vector<double> times;
      // The range is tested first, so the casts to int see only values from 2 to the largest plan
      // size.
      const std::string problem =
          count < 2 || count > SamplingPlan::max_points ? "a measurement count must be from 2 to 100"
                      : is_cvodes(*d.model) ? even_plan_times(static_cast<int>(count), d.model->final_time, times, plan)
                                            : even_plan(static_cast<int>(count), d.model->steps, plan);
      if (!problem.empty()) return p.fail(key, problem + ", not " + std::to_string(count));
    } else if (count != 15 && count != 8 && count != 4) {
      return p.fail(key, "a measurement count must be 15, 8 or 4, not " + std::to_string(count));
    }
    for (const int earlier : d.measurement_counts) {
      // A count is its own plan code, so a repeat would give two plans one code and hence the same
      // result keys.
      if (earlier == count) return p.fail(key, std::to_string(count) + " appears twice");
    }
    d.measurement_counts.push_back(static_cast<int>(count));
  }
  return true;
}

// 6a. A cvodes model's named plan: its times, sorted, in (0, final_time],
//     no time twice.
bool parse_named_plan_times(Parser& p, const std::string& key, const toml::node& node, const ModelDefinition& model,
                            const std::string& name, StudyDefinition& d) {
  const toml::array* array = node.as_array();
  if (array == nullptr) return p.fail(key, std::string("must be an array of times, not ") + Parser::type_name(node));
  NamedPlan named{name, {}, {}};
  for (size_t i = 0; i < array->size(); ++i) {
    double time = 0.0;
    if (!p.number_at(*array->get(i), key + "[" + std::to_string(i) + "]", time)) return false;
    named.times.push_back(time);
  }
  // Checks the times against the model's final time and fills in the plan that goes with them.
  const std::string problem = plan_of_times(named.times, model.final_time, named.plan);
  if (!problem.empty()) return p.fail(key, problem);
  // Added only after every check has passed, so a refused plan is not left in the list.
  d.sampling_plans.push_back(std::move(named));
  return true;
}

// One named plan: a name no even plan has, and its grid indices (or, on a
// cvodes model, its times).
bool parse_named_plan(Parser& p, const NamedEntry& plan, StudyDefinition& d) {
  const std::string& name = plan.name;
  const std::string& key = plan.key;
  // In results an even plan is named by its count, so a named plan called 8 could not be told from
  // the even plan of 8 points.
  if (name == "15" || name == "8" || name == "4") {
    return p.fail(key, "the name " + name + " is that of an even plan; choose another");
  }
  const toml::node& node = *plan.node;
  if (d.model && is_cvodes(*d.model)) return parse_named_plan_times(p, key, node, *d.model, name, d);
  const toml::array* array = node.as_array();
  if (array == nullptr) return p.fail(key, std::string("must be an array of grid indices, not ") + Parser::type_name(node));
  std::vector<long long> indices;
  for (size_t i = 0; i < array->size(); ++i) {
    int64_t index = 0;
    if (!p.integer_at(*array->get(i), key + "[" + std::to_string(i) + "]", index)) return false;
    indices.push_back(index);
  }
  const PlanProblem problem = check_plan_indices(indices);
  if (!problem.empty()) {
    // A negative entry means the problem concerns the plan as a whole; otherwise it is the index
    // of the offending element, which is added to the key.
    return p.fail(problem.entry < 0 ? key : key + "[" + std::to_string(problem.entry) + "]", problem.what);
  }
  // With the built-in model the condition ends the loop at once, and check_plan_indices alone
  // decides. With a model file the last step is still a grid point: for 50 steps, index 50 passes
  // and 51 is refused.
  for (size_t i = 0; i < indices.size() && d.model; ++i) {
    if (indices[i] > d.model->steps) {
      return p.fail(key + "[" + std::to_string(i) + "]", "grid index " + std::to_string(indices[i]) +
                                                            " is beyond the model's " + std::to_string(d.model->steps) +
                                                            " steps");
    }
  }
  d.sampling_plans.push_back({name, plan_of_indices(indices)});
  return true;
}

// 6. Named plans, in file order.
bool parse_named_plans(Parser& p, StudyDefinition& d) {
  d.sampling_plans.clear();
  return read_named_entries(p, "sampling_plans", "must be a table of named plans, each an array of grid indices", "plan",
                            [&](const NamedEntry& plan) { return parse_named_plan(p, plan, d); });
}

// 7. The estimators (genetic alone when the file names none) and the
//    multistart starts.
bool parse_estimators(Parser& p, StudyDefinition& d) {
  d.estimators = {Estimator::genetic};
  // Records whether the key was written, not which estimators were chosen. A file that lists only
  // genetic therefore has a different normalised text, and so a different digest, from one that
  // omits the key.
  d.names_estimators = false;
  if (const toml::node* estimators = p.table().get("estimators")) {
    const toml::array* array = estimators->as_array();
    if (array == nullptr || array->empty()) {
      return p.fail("estimators", "must be a non-empty array of \"genetic\", \"refined\", \"multistart\" or \"weighted\"");
    }
    d.estimators.clear();
    d.names_estimators = true;
    for (size_t i = 0; i < array->size(); ++i) {
      const std::string key = "estimators[" + std::to_string(i) + "]";
      const auto name = array->get(i)->value_exact<std::string>();
      if (!name) return p.fail(key, std::string("must be an estimator's name, not ") + Parser::type_name(*array->get(i)));
      const auto estimator = parse_estimator(*name);
      if (!estimator) return p.fail(key, unknown_estimator(*name));
      for (const Estimator earlier : d.estimators) {
        // The estimator is part of a result's key, so naming one twice would ask for the same
        // results twice.
        if (earlier == *estimator) return p.fail(key, *name + " appears twice");
      }
      d.estimators.push_back(*estimator);
    }
  }
  d.starts = default_start_count;
  return p.integer_within("starts", min_start_count, max_start_count, d.starts);
}

// 8. The replicates, within the study's key limit, and the base seed, whose
//    replicates' seeds stay distinct and positive.
bool parse_replicates(Parser& p, StudyDefinition& d) {
  // Needs the counts, plans, levels and estimators already read, as their sizes enter the product
  // below.
  const size_t plan_count = d.measurement_counts.size() + d.sampling_plans.size();
  if (!p.integer_within("replicates", 1, max_replicates, d.replicates, true)) return false;
  const int64_t replicates = d.replicates;
  // Counted in 64 bits: estimators x levels x plans x replicates can pass 2^31.
  const int64_t keys = replicates * static_cast<int64_t>(d.noise_levels.size()) *
                       static_cast<int64_t>(plan_count) * static_cast<int64_t>(d.estimators.size());
  // For example, 1000 replicates of 4 levels, 3 plans and 2 estimators make 1000 x 4 x 3 x 2 =
  // 24000 keys.
  if (keys > max_study_keys) {
    return p.fail("replicates", "the study has " + std::to_string(keys) +
                                    " keys (estimators x levels x plans x replicates), more than the " +
                                    std::to_string(max_study_keys) + " a study may hold");
  }

  int64_t base_seed = 0;
  const toml::node* node = p.required("base_seed");
  if (node == nullptr || !p.integer_at(*node, "base_seed", base_seed)) return false;
  // Seeds must stay distinct and positive: the generator treats 0 as 1 and
  // -s as s, so a range crossing zero would repeat a search stream.
  const int64_t last_seed_limit = std::numeric_limits<int32_t>::max();
  // Compared without a sum, which would overflow for a base_seed near 2^63.
  if (base_seed < 1 || base_seed > last_seed_limit - (replicates - 1)) {
    // With 1000 replicates the largest base seed accepted is 2147483647 - 999 = 2147482648, whose
    // last replicate gets exactly 2147483647.
    return p.fail("base_seed", "the seeds base_seed .. base_seed + replicates - 1 must lie in 1 .. " +
                                   std::to_string(last_seed_limit) + " (32-bit seeds do not wrap); base_seed is " +
                                   std::to_string(base_seed));
  }
  d.base_seed = static_cast<int32_t>(base_seed);
  return true;
}

// 9. Whether each replicate is profiled, and on how many points.
bool parse_profile(Parser& p, StudyDefinition& d) {
  if (const toml::node* profile = p.table().get("profile")) {
    // Only a TOML boolean will do; 1 or "true" is refused with the type that was found.
    const auto flag = profile->value_exact<bool>();
    if (!flag) return p.fail("profile", std::string("must be true or false, not ") + Parser::type_name(*profile));
    d.profile = *flag;
  }
  return p.integer_within("profile_points", min_profile_points, max_profile_points, d.profile_points);
}

// 11. The noise files' directory (the file's own, or the stored study's)
//     and the digests of the tables of the study's levels, as
//     "\"5\" = \"DIGEST\", " pieces in `digests`.
bool read_noise_files(Parser& p, const std::filesystem::path& file, bool normalised,
                      const std::filesystem::path& stored_noise_directory, const std::set<double>& seen_levels,
                      StudyDefinition& d, std::string& digests) {
  // A stored text holds digests and no directory, so the caller says where the tables are now.
  if (normalised) {
    d.noise_directory = stored_noise_directory;
  } else {
    const toml::node* directory = p.required("noise_directory");
    if (directory == nullptr) return false;
    const auto name = directory->value_exact<std::string>();
    if (!name || name->empty()) return p.fail("noise_directory", "must be a directory name");
    // Relative to the study file, as the model's name is. An absolute name replaces the left side
    // of the path and is used as it stands.
    d.noise_directory = std::filesystem::absolute(file).parent_path() / *name;
  }
  std::error_code ignored;
  // The overload with an error code does not throw; a path that cannot be examined counts as no
  // directory.
  if (!std::filesystem::is_directory(d.noise_directory, ignored)) {
    return p.fail("noise_directory", d.noise_directory.string() + ": no such directory");
  }
  // Goes through the levels in a fixed ascending order, so the digests come out in the same order
  // however the study lists its levels.
  for (const int level : {5, 10, 15}) {
    if (seen_levels.count(level) == 0) continue;
    const std::filesystem::path table_file = noise_file_path(d, level);
    std::string content, problem;
    if (!read_regular_file(table_file, max_input_file_bytes, content, problem)) {
      return p.fail("noise_directory", table_file.string() + ": " + problem);
    }
    // Each piece ends in a comma and a space; normalised_text_of removes the last pair.
    digests += "\"" + std::to_string(level) + "\" = \"" + content_digest(content) + "\", ";
  }
  return true;
}

// 12. The identity of the study: its normalised text, from which its digest
//     is taken.
// A TOML basic string holding `text` exactly.
std::string toml_string(const std::string& text) {
  std::string quoted = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += c;
    } else if (c == '\n') {
      quoted += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
      quoted += escaped;
    } else {
      quoted += c;
    }
  }
  return quoted + "\"";
}

// Every character written here enters the digest, and a stored text is compared with a fresh one
// as a whole. Changing the order, spacing or number format would give existing studies a new
// identity and make their databases fail to open. The optional parts are written only when present
// for the same reason.
std::string normalised_text_of(const StudyDefinition& d, std::string digests) {
  std::vector<double> initial(d.initial_state.begin(), d.initial_state.end());
  std::vector<double> exact(d.exact_parameters.begin(), d.exact_parameters.end());
  if (d.model) {
    initial = d.model_initial_state;
    exact = d.model_exact_parameters;
  }
  std::string n;
  // Left out when the model supplies the values; its text, written further down, already
  // determines them.
  if (!d.model_initial_values) {
    n = "initial_state = [";
    for (size_t i = 0; i < initial.size(); ++i) n += (i ? ", " : "") + exact_number(initial[i]);
    n += "]\n";
  }
  n += "exact_parameters = [";
  for (size_t i = 0; i < exact.size(); ++i) n += (i ? ", " : "") + exact_number(exact[i]);
  n += "]\nnoise_levels = [";
  for (size_t i = 0; i < d.noise_levels.size(); ++i) n += (i ? ", " : "") + exact_number(d.noise_levels[i]);
  n += "]\nmeasurement_counts = [";
  for (size_t i = 0; i < d.measurement_counts.size(); ++i) n += (i ? ", " : "") + std::to_string(d.measurement_counts[i]);
  n += "]\nreplicates = " + std::to_string(d.replicates) + "\nbase_seed = " + std::to_string(d.base_seed) +
       "\nnoise = \"" + (d.noise == StudyDefinition::NoiseSource::files ? "files" : "generated") + "\"\n";
  if (d.noise == StudyDefinition::NoiseSource::files) {
    // The length is tested because a study with level 0 alone reads no tables and arrives here
    // with no digests.
    if (digests.size() >= 2) digests.resize(digests.size() - 2);
    n += "noise_digests = { " + digests + " }\n";
  }
  n += std::string("profile = ") + (d.profile ? "true" : "false") + "\nprofile_points = " +
       std::to_string(d.profile_points) + "\n";
  // Only a study that names its estimators carries them: every study made
  // before the axis existed keeps its text, digest and databases.
  if (d.names_estimators) {
    n += "estimators = [";
    for (size_t i = 0; i < d.estimators.size(); ++i) n += std::string(i ? ", " : "") + "\"" + estimator_name(d.estimators[i]) + "\"";
    n += "]\nstarts = " + std::to_string(d.starts) + "\n";
  }
  // A model file's study carries the model's canonical text (not the
  // file's path: a moved model file is the same study).
  if (d.model) n += "model_text = " + toml_string(d.model->canonical_text) + "\n";
  // The search box only when given: a study without it keeps its identity.
  if (!d.model_lower_bounds.empty()) {
    // Testing the lower bounds is enough to write both, as the box check demands both keys or
    // neither.
    for (const auto& [key, values] : {std::pair{"lower_bounds", &d.model_lower_bounds},
                                      std::pair{"upper_bounds", &d.model_upper_bounds}}) {
      n += std::string(key) + " = [";
      for (size_t i = 0; i < values->size(); ++i) n += (i ? ", " : "") + exact_number((*values)[i]);
      n += "]\n";
    }
  }
  // Likewise the named plans, as a table last (a TOML table ends the
  // top-level keys), indices sorted.
  if (!d.sampling_plans.empty()) {
    n += "[sampling_plans]\n";
    for (const NamedPlan& named : d.sampling_plans) {
      n += named.name + " = [";
      if (!named.times.empty()) {
        for (size_t i = 0; i < named.times.size(); ++i) n += (i ? ", " : "") + exact_number(named.times[i]);
      }
      // A plan given by times is written as times, and its indices are skipped by this condition;
      // a grid plan has no times and is written as indices.
      for (int i = 0; i < named.plan.count && named.times.empty(); ++i) {
        n += (i ? ", " : "") + std::to_string(named.plan.indices[i]);
      }
      n += "]\n";
    }
  }
  return n;
}

// The common path of both entry points. `file` serves for messages and for resolving relative
// names, and the stored noise directory and check_noise_files matter only for a stored text.
bool parse(const std::string& text, const std::filesystem::path& file, bool normalised, bool check_noise_files,
           const std::filesystem::path& stored_noise_directory, StudyDefinition& d, StudyFileError& error) {
  // 1, 2.
  toml::table table;
  if (!read_table(text, file, table, error)) return false;
  Parser p(table, file, error);
  // A study on a PEtab problem has keys of its own.
  if (table.get(normalised ? "problem_digests" : "problem") != nullptr) {
    // Handed over before check_keys, which would refuse that kind of study's keys. The stored form
    // is recognised by its digests and a study file by its `problem` key.
    return parse_petab_study(p, file, normalised, check_noise_files, stored_noise_directory, d);
  }
  // Puts the fields of the other kind of study back to neutral values, in case the definition was
  // used before.
  d.is_petab = false;
  d.petab.reset();
  d.problem_file.clear();
  d.parameter_scales.clear();
  d.condition_subsets.clear();
  d.time_scales = {1.0};
  d.problem_digests.clear();
  if (!check_keys(p, normalised)) return false;
  // 3 to 9.
  std::set<double> seen_levels;
  // The chain stops at the first failure, so one problem is reported per run. Its order is a
  // dependency order: plans need the model, and replicates need levels, plans and estimators.
  if (!parse_model_source(p, file, normalised, d) || !parse_model(p, d) || !parse_noise(p, d, seen_levels) || !parse_counts(p, d) || !parse_named_plans(p, d) ||
      !parse_estimators(p, d) || !parse_replicates(p, d) || !parse_profile(p, d)) {
    return false;
  }
  // 10. A stored study whose noise files are not to be read again keeps its
  //     own text, digests included.
  d.noise_directory.clear();
  if (d.noise == StudyDefinition::NoiseSource::files && normalised && !check_noise_files) {
    d.noise_directory = stored_noise_directory;
    // The tables were not read, so the text cannot be built again; taking it over unchanged also
    // makes the comparison in definition_from_normalised_text succeed.
    d.normalised_text = text;
    d.digest = content_digest(text);
    return true;
  }
  // 11, 12.
  std::string digests;
  if (d.noise == StudyDefinition::NoiseSource::files &&
      !read_noise_files(p, file, normalised, stored_noise_directory, seen_levels, d, digests)) {
    return false;
  }
  d.normalised_text = normalised_text_of(d, digests);
  // The stored study is read back as a study file is: a model's text must
  // leave it within a study file's size.
  if (d.normalised_text.size() > max_study_file_bytes) {
    return p.fail("model", "the model's text makes the study longer than " + std::to_string(max_study_file_bytes) +
                               " bytes, more than a study may hold");
  }
  // Taken over the final text, so two study files that differ only in layout or comments share a
  // digest.
  d.digest = content_digest(d.normalised_text);
  return true;
}

}  // namespace

// Gives other source files the same size, nesting and syntax checks that parse() applies.
bool read_study_table(const std::string& text, const std::filesystem::path& file, toml::table& table,
                      StudyFileError& error) {
  return read_table(text, file, table, error);
}

std::string toml_basic_string(const std::string& text) { return toml_string(text); }

// The levels, counts, plans and estimators must be in the definition before this is called, as the
// key limit multiplies their sizes.
bool parse_study_replicates(StudyFileParser& p, StudyDefinition& d) { return parse_replicates(p, d); }

// Walks a table of named entries in file order and passes each to `read`, stopping at the first
// one it refuses. An absent table is accepted and calls nothing, while a present one must be a
// table with at least one entry. The callback does its own error reporting.
bool read_named_entries(StudyFileParser& p, const char* table_key, const char* expected, const char* entry,
                        const std::function<bool(const NamedEntry&)>& read) {
  const toml::node* node = p.table().get(table_key);
  if (node == nullptr) return true;
  const toml::table* table = node->as_table();
  if (table == nullptr || table->empty()) return p.fail(table_key, expected);
  // The names come from this same table, so the lookup passed to the callback finds a node for
  // each.
  for (const std::string& name : keys_in_file_order(*table)) {
    const std::string key = std::string(table_key) + "." + name;
    if (!plan_name_allowed(name)) {
      return p.fail(key, std::string("a ") + entry + "'s name must be 1 to " + std::to_string(max_plan_name_bytes) +
                             " letters, digits, '_' or '-'");
    }
    if (!read({name, key, table->get(name)})) return false;
  }
  return true;
}

// A problem with the file as a whole, such as its size or syntax, has an empty key and the key
// part is left out; otherwise the form is FILE: key KEY: PROBLEM.
std::string StudyFileError::message() const {
  // Names come from the file: their control characters are escaped.
  return key.empty() ? one_line(file) + ": " + one_line(problem)
                     : one_line(file) + ": key " + one_line(key) + ": " + one_line(problem);
}

// The 64-bit FNV-1a hash, written as 16 hex digits. Stored studies carry its results, so neither
// the constants nor the order, exclusive-or before multiply, may change.
std::string content_digest(const std::string& bytes) {
  uint64_t hash = 14695981039346656037ull;
  // Read as unsigned, so a byte above 0x7f is not sign-extended into the upper bits of the hash
  // where char is signed.
  for (const unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::vector<double> exact_parameter_values(const StudyDefinition& definition) {
  // The built-in model keeps its parameters in its fixed-size set.
  if (definition.model || definition.is_petab) return definition.model_exact_parameters;
  return {definition.exact_parameters.begin(), definition.exact_parameters.end()};
}

// Finds the shape, and so the result columns, from a stored text without a full parse: no noise
// table is read, and levels, plans and seeds are not checked. A text without a model or problem
// gives the built-in shape.
bool shape_of_normalised_text(const std::string& text, StudyShape& shape, std::string& problem) {
  shape = builtin_study_shape();
  toml::table table;
  StudyFileError error;
  if (!read_table(text, "stored study", table, error)) {
    problem = error.message();
    return false;
  }
  // A PEtab problem's study names its parameters and observables.
  if (table.get("problem_digests") != nullptr) {
    // Starts from an empty shape, because the built-in names set above would otherwise stay in
    // front of the ones read here.
    shape = StudyShape{};
    shape.builtin = false;
    shape.noise_scales = true;
    for (const auto& [key, names] : {std::pair{"problem_parameters", &shape.parameter_names},
                                     std::pair{"problem_observables", &shape.observable_names}}) {
      // A missing key or one that is not an array gives null, and the loop then adds no names.
      const toml::array* array = table.get(key) != nullptr ? table.get(key)->as_array() : nullptr;
      for (size_t i = 0; array != nullptr && i < array->size(); ++i) {
        if (const auto name = array->get(i)->value_exact<std::string>()) names->push_back(*name);
      }
    }
    problem = column_name_problem(shape);
    return problem.empty();
  }
  const toml::node* node = table.get("model_text");
  if (node == nullptr) return true;
  const auto model_text = node->value_exact<std::string>();
  ModelDefinition model;
  ModelFileError model_error;
  // The missing text is tested first, so the optional is dereferenced only when it holds a string.
  if (!model_text || !parse_model_text(*model_text, "stored model", model, model_error)) {
    problem = model_text ? model_error.message() : "model_text is not a model's text";
    return false;
  }
  shape = model_study_shape(model);
  problem = column_name_problem(shape);
  return problem.empty();
}

// Even counts first, then the named plans in file order: counts 15 and 8 with two named plans give
// 15, 8, -1, -2.
std::vector<int> plan_codes(const StudyDefinition& definition) {
  std::vector<int> codes = definition.measurement_counts;
  for (size_t i = 0; i < definition.sampling_plans.size(); ++i) codes.push_back(named_plan_code(i));
  return codes;
}

// Answers without throwing for any code. Position is -1 minus the code, so -1 is the first named
// plan and -3 the third; a position past the end is simply not in the study.
bool has_plan_code(const StudyDefinition& definition, int code) {
  if (code < 0) return static_cast<size_t>(-1 - static_cast<int64_t>(code)) < definition.sampling_plans.size();
  const auto& counts = definition.measurement_counts;
  return std::find(counts.begin(), counts.end(), code) != counts.end();
}

SamplingPlan plan_of_code(const StudyDefinition& definition, int code) {
  // An unknown negative code throws std::out_of_range here; has_plan_code tells beforehand whether
  // the study has it.
  if (code < 0) return definition.sampling_plans.at(static_cast<size_t>(-1 - static_cast<int64_t>(code))).plan;
  // The built-in model's counts keep their own fixed plans; a model file's are even on its grid.
  if (definition.model) {
    SamplingPlan plan;
    std::vector<double> times;
    // Checked when the study was read.
    if (is_cvodes(*definition.model)) {
      even_plan_times(code, definition.model->final_time, times, plan);
    } else {
      even_plan(code, definition.model->steps, plan);
    }
    return plan;
  }
  return sampling_plan(code);
}

// Empty unless the study has a cvodes model, as other plans are made of grid indices. For an even
// count the times are computed again with the same call that checked it, so they agree with the
// plan from plan_of_code.
std::vector<double> plan_times_of_code(const StudyDefinition& definition, int code) {
  std::vector<double> times;
  if (!definition.model || !is_cvodes(*definition.model)) return times;
  if (code < 0) return definition.sampling_plans.at(static_cast<size_t>(-1 - static_cast<int64_t>(code))).times;
  SamplingPlan plan;
  even_plan_times(code, definition.model->final_time, times, plan);
  return times;
}

int plan_point_count(const StudyDefinition& definition, int code) {
  // An even plan has as many points as its code says, so the number is returned without asking
  // whether the study uses that count.
  if (code >= 0) return code;
  if (!has_plan_code(definition, code)) return 0;
  if (definition.is_petab) {
    // On a PEtab problem a plan is a list of measurements, so its size is counted there and not in
    // the sampling plan.
    return static_cast<int>(definition.sampling_plans[static_cast<size_t>(-1 - static_cast<int64_t>(code))].measurements.size());
  }
  return plan_of_code(definition, code).count;
}

std::string plan_name(const StudyDefinition& definition, int code) {
  if (code >= 0) return std::to_string(code);
  const auto position = static_cast<size_t>(-1 - static_cast<int64_t>(code));
  if (position < definition.sampling_plans.size()) return definition.sampling_plans[position].name;
  // A code without a plan still gets a printable name instead of an exception: -3 in a study with
  // two named plans becomes plan #3.
  return "plan #" + std::to_string(position + 1);
}

// For level 5 the name is Noise_5.txt in the study's noise directory, which must have been set
// before.
std::filesystem::path noise_file_path(const StudyDefinition& definition, int level) {
  return definition.noise_directory / ("Noise_" + std::to_string(level) + ".txt");
}

bool parse_study_text(const std::string& text, const std::filesystem::path& file, StudyDefinition& definition,
                      StudyFileError& error) {
  // A study file always has its noise tables read, since their digests become part of its
  // normalised text.
  return parse(text, file, false, true, {}, definition, error);
}

bool read_study_file(const std::filesystem::path& file, StudyDefinition& definition, StudyFileError& error) {
  std::string text, problem;
  // The same size limit as in read_table, applied here so that an oversized file is refused
  // without being parsed.
  if (!read_regular_file(file, max_study_file_bytes, text, problem)) {
    error = {file.string(), "", problem};
    return false;
  }
  return parse_study_text(text, file, definition, error);
}

// Rebuilds a definition from the text in a database. With check_noise_files the digests are
// computed again from the tables in `noise_directory`, so a changed table changes the rebuilt text
// and is found by the comparison below.
bool definition_from_normalised_text(const std::string& text, const std::filesystem::path& noise_directory,
                                     bool check_noise_files, StudyDefinition& definition, StudyFileError& error) {
  if (!parse(text, "stored study", true, check_noise_files, noise_directory, definition, error)) return false;
  if (definition.normalised_text != text) {
    error = {"stored study", "noise_directory",
             noise_directory.string() + ": the noise tables there are not those the study was run with"};
    return false;
  }
  return true;
}

}  // namespace estimator
