/*
 * Writes an expression tree as C++ statements, one `const auto` per operation. The call operator
 * walks the tree depth first: leaves come back as plain text, while an operation first emits its
 * operands and then appends its own line to body_ through statement, which returns the new name.
 * Names are numbered by next_, so each line refers only to names declared above it.
 */
#include "usermodel/statement_emitter.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "common/message_text.h"

namespace estimator {

std::string hex_literal(double x) {
  // Parsed numbers are finite and never negative (a sign is a negation
  // node); constants may be negative, hence the parentheses.
  char text[40];
  // %a writes the exact binary value, so no digits are lost: 0.5 becomes 0x1p-1 and -2 becomes
  // (-0x1p+1).
  std::snprintf(text, sizeof text, "%a", x);
  return std::signbit(x) ? joined({"(", text, ")"}) : std::string(text);
}

std::string StatementEmitter::operator()(const ExpressionNode& node) {
  std::string value = value_of(node);
  // Keyed by the node's address, so entries are of use only while the tree stays in place.
  if (names_ != nullptr) (*names_)[&node] = value;
  return value;
}

std::string StatementEmitter::value_of(const ExpressionNode& node) {
  using Kind = ExpressionNode::Kind;
  switch (node.kind) {
    case Kind::number:
    case Kind::constant: return hex_literal(node.value);
    case Kind::state: return joined({"y[", std::to_string(node.index), "]"});
    case Kind::parameter: return joined({"p[", std::to_string(node.index), "]"});
    case Kind::component: return joined({leaf_array_, "[", std::to_string(node.index), "]"});
    case Kind::time: return "t";
    // The operand is evaluated before statement runs, so its own lines already stand in body_ when
    // this one is added.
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

std::string StatementEmitter::statement(std::initializer_list<std::string_view> parts) {
  const std::string name = joined({"v", std::to_string(next_++)});
  body_ += joined({"  const auto ", name, " = "});
  body_ += joined(parts);
  body_ += ";\n";
  return name;
}

std::string StatementEmitter::infix(const ExpressionNode& node, const char* op) {
  // Operands are leaves or names by now, so precedence needs no parentheses. With next_ at 0, y[0]
  // + p[1] * t gives v0 = p[1] * t and then v1 = y[0] + v0.
  const std::string left = (*this)(node.operands[0]);
  const std::string right = (*this)(node.operands[1]);
  return statement({left, op, right});
}

std::string StatementEmitter::call(const ExpressionNode& node) {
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
std::string StatementEmitter::piecewise(const ExpressionNode& node) {
  const bool lifted = depends_on_variables(node);
  std::vector<std::string> parts;
  for (const ExpressionNode& operand : node.operands) parts.push_back((*this)(operand));
  const auto value = [&](size_t i) { return lifted ? statement({"fn::lift<T>(", parts[i], ")"}) : parts[i]; };
  std::string chosen = value(parts.size() - 1);
  // Needs an odd number of parts. With five, i = 4 pairs condition 3 with value 2 over the final
  // part, then i = 2 wraps that with condition 1 and value 0, and i = 0 ends the loop. The first
  // pair is thus the outermost selection.
  for (size_t i = parts.size() - 1; i >= 2; i -= 2) {
    const std::string taken = value(i - 2);
    chosen = statement({"fn::choose(", parts[i - 1], ", ", taken, ", ", chosen, ")"});
  }
  return chosen;
}

}  // namespace estimator
