#include "usermodel/plain_code_generation.h"

#include <functional>
#include <vector>

#include "usermodel/adjoint_emitter.h"
#include "usermodel/statement_emitter.h"

namespace estimator {

namespace {

// About this many statements go into one function of the module.
constexpr int part_statements = 2000;

// A sparse pattern's entries, in the order their values are stored.
struct Pattern {
  std::vector<int> rows, columns;
  void add(int row, int column) {
    rows.push_back(row);
    columns.push_back(column);
  }
};

std::string index_list(const std::vector<int>& values) {
  std::string text = "{";
  for (size_t i = 0; i < values.size(); ++i) text += (i ? ", " : "") + std::to_string(values[i]);
  return text + (values.empty() ? "0}" : "}");
}

std::string pattern_text(const char* name, const Pattern& pattern) {
  const std::string n = std::to_string(pattern.rows.size());
  std::string s = "constexpr int " + std::string(name) + "_entry_count = " + n + ";\n";
  s += "constexpr int " + std::string(name) + "_entry_row[] = " + index_list(pattern.rows) + ";\n";
  s += "constexpr int " + std::string(name) + "_entry_column[] = " + index_list(pattern.columns) + ";\n";
  return s;
}

// Writes `count` expressions' code in parts: `part(i, body, next)` appends
// expression i's statements; each part is a function of `signature` named
// `name`_K, and `name` calls them all in order.
std::string in_parts(const char* name, const char* signature, const char* arguments, size_t count,
                     const std::function<void(size_t, std::string&, int&)>& part) {
  std::string functions, calls;
  size_t i = 0;
  for (int k = 0; i < count; ++k) {
    const std::string function = std::string(name) + "_" + std::to_string(k);
    std::string body;
    int next = 0;
    while (i < count && (next < part_statements || body.empty())) part(i++, body, next);
    functions += "ESTIMATOR_PART void " + function + signature + " {\n  using T = double;\n" + body + "}\n\n";
    calls += "  " + function + arguments + ";\n";
  }
  return functions + "void " + name + signature + " {\n" + calls + "}\n\n";
}

}  // namespace

std::string generate_plain_model_code(const ModelDefinition& m) {
  using Kind = ExpressionNode::Kind;
  Pattern by_state, by_parameter, by_component;
  // 1. The slope alone, for the integrations without derivatives.
  const char* slope_signature = "(const double* y, const double* p, double t, double* s)";
  std::string code = in_parts("slope", slope_signature, "(y, p, t, s)", m.equations.size(),
                              [&](size_t i, std::string& body, int& next) {
                                const std::string value = StatementEmitter("y", body, next)(m.equations[i]);
                                body += "  s[" + std::to_string(i) + "] = " + value + ";\n";
                              });
  // 2. The slope again with its partials, stored entry after entry.
  code += in_parts(
      "slope_and_jacobian", "(const double* y, const double* p, double t, double* s, double* jy, double* jp)",
      "(y, p, t, s, jy, jp)", m.equations.size(), [&](size_t i, std::string& body, int& next) {
        StatementEmitter::NodeNames names;
        StatementEmitter emit("y", body, next, &names);
        const std::string value = emit(m.equations[i]);
        body += "  s[" + std::to_string(i) + "] = " + value + ";\n";
        for (const auto& [leaf, partial] : AdjointEmitter(emit, names).partials(m.equations[i])) {
          Pattern& pattern = leaf.first == Kind::state ? by_state : by_parameter;
          const char* array = leaf.first == Kind::state ? "jy" : "jp";
          body += "  " + std::string(array) + "[" + std::to_string(pattern.rows.size()) + "] = " + partial + ";\n";
          pattern.add(static_cast<int>(i), leaf.second);
        }
      });
  // 3. The observables, alone and with their partials by the components.
  code += in_parts("observe", "(const double* c, double* o)", "(c, o)", m.observables.size(),
                   [&](size_t i, std::string& body, int& next) {
                     const std::string value = StatementEmitter("c", body, next)(m.observables[i]);
                     body += "  o[" + std::to_string(i) + "] = " + value + ";\n";
                   });
  code += in_parts("observe_and_partials", "(const double* c, double* o, double* jc)", "(c, o, jc)",
                   m.observables.size(), [&](size_t i, std::string& body, int& next) {
                     StatementEmitter::NodeNames names;
                     StatementEmitter emit("c", body, next, &names);
                     body += "  o[" + std::to_string(i) + "] = " + emit(m.observables[i]) + ";\n";
                     for (const auto& [leaf, partial] : AdjointEmitter(emit, names).partials(m.observables[i])) {
                       body += "  jc[" + std::to_string(by_component.rows.size()) + "] = " + partial + ";\n";
                       by_component.add(static_cast<int>(i), leaf.second);
                     }
                   });
  // 4. The patterns go before the code, now that they are known.
  return pattern_text("state", by_state) + pattern_text("parameter", by_parameter) +
         pattern_text("observable", by_component) + "\n" + code;
}

}  // namespace estimator
