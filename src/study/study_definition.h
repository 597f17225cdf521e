#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/run_constants.h"
#include "experiment/estimator_choice.h"
#include "measurements/sampling_plan.h"
#include "petab/petab_problem.h"
#include "study/study_shape.h"
#include "usermodel/model_definition.h"

namespace estimator {

// A plan that a study names beside the even measurement counts.
struct NamedPlan {
  std::string name;  // letters, digits, '_' and '-'; never "15", "8" or "4"
  SamplingPlan plan;
  std::vector<double> times{};  // a cvodes model's plan: its times (plan then indexes them 1 .. N)
  // A PEtab problem's plan: the measurements it keeps, as indices into the
  // problem's measurements in their order; empty on other studies, and on a
  // stored PEtab study whose problem files are not at hand.
  std::vector<size_t> measurements{};
};

// A named subset of a PEtab problem's simulation conditions, in file order.
struct ConditionSubset {
  std::string name;  // as a plan's name
  std::vector<std::string> conditions;
};

// A PEtab problem read and bound for a study (study/petab_study_problem.h).
struct PetabStudyProblem;

// What a study file says: the experiment that every replicate repeats, the
// grid of settings, and where the noise comes from.
struct StudyDefinition {
  // The built-in model's (without `model`; unused with it).
  state_vector initial_state{};
  parameter_set exact_parameters{};
  // With `model = "FILE"`: the model file's model (null for the built-in
  // model), its absolute path (not part of the identity: a moved model file
  // is the same model), and the initial state and exact parameters, one
  // number per state and per parameter. The model's canonical text is part
  // of the normalised text, so an edited model is another study.
  std::shared_ptr<const ModelDefinition> model;
  std::filesystem::path model_file;
  std::vector<double> model_initial_state;
  std::vector<double> model_exact_parameters;
  // With `model`, optionally the search box: `lower_bounds` and
  // `upper_bounds`, one per parameter each (both empty: 0.5 to 1.5 times
  // each exact value). Part of the normalised text only when given.
  std::vector<double> model_lower_bounds, model_upper_bounds;
  // A cvodes model's study without `initial_state`: the initial state is
  // the model's [initial_values], following the parameters tried (and the
  // normalised text has no initial_state).
  bool model_initial_values = false;
  // With `problem = "PROBLEM.yaml"`: a study of a PEtab problem's own
  // measurement design. Its parameters are the estimated ones (exact values
  // and bounds on the linear scale in model_exact_parameters,
  // model_lower_bounds, model_upper_bounds), its noise levels the noise
  // scales (every sigma times each), its named plans the condition subsets
  // times the time scales, and its estimator multistart, the fit of
  // `estimator-study fit` with `starts` starts. `petab` is the problem read
  // and bound; it is null on a stored study whose problem files are not at
  // hand or are not those it was run with. The YAML's path is not part of
  // the identity (a moved problem is the same problem); its files' digests are.
  bool is_petab = false;
  std::shared_ptr<const PetabStudyProblem> petab;
  std::filesystem::path problem_file;  // absolute
  std::vector<ParameterScale> parameter_scales;    // per estimated parameter
  std::vector<ConditionSubset> condition_subsets;  // empty: the whole design
  std::vector<double> time_scales{1.0};            // each in (0, 1]: the share of times kept
  std::string problem_digests;  // the normalised text's inline table of the files' digests
  // The rows' names and counts: the built-in model's, or the model file's.
  StudyShape shape = builtin_study_shape();
  std::vector<double> noise_levels;     // percent, in file order; 0 means no noise
  std::vector<int> measurement_counts;  // 15, 8 or 4, in file order
  // The [sampling_plans] table, in file order; part of the study's identity
  // only when present, so that a study without it keeps its text and digest.
  std::vector<NamedPlan> sampling_plans;
  int replicates = 0;
  int32_t base_seed = 0;  // replicate r searches with seed base_seed + r
  enum class NoiseSource { generated, files } noise = NoiseSource::generated;
  std::filesystem::path noise_directory;  // with files: absolute, resolved against the study file
  bool profile = false;                   // profile intervals for every replicate
  int profile_points = 21;
  // The estimator axis, in file order; a study that does not name it runs
  // the genetic estimator alone and keeps the identity it always had.
  std::vector<Estimator> estimators{Estimator::genetic};
  bool names_estimators = false;       // the file has an `estimators` key
  int starts = default_start_count;    // multistart's first-iteration starts

