#include "usermodel/code_generation.h"

#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <string_view>

#include "usermodel/module_prelude.h"

namespace estimator {

namespace {

// Concatenation by appending (GCC 12 warns falsely on "literal" + string).
std::string joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) text.append(part);
  return text;
}

std::string hex_literal(double x) {
  // Parsed numbers are finite and never negative (a sign is a negation
  // node); constants may be negative, hence the parentheses.
  char text[40];
  std::snprintf(text, sizeof text, "%a", x);
  return std::signbit(x) ? joined({"(", text, ")"}) : std::string(text);
}

std::string emit(const ExpressionNode& node, const char* leaf_array);

// piecewise(v1, c1, v2, c2, ..., otherwise) as nested selections. Every
// value is evaluated (lanes may take different branches) and the condition
// picks one; with variables each value is lifted to T first.
std::string emit_piecewise(const ExpressionNode& node, const char* leaf_array) {
  const bool lifted = depends_on_variables(node);
  const auto value = [&](size_t i) {
    const std::string text = emit(node.operands[i], leaf_array);
    return lifted ? joined({"fn::lift<T>(", text, ")"}) : text;
  };
  std::string text = value(node.operands.size() - 1);
  for (size_t i = node.operands.size() - 1; i >= 2; i -= 2) {
    text = joined({"fn::choose(", emit(node.operands[i - 1], leaf_array), ", ", value(i - 2), ", ", text, ")"});
  }
  return text;
}

// The C++ form of one node. A node that reads no state, parameter or
// component stays a double; combined with one that does, the language's
// mixed double/T operators and the fn:: overloads keep every operation the
// same IEEE operation for every T.
std::string emit(const ExpressionNode& node, const char* leaf_array) {
  using Kind = ExpressionNode::Kind;
  const auto operand = [&](int i) { return emit(node.operands[i], leaf_array); };
  switch (node.kind) {
    case Kind::number:
    case Kind::constant: return hex_literal(node.value);
    case Kind::state: return joined({"y[", std::to_string(node.index), "]"});
    case Kind::parameter: return joined({"p[", std::to_string(node.index), "]"});
    case Kind::component: return joined({leaf_array, "[", std::to_string(node.index), "]"});
    case Kind::time: return "t";
    case Kind::negate: return joined({"(-", operand(0), ")"});
    case Kind::add: return joined({"(", operand(0), " + ", operand(1), ")"});
    case Kind::subtract: return joined({"(", operand(0), " - ", operand(1), ")"});
    case Kind::multiply: return joined({"(", operand(0), " * ", operand(1), ")"});
    case Kind::divide: return joined({"(", operand(0), " / ", operand(1), ")"});
    case Kind::power: return joined({"fn::pow(", operand(0), ", ", operand(1), ")"});
    case Kind::less: return joined({"(", operand(0), " < ", operand(1), ")"});
    case Kind::less_equal: return joined({"(", operand(0), " <= ", operand(1), ")"});
    case Kind::greater: return joined({"(", operand(0), " > ", operand(1), ")"});
    case Kind::greater_equal: return joined({"(", operand(0), " >= ", operand(1), ")"});
    case Kind::equal: return joined({"(", operand(0), " == ", operand(1), ")"});
    case Kind::not_equal: return joined({"(", operand(0), " != ", operand(1), ")"});
    case Kind::call: {
      if (node.function == ModelFunction::piecewise) return emit_piecewise(node, leaf_array);
      std::string text = std::string("fn::") + function_name(node.function) + "(";
      for (size_t i = 0; i < node.operands.size(); ++i) text += (i ? ", " : "") + operand(static_cast<int>(i));
      return text + ")";
    }
  }
  return "0.0";
}

std::string emit_value(const ExpressionNode& node, const char* leaf_array) {
  const std::string text = emit(node, leaf_array);
  return depends_on_variables(node) ? text : joined({"fn::lift<T>(", text, ")"});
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
  for (size_t i = 0; i < m.equations.size(); ++i) {
    s += "  const T d" + std::to_string(i) + " = " + emit_value(m.equations[i], "y") + ";\n";
  }
  for (size_t i = 0; i < m.equations.size(); ++i) s += "  s[" + std::to_string(i) + "] = d" + std::to_string(i) + ";\n";
  s += "}\n\n";
  // 3. The observables from the measured components.
  s += "template <class T>\nESTIMATOR_INLINE void observe(const T* c, T* o) {\n  (void)c;\n";
  for (size_t i = 0; i < m.observables.size(); ++i) {
    s += "  o[" + std::to_string(i) + "] = " + emit_value(m.observables[i], "c") + ";\n";
  }
  s += "}\n";
  s += module_prelude_tail;
  return s;
}

}  // namespace estimator
