#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/checked_toml.h"
#include "common/toml_number.h"
#include "study/study_definition.h"

namespace estimator {

// The checked reading of a study file's keys, shared by the readers of each
// kind of study: every fault fills the error with the file, the key and
// what is wrong, and returns false. Thread safety: one per parse.
class StudyFileParser {
 public:
  StudyFileParser(const toml::table& table, const std::filesystem::path& file, StudyFileError& error)
      : table_(table), file_(file), error_(error) {}

  bool fail(const std::string& key, const std::string& problem) {
    error_ = {file_.string(), key, problem};
    return false;
  }

  const toml::node* required(const char* key) {
    const toml::node* node = table_.get(key);
    if (node == nullptr) fail(key, "missing");
    return node;
  }

  // A number (integer or float) that is finite.
  bool number_at(const toml::node& node, const std::string& key, double& value) {
    const std::string problem = read_finite_number(node, value);
    if (problem.empty()) return true;
    return fail(key, node.is_number() ? problem : problem + ", not " + type_name(node));
  }

  bool integer_at(const toml::node& node, const std::string& key, int64_t& value) {
    if (auto i = node.value_exact<int64_t>()) {
      value = *i;
      return true;
    }
    return fail(key, std::string("must be a whole number, not ") + type_name(node));
  }

  // A whole number from `min` to `max` into `value`; an absent key is a
  // fault when `mandatory`, otherwise leaves `value` as it is.
  bool integer_within(const char* key, int64_t min, int64_t max, int& value, bool mandatory = false) {
    const toml::node* node = mandatory ? required(key) : table_.get(key);
    if (node == nullptr) return !mandatory;
    int64_t count = 0;
    if (!integer_at(*node, key, count)) return false;
    if (count < min || count > max) {
      return fail(key, "must be from " + std::to_string(min) + " to " + std::to_string(max) + ", not " +
                           std::to_string(count));
    }
    value = static_cast<int>(count);
    return true;
  }

  bool number_array(const char* key, std::vector<double>& values, size_t exact_size) {
    const toml::node* node = required(key);
    if (node == nullptr) return false;
    const toml::array* array = node->as_array();
    if (array == nullptr) return fail(key, std::string("must be an array of numbers, not ") + type_name(*node));
    if (exact_size > 0 && array->size() != exact_size) {
      return fail(key, "must hold " + std::to_string(exact_size) + " numbers, not " + std::to_string(array->size()));
    }
    if (array->empty()) return fail(key, "must not be empty");
    values.clear();
    for (size_t i = 0; i < array->size(); ++i) {
      double value = 0.0;
      if (!number_at(*array->get(i), std::string(key) + "[" + std::to_string(i) + "]", value)) return false;
      values.push_back(value);
    }
    return true;
  }

  const toml::table& table() const { return table_; }

  static const char* type_name(const toml::node& node) {
    switch (node.type()) {
      case toml::node_type::string: return "a string";
      case toml::node_type::integer: return "an integer";
      case toml::node_type::floating_point: return "a number";
      case toml::node_type::boolean: return "a boolean";
      case toml::node_type::array: return "an array";
      case toml::node_type::table: return "a table";
      default: return "a date or time";
    }
  }

 private:
  const toml::table& table_;
  std::filesystem::path file_;
  StudyFileError& error_;
};

// One entry of a table of named entries (plans, condition subsets).
struct NamedEntry {
  std::string name;
  std::string key;  // "table.name", for messages
  const toml::node* node = nullptr;
};

// Reads each entry of the optional table `table_key` with `read`, in the
// order the file writes them (the parsed table orders them by name); none
// when the key is absent. False at the first fault: the table is no table
// or an empty one (`expected` says what it must be), a name is not 1 to 64
// letters, digits, '_' or '-' (a bare TOML key; `entry` names an entry in
// that message, as "plan"), or `read` returned false.
bool read_named_entries(StudyFileParser& p, const char* table_key, const char* expected, const char* entry,
                        const std::function<bool(const NamedEntry&)>& read);

// The text as a TOML table, within the size and nesting limits; false with
// the fault in `error`.
bool read_study_table(const std::string& text, const std::filesystem::path& file, toml::table& table,
                      StudyFileError& error);

// A TOML basic string holding `text` exactly.
std::string toml_basic_string(const std::string& text);

// `replicates` and `base_seed`: the replicates within the study's key limit
// (its levels, plans and estimators already read), and a base seed whose
// replicates' seeds stay distinct and positive.
bool parse_study_replicates(StudyFileParser& p, StudyDefinition& d);

}  // namespace estimator