  // The content that identifies the study: every setting in a fixed order
  // with numbers at full precision, and with noise files the digest of each
  // table used (so a table edited in place is a different study). The
  // directory's own path is not part of it: a moved study is the same study.
  std::string normalised_text;
  std::string digest;  // of normalised_text, 16 hex digits
};

// A key's setting names its plan by a code: an even plan by its count (15,
// 8, 4), the named plan at position i (file order) by -1 - i. Keys, stored
// rows and summaries carry the code; its name and points come from here.
inline int named_plan_code(size_t position) { return -1 - static_cast<int>(position); }
// Every plan code of the study: the even counts, then the named plans, in
// file order.
std::vector<int> plan_codes(const StudyDefinition& definition);
bool has_plan_code(const StudyDefinition& definition, int code);
// The plan of a code that has_plan_code accepts.
SamplingPlan plan_of_code(const StudyDefinition& definition, int code);
// A cvodes model's plan times of such a code (empty on any other model).
std::vector<double> plan_times_of_code(const StudyDefinition& definition, int code);
// The number of measurements of a plan code: an even plan's count, a named
// plan's points or a PEtab plan's measurements (0 for a code the study does
// not hold, or a PEtab plan whose problem is not at hand).
int plan_point_count(const StudyDefinition& definition, int code);
// An even plan's count as text, or the named plan's name ("plan #k" for a
// code the study does not hold).
std::string plan_name(const StudyDefinition& definition, int code);

// The exact parameters of either model, one per parameter of the shape.
std::vector<double> exact_parameter_values(const StudyDefinition& definition);

// The rows' shape of a stored study's normalised text (the built-in model's
// unless it carries a model); false with what is wrong in `problem`.
bool shape_of_normalised_text(const std::string& text, StudyShape& shape, std::string& problem);

// A study file is a page of settings; anything larger is refused unread.
inline constexpr std::uintmax_t max_study_file_bytes = 1u << 20;

// The most keys (estimators x levels x plans x replicates) a study may have: its
// shards' key lists and stored-key sets must fit in memory.
inline constexpr int64_t max_study_keys = 20000000;

// A bad study file: the file, the key (empty when the file as a whole is at
// fault) and what is wrong.
struct StudyFileError {
  std::string file;
  std::string key;
  std::string problem;
  // "FILE: key KEY: PROBLEM", control characters escaped: one line.
  std::string message() const;
};

// Reads and checks a study file. Returns false with `error` filled on the
// first problem found; `definition` is then unspecified.
bool read_study_file(const std::filesystem::path& file, StudyDefinition& definition, StudyFileError& error);

// Parses study text (the content of `file`, which names it in messages and
// anchors a relative noise directory).
bool parse_study_text(const std::string& text, const std::filesystem::path& file, StudyDefinition& definition,
                      StudyFileError& error);

// Rebuilds a definition from its normalised text (as stored with results);
// the noise directory comes separately because it is not part of the text.
// With check_noise_files the tables there must be those the text names.
bool definition_from_normalised_text(const std::string& text, const std::filesystem::path& noise_directory,
                                     bool check_noise_files, StudyDefinition& definition, StudyFileError& error);

// 64-bit FNV-1a of `bytes`, as 16 lower-case hex digits. An identity check,
// not a security measure.
std::string content_digest(const std::string& bytes);

// The noise file of a level that has one (5, 10, 15).
std::filesystem::path noise_file_path(const StudyDefinition& definition, int level);

}  // namespace estimator
