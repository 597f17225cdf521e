#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "usermodel/expression.h"

namespace estimator {

// A number as an exact hex-float literal, parenthesized when negative.
std::string hex_literal(double x);

// Writes an expression as one statement per operation, `const auto vN =
// a op b;`, in the order a left-to-right evaluation reaches them; leaves
// (numbers, y[i], p[i], c[k], t) stand in place. Flat code keeps any
// expression within every compiler's nesting limits, and each statement is
// the one IEEE operation the tree names. A value that reads no state,
// parameter or component stays a double; the language's mixed double/T
// operators and the fn:: overloads give the same operation for every T.
// When `names` is given, it receives the value's name of every node.
// Not thread-safe (it appends to one body); never fails.
class StatementEmitter {
 public:
  using NodeNames = std::unordered_map<const ExpressionNode*, std::string>;
  StatementEmitter(const char* leaf_array, std::string& body, int& next, NodeNames* names = nullptr)
      : leaf_array_(leaf_array), body_(body), next_(next), names_(names) {}

  // Appends the statements of `node`; returns the name (or literal) of its value.
  std::string operator()(const ExpressionNode& node);
  // Appends `const auto vN = parts...;` and returns vN.
  std::string statement(std::initializer_list<std::string_view> parts);

 private:
  std::string value_of(const ExpressionNode& node);
  std::string infix(const ExpressionNode& node, const char* op);
  std::string call(const ExpressionNode& node);
  std::string piecewise(const ExpressionNode& node);

  const char* leaf_array_;
  std::string& body_;
  int& next_;
  NodeNames* names_;
};

}  // namespace estimator
