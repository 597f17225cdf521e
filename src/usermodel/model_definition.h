#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "usermodel/expression.h"

namespace estimator {

// The largest model a model file may describe. A module's compile time and
// its derivative scratch (states times parameters, per thread) stay bounded;
// a study holds at most max_model_parameters.
inline constexpr int max_model_states = 1024;
inline constexpr int max_model_parameters = 32;
inline constexpr int max_model_file_parameters = 64;
inline constexpr int max_model_components = 32;   // measured states
inline constexpr int max_model_observables = 32;
inline constexpr int max_model_constants = 256;
inline constexpr int max_model_steps = 1000000;
// A model integrated by CVODES (an imported SBML model among them) needs no
// compiled module and no per-lane scratch: its evaluator and integrator
// size everything at run time. The largest published kinetic models have
// about 500 states and 1,000 parameters.
inline constexpr int max_adaptive_model_states = 4096;  // also its measured components and observables
inline constexpr int max_adaptive_model_parameters = 8192;
inline constexpr int max_adaptive_model_constants = 8192;
inline constexpr size_t max_model_name_bytes = 64;
inline constexpr std::uintmax_t max_model_file_bytes = 2u << 20;

// A named number of the [constants] table.
struct ModelConstant {
  std::string name;
  double value = 0.0;
};

// A model file, checked and parsed: names in file order, every expression a
// tree whose names are indices, and the canonical text that identifies it.
struct ModelDefinition {
  std::vector<std::string> states;
  std::vector<std::string> parameters;
  std::vector<ModelConstant> constants;  // sorted by name
  double final_time = 100.0;
  int steps = 10000;
  double variance_divisor = 11.0;
  bool sets_variance_divisor = false;
  std::vector<ExpressionNode> equations;   // d(states[i])/dt, in state order
  std::vector<int> components;             // state index of each measured component, in file order
  std::vector<ExpressionNode> observables; // leaves name components by their position
  // For an observable that is a plain sum of measured components, their
  // positions in written order (one entry for a single component); empty
  // for any other observable.
  std::vector<std::vector<int>> observable_sums;
  // How the model is integrated: fixed RK4 steps on the grid (the default,
  // bit for bit), or adaptive BDF with error control (CVODES) to the
  // tolerances below, which only a cvodes model may set.
  enum class Integrator { rk4, cvodes };
  Integrator integrator = Integrator::rk4;
  double relative_tolerance = 1e-8;
  double absolute_tolerance = 1e-12;
  // The model's own initial state ([initial_values]: a number or an
  // expression of parameters and constants per state) and parameter values
  // ([parameter_values]); one entry per state / parameter, empty where the
  // file gives none.
  std::vector<std::optional<ExpressionNode>> initial_values;
  std::vector<std::optional<double>> parameter_values;
  // Every setting in a fixed order, numbers exact, expressions fully
  // parenthesised: equal for two files that describe the same model.
  std::string canonical_text;
};

// A bad model file: the file, the key (empty for the file as a whole) and
// what is wrong, with the line and column where there are any.
struct ModelFileError {
  std::string file;
  std::string key;
  std::string problem;
  // "FILE: KEY: PROBLEM" (or "FILE: PROBLEM"), control characters escaped.
  std::string message() const;
};

// Parses model-file `text`, named `file` in messages, into `model`. Returns
// false with the first fault in `error` and `model` untouched.
bool parse_model_text(const std::string& text, const std::string& file, ModelDefinition& model,
                      ModelFileError& error);

// The whole content of the regular file at `path`, of at most `limit`
// bytes; false with what is wrong in `problem` (cannot open, not a regular
// file, too large).
bool read_small_regular_file(const std::filesystem::path& path, std::uintmax_t limit, std::string& content,
                             std::string& problem);

// The canonical text of a checked model (as parse_model_text sets it);
// parsing it gives the same model back.
std::string model_canonical_text(const ModelDefinition& model);

// Reads and parses the model file at `path` (a regular file of at most
// max_model_file_bytes), and refuses names that would repeat a column of a
// result file (model_column_clash); false with the fault in `error`.
bool read_model_file(const std::filesystem::path& path, ModelDefinition& model, ModelFileError& error);

// Checks that `values` (an initial state or exact parameters read from
// `file`, `key` naming the list) holds one number per state or parameter of
// the model; false with the fault in `error`.
bool check_model_state_count(const ModelDefinition& model, size_t count, const std::string& file,
                             const std::string& key, ModelFileError& error);
bool check_model_parameter_count(const ModelDefinition& model, size_t count, const std::string& file,
                                 const std::string& key, ModelFileError& error);

// Observable k's label in columns and files: a plain sum names its
// components joined by "_plus_" (y0_plus_y2), any other is "observable_K"
// (K from 1).
std::string model_observable_label(const ModelDefinition& model, size_t k);

// Empty when `lower` and `upper` are a usable search box around `exact`:
// both empty, or one finite bound each per parameter with
// 0 < lower < upper and lower <= exact <= upper. Otherwise what is wrong,
// with the key at fault ("lower_bounds" or "upper_bounds") in `key` and the
// parameter's index in `parameter` (exact.size() when the fault is a
// length or a missing side).
std::string parameter_box_problem(const std::vector<double>& lower, const std::vector<double>& upper,
                                  const std::vector<double>& exact, std::string& key, size_t& parameter);

}  // namespace estimator
