#include "usermodel/code_generation.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "common/message_text.h"
#include "usermodel/module_prelude.h"

namespace estimator {

namespace {

std::string hex_literal(double x) {
  // Parsed numbers are finite and never negative (a sign is a negation
  // node); constants may be negative, hence the parentheses.
  char text[40];
  std::snprintf(text, sizeof text, "%a", x);
  return std::signbit(x) ? joined({"(", text, ")"}) : std::string(text);
}

// Writes an expression as one statement per operation, `const auto vN =
// a op b;`, in the order a left-to-right evaluation reaches them; leaves
// (numbers, y[i], p[i], c[k], t) stand in place. Flat code keeps any
// expression within every compiler's nesting limits, and each statement is
// the one IEEE operation the tree names. A value that reads no state,
// parameter or component stays a double; the language's mixed double/T
// operators and the fn:: overloads give the same operation for every T.
class Emitter {
 public:
  Emitter(const char* leaf_array, std::string& body, int& next) : leaf_array_(leaf_array), body_(body), next_(next) {}

  std::string operator()(const ExpressionNode& node) {
    using Kind = ExpressionNode::Kind;
    switch (node.kind) {
      case Kind::number:
      case Kind::constant: return hex_literal(node.value);
      case Kind::state: return joined({"y[", std::to_string(node.index), "]"});
      case Kind::parameter: return joined({"p[", std::to_string(node.index), "]"});
      case Kind::component: return joined({leaf_array_, "[", std::to_string(node.index), "]"});
      case Kind::time: return "t";
      case Kind::negate: return statement({"-", (*this)(node.operands[0])});
      case Kind::add: return infix(node, " + ");
      case Kind::subtract: return infix(node, " - ");
      case Kind::multiply: return infix(node, " * ");
      case Kind::divide: return infix(node, " / ");
      case Kind::less: return infix(node, " < ");
      case Kind::less_equal: return infix(node, " <= ");
      case Kind::greater: return infix(node, " > ");
      case Kind::greater_equal: return infix(node, " >= ");
      case Kind::equal: return infix(node, " == ");
      case Kind::not_equal: return infix(node, " != ");
      case Kind::logical_and: return infix(node, " && ");
      case Kind::logical_or: return infix(node, " || ");
      case Kind::logical_not: return statement({"!", (*this)(node.operands[0])});
      case Kind::power: {
        const std::string base = (*this)(node.operands[0]);
        const std::string exponent = (*this)(node.operands[1]);
        return statement({"fn::pow(", base, ", ", exponent, ")"});
      }
      case Kind::call: return node.function == ModelFunction::piecewise ? piecewise(node) : call(node);
    }
    return "0.0";
  }

 private:
  std::string statement(std::initializer_list<std::string_view> parts) {
    const std::string name = joined({"v", std::to_string(next_++)});
    body_ += joined({"  const auto ", name, " = "});
    body_ += joined(parts);
    body_ += ";\n";
    return name;
  }

  std::string infix(const ExpressionNode& node, const char* op) {
    const std::string left = (*this)(node.operands[0]);
    const std::string right = (*this)(node.operands[1]);
    return statement({left, op, right});
  }

  std::string call(const ExpressionNode& node) {
    std::string arguments;
    for (size_t i = 0; i < node.operands.size(); ++i) {
      if (i > 0) arguments += ", ";
      arguments += (*this)(node.operands[i]);
    }
    return statement({"fn::", function_name(node.function), "(", arguments, ")"});
  }

  // piecewise(v1, c1, ..., otherwise): every value and condition evaluated
  // in written order (lanes may take different branches), then nested
  // selections from the last pair outwards; with variables each value is
  // lifted to T first.
  std::string piecewise(const ExpressionNode& node) {
    const bool lifted = depends_on_variables(node);
    std::vector<std::string> parts;
    for (const ExpressionNode& operand : node.operands) parts.push_back((*this)(operand));
    const auto value = [&](size_t i) { return lifted ? statement({"fn::lift<T>(", parts[i], ")"}) : parts[i]; };
    std::string chosen = value(parts.size() - 1);
    for (size_t i = parts.size() - 1; i >= 2; i -= 2) {
      const std::string taken = value(i - 2);
      chosen = statement({"fn::choose(", parts[i - 1], ", ", taken, ", ", chosen, ")"});
    }
    return chosen;
  }

  const char* leaf_array_;
  std::string& body_;
  int& next_;
};

// Appends the statements of `node` to `body`; returns the T-typed value.
std::string emit_value(const ExpressionNode& node, const char* leaf_array, std::string& body, int& next) {
  const std::string value = Emitter(leaf_array, body, next)(node);
  return depends_on_variables(node) ? value : joined({"fn::lift<T>(", value, ")"});
}

}  // namespace

std::string generate_module_source(const ModelDefinition& m, const std::string& identity) {
  std::string s = module_prelude_head;
  // 1. Sizes and identity (the identity is hex digits, made by the caller).
  s += "constexpr int abi_version = " + std::to_string(model_module_abi_version) + ";\n";
  s += "constexpr const char* model_identity = \"" + identity + "\";\n";
  s += "constexpr int state_count = " + std::to_string(m.states.size()) + ";\n";
  s += "constexpr int parameter_count = " + std::to_string(m.parameters.size()) + ";\n";
  s += "constexpr int component_count = " + std::to_string(m.components.size()) + ";\n";
  s += "constexpr int observable_count = " + std::to_string(m.observables.size()) + ";\n\n";
  // 2. The slope: every derivative from the same stage state, then stored.
  s += "template <class T>\nESTIMATOR_INLINE void slope(const T* y, const T* p, double t, T* s) {\n";
  s += "  (void)y;\n  (void)p;\n  (void)t;\n";
  int next = 0;
  for (size_t i = 0; i < m.equations.size(); ++i) {
    const std::string value = emit_value(m.equations[i], "y", s, next);
    s += "  const T d" + std::to_string(i) + " = " + value + ";\n";
  }
  for (size_t i = 0; i < m.equations.size(); ++i) s += "  s[" + std::to_string(i) + "] = d" + std::to_string(i) + ";\n";
  s += "}\n\n";
  // 3. The observables from the measured components.
  s += "template <class T>\nESTIMATOR_INLINE void observe(const T* c, T* o) {\n  (void)c;\n";
  next = 0;
  for (size_t i = 0; i < m.observables.size(); ++i) {
    const std::string value = emit_value(m.observables[i], "c", s, next);
    s += "  o[" + std::to_string(i) + "] = " + value + ";\n";
  }
  s += "}\n";
  s += module_prelude_tail;
  return s;
}

}  // namespace estimator
