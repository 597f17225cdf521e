#pragma once

#include <functional>
#include <string>
#include <vector>

namespace estimator {

// The functions a model expression may call, with their argument counts;
// piecewise(value, condition, ..., otherwise) takes one or more pairs and a
// final value.
enum class ModelFunction {
  exp, log, log10, sqrt, pow, abs, min, max, sin, cos, tan, tanh, piecewise, asin, acos, atan, sinh, cosh, floor, ceil
};

// One node of a parsed expression. Leaves are numbers, names resolved to
// indices, and the time; inner nodes keep their operands in written order,
// so that evaluating them left to right is the written grouping. A
// condition (a comparison, or conditions joined by and, or, not) appears
// only as a condition of a piecewise call or an operand of and, or, not.
struct ExpressionNode {
  enum class Kind {
    number, state, parameter, constant, component, time, negate, add, subtract, multiply, divide, power, call,
    less, less_equal, greater, greater_equal, equal, not_equal, logical_and, logical_or, logical_not
  };
  Kind kind = Kind::number;
  double value = 0.0;           // number; constant: its value
  int index = 0;                // state, parameter, constant or measured component
  ModelFunction function = ModelFunction::exp;
  int column = 1;               // 1-based position in the expression's text
  int height = 1;               // nodes on the longest path down to a leaf
  std::vector<ExpressionNode> operands;
};

// What a name in an expression refers to.
struct NameMeaning {
  ExpressionNode::Kind kind = ExpressionNode::Kind::state;
  int index = 0;
  double value = 0.0;  // for a constant
};

// Resolves a name to its meaning; returns false for a name that the
// expression may not use, and then sets `why` (e.g. "unknown name 'x'").
using NameResolver = std::function<bool(const std::string& name, NameMeaning& meaning, std::string& why)>;

// Bounds that keep parsing, printing and compiling an expression small.
inline constexpr size_t max_expression_bytes = 65536;
inline constexpr int max_expression_depth = 100;    // parentheses, calls and signs open at once
inline constexpr int max_expression_height = 1000;  // operations on one path of the tree

// A failed parse: what is wrong and at which 1-based column.
struct ExpressionError {
  int column = 1;
  std::string problem;
};

// Parses `text` (numbers as C writes them, names, `t`, + - * / ^, unary
// minus, parentheses, the functions, and as piecewise conditions
// comparisons < <= > >= == != joined by and, or, not) into `root`. Returns false with the
// first fault in `error` (syntax, an unknown or refused name, a number out of
// range, a chained power, nesting beyond max_expression_depth, a tree taller
// than max_expression_height, text beyond
// max_expression_bytes); nothing else is changed then.
bool parse_expression(const std::string& text, const NameResolver& resolve, ExpressionNode& root,
                      ExpressionError& error);

// The function's name as written in a model file.
const char* function_name(ModelFunction function);

// True when `name` is a function's name or a word of conditions (neither
// can name a state, parameter or constant).
bool is_reserved_word(const std::string& name);

// The canonical form: every number as an exact hex float, each name from
// `name_of(kind, index)`, and every operation in parentheses; an expression
// whose parentheses would nest deeper than the parser reads is written
// with only the parentheses its grouping needs instead (chains flat, left
// to right). Parsing the text gives `node` back. Never fails.
std::string canonical_expression(const ExpressionNode& node,
                                 const std::function<std::string(ExpressionNode::Kind, int)>& name_of);

// True for a comparison node.
bool is_comparison(ExpressionNode::Kind kind);

// True for a comparison or a logical node (a condition's value is true or false).
bool is_condition(ExpressionNode::Kind kind);

// The words that join conditions; they cannot name anything.
inline constexpr const char* condition_words[] = {"and", "or", "not"};

// True when the expression reads the state vector or the parameters (as
// opposed to only numbers, constants and the time).
bool depends_on_variables(const ExpressionNode& node);

}  // namespace estimator
