/*
 * Reads a model's integrator settings, initial values and parameter values out of a parsed TOML
 * table, and writes the same settings back as canonical text. The reading steps run in a fixed
 * order and stop at the first fault, which is handed back as a key and a problem. They look names
 * up in the model's states, parameters and constants, so those lists must be filled beforehand.
 * The values land in vectors parallel to the name lists, and the writing functions walk those
 * vectors by index to recover each name.
 */
#include "usermodel/model_integration_keys.h"

#include <algorithm>
#include <cmath>

#include "common/number_text.h"
#include "common/toml_number.h"
#include "common/toml_table.h"

namespace estimator {

namespace {

// Holds references to the caller's two strings, so it must not outlive them. Calling it always
// yields false, which lets a reader record the fault and leave in one statement, `return fail(key,
// what)`.
struct KeyFault {
  std::string& key;
  std::string& problem;
  bool operator()(const std::string& at, const std::string& what) const {
    key = at;
    problem = what;
    return false;
  }
};

// Gives names.size() when the name is absent, so callers must compare with the size before
// indexing.
int index_of(const std::vector<std::string>& names, const std::string& name) {
  return static_cast<int>(std::find(names.begin(), names.end(), name) - names.begin());
}

// The integrator is settled before the tolerances because they are judged against it. Without an
// `integrator` key the value already in the model stands, and it decides whether a tolerance may
// appear at all.
bool read_integrator(const toml::table& table, ModelDefinition& m, const KeyFault& fail) {
  if (const toml::node* node = table.get("integrator")) {
    const auto name = node->value_exact<std::string>();
    if (!name || (*name != "rk4" && *name != "cvodes")) return fail("integrator", "must be \"rk4\" or \"cvodes\"");
    m.integrator = *name == "cvodes" ? ModelDefinition::Integrator::cvodes : ModelDefinition::Integrator::rk4;
  }
  for (const auto& [key, target] : {std::pair{"relative_tolerance", &m.relative_tolerance},
                                    std::pair{"absolute_tolerance", &m.absolute_tolerance}}) {
    const toml::node* node = table.get(key);
    if (node == nullptr) continue;
    if (m.integrator != ModelDefinition::Integrator::cvodes) {
      return fail(key, "is a setting of the cvodes integrator: this model integrates with rk4 (set integrator = \"cvodes\")");
    }
    const std::string problem = read_finite_number(*node, *target);
    if (!problem.empty()) return fail(key, problem);
    // The number has already been stored through `target` by now, so a refused zero or negative
    // tolerance can remain in the model. A caller must not use the model after false.
    if (!(*target > 0.0)) return fail(key, "must be greater than zero");
  }
  return true;
}

// An initial value's expression may use parameters and constants, never a
// state or the time: it is the state at t = 0 under the parameters.
NameResolver initial_value_names(const ModelDefinition& m) {
  // The resolver keeps a reference to the model, which must outlive it. `why` is set only for a
  // state; any other unknown name returns false with `why` untouched.
  return [&m](const std::string& name, NameMeaning& meaning, std::string& why) {
    if (parameter_or_constant(m, name, meaning)) return true;
    if (index_of(m.states, name) < static_cast<int>(m.states.size())) {
      why = "the state '" + name + "' in an initial value: use numbers, parameters and constants";
    }
    return false;
  };
}

// Searches the whole tree, since `t` may sit at any depth, as in "2 * (k + t)".
bool contains_time(const ExpressionNode& node) {
  if (node.kind == ExpressionNode::Kind::time) return true;
  return std::any_of(node.operands.begin(), node.operands.end(), contains_time);
}

bool read_initial_values(const toml::table& table, ModelDefinition& m, const KeyFault& fail) {
  // Sized to the states even when the table is absent, so entry i always belongs to states[i] and
  // an empty entry means no value was given. Earlier values are dropped.
  m.initial_values.assign(m.states.size(), std::nullopt);
  const toml::table* values = nullptr;
  if (!table_at(table, "initial_values", TableNeed::optional, "a table of state = number or \"expression\"", fail,
                values)) {
    return false;
  }
  if (values == nullptr) return true;
  const NameResolver resolve = initial_value_names(m);
  for (const auto& [name_key, value] : *values) {
    const std::string name(name_key.str());
    const std::string key = "initial_values." + name;
    const int i = index_of(m.states, name);
    if (i == static_cast<int>(m.states.size())) return fail(key, "'" + name + "' is not a state");
    ExpressionNode root;
    if (const auto text = value.value_exact<std::string>()) {
      ExpressionError error;
      if (!parse_expression(*text, resolve, root, error)) {
        return fail(key, "column " + std::to_string(error.column) + ": " + error.problem);
      }
      // The resolver has no case for the time, so a parsed tree must still be searched for it.
      if (contains_time(root)) return fail(key, "'t' in an initial value: it is the state at t = 0");
    } else {
      // A bare number becomes a one-leaf tree, so later code handles numbers and expressions
      // alike.
      root.kind = ExpressionNode::Kind::number;
      const std::string problem = read_finite_number(value, root.value);
      if (!problem.empty()) return fail(key, problem + " or an expression in quotes");
    }
    m.initial_values[static_cast<size_t>(i)] = std::move(root);
  }
  return true;
}

bool read_parameter_values(const toml::table& table, ModelDefinition& m, const KeyFault& fail) {
  // Parallel to the parameters in the same way, with empty entries for those the table does not
  // name.
  m.parameter_values.assign(m.parameters.size(), std::nullopt);
  const toml::table* values = nullptr;
  if (!table_at(table, "parameter_values", TableNeed::optional, "a table of parameter = number", fail, values)) {
    return false;
  }
  if (values == nullptr) return true;
  for (const auto& [name_key, value] : *values) {
    const std::string name(name_key.str());
    const std::string key = "parameter_values." + name;
    const int j = index_of(m.parameters, name);
    if (j == static_cast<int>(m.parameters.size())) return fail(key, "'" + name + "' is not a parameter");
    double x = 0.0;
    const std::string problem = read_finite_number(value, x);
    if (!problem.empty()) return fail(key, problem);
    m.parameter_values[static_cast<size_t>(j)] = x;
  }
  return true;
}

// Only parameters and constants carry names here, because the initial-value resolver accepts
// nothing else; the "?" merely completes the switch.
std::string name_of(const ModelDefinition& m, ExpressionNode::Kind kind, int index) {
  switch (kind) {
    case ExpressionNode::Kind::parameter: return m.parameters[static_cast<size_t>(index)];
    case ExpressionNode::Kind::constant: return m.constants[static_cast<size_t>(index)].name;
    default: return "?";
  }
}

}  // namespace

// Parameters are searched first, so a name in both lists means the parameter. A constant's meaning
// carries its value as well as its index.
bool parameter_or_constant(const ModelDefinition& m, const std::string& name, NameMeaning& meaning) {
  if (const int j = index_of(m.parameters, name); j < static_cast<int>(m.parameters.size())) {
    meaning = {ExpressionNode::Kind::parameter, j, 0.0};
    return true;
  }
  for (size_t i = 0; i < m.constants.size(); ++i) {
    if (m.constants[i].name == name) {
      meaning = {ExpressionNode::Kind::constant, static_cast<int>(i), m.constants[i].value};
      return true;
    }
  }
  return false;
}

bool read_integration_keys(const toml::table& table, ModelDefinition& model, std::string& key, std::string& problem) {
  const KeyFault fail{key, problem};
  // The && chain stops at the first reader that fails, so one fault is reported, while whatever
  // the earlier readers stored stays in the model.
  return read_integrator(table, model, fail) && read_initial_values(table, model, fail) &&
         read_parameter_values(table, model, fail);
}

std::string integrator_canonical_text(const ModelDefinition& m) {
  // An rk4 model gives the empty text whether or not its file spelled the integrator out. For
  // cvodes both tolerances are written even if the file left them at the model's existing values.
  if (m.integrator != ModelDefinition::Integrator::cvodes) return "";
  return "integrator = \"cvodes\"\nrelative_tolerance = " + exact_number(m.relative_tolerance) +
         "\nabsolute_tolerance = " + exact_number(m.absolute_tolerance) + "\n";
}

std::string integration_tables_canonical_text(const ModelDefinition& m) {
  std::string text;
  // A vector full of empty entries counts as not given, so its table header is left out too.
  const auto given = [](const auto& values) {
    return std::any_of(values.begin(), values.end(), [](const auto& v) { return v.has_value(); });
  };
  // A number is written as a TOML number (it reads back as one, sign and
  // all: -0 as -0.0), an expression in quotes.
  const auto number = [](double x) { return x == 0.0 && std::signbit(x) ? std::string("-0.0") : exact_number(x); };
  if (given(m.initial_values)) {
    text += "\n[initial_values]\n";
    const auto names = [&m](ExpressionNode::Kind kind, int index) { return name_of(m, kind, index); };
    // Entries follow the model's state order, not the file's, so reordering the lines of the table
    // does not change the text. With states A and B and only B given as -0.0, the result is a
    // blank line, "[initial_values]" and "B = -0.0".
    for (size_t i = 0; i < m.initial_values.size(); ++i) {
      if (!m.initial_values[i]) continue;
      const ExpressionNode& value = *m.initial_values[i];
      // A quoted expression that parsed to a single finite number is written bare, the same as if
      // it had been given unquoted. A non-finite number takes the quoted path instead.
      const bool plain = value.kind == ExpressionNode::Kind::number && std::isfinite(value.value);
      text += m.states[i] + " = ";
      if (plain) {
        text += number(value.value);
      } else {
        text += '"';
        text += canonical_expression(value, names);
        text += '"';
      }
      text += '\n';
    }
  }
  if (given(m.parameter_values)) {
    text += "\n[parameter_values]\n";
    for (size_t j = 0; j < m.parameter_values.size(); ++j) {
      if (m.parameter_values[j]) text += m.parameters[j] + " = " + number(*m.parameter_values[j]) + "\n";
    }
  }
  return text;
}

}  // namespace estimator
