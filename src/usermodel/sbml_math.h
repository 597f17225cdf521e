#pragma once

#include <functional>
#include <string>
#include <vector>

#include "usermodel/expression.h"

#include <sbml/common/libsbml-namespace.h>

LIBSBML_CPP_NAMESPACE_BEGIN
class ASTNode;
LIBSBML_CPP_NAMESPACE_END

namespace estimator {

// Builders of parsed trees, as the parser would have built them (numbers
// never negative: a sign is a negation; heights set).
ExpressionNode number_node(double x);
ExpressionNode unary_node(ExpressionNode::Kind kind, ExpressionNode&& operand);
ExpressionNode binary_node(ExpressionNode::Kind kind, ExpressionNode&& left, ExpressionNode&& right);
ExpressionNode call_node(ModelFunction function, std::vector<ExpressionNode>&& operands);

// Where a MathML name leads: the tree that stands for an SBML id in the
// current context (a state, parameter, constant, or a substituted rule),
// or false with what is wrong in `problem`.
using SbmlNameResolver = std::function<bool(const std::string& id, ExpressionNode& out, std::string& problem)>;

struct SbmlMathContext {
  SbmlNameResolver resolve;
  SbmlNameResolver rate_of;  // the tree for rateOf(id)
  ExpressionNode time;  // the time leaf, or the start time's number for initial values
};

// Translates libSBML's tree for one MathML expression into a numeric tree.
// Returns false with the first fault in `problem`: an element this release
// does not integrate (delay; rateOf of what `rate_of` refuses), MathML it does not know, a function
// call left after function definitions were inlined, or a name `resolve`
// refuses.
bool translate_sbml_math(const LIBSBML_CPP_NAMESPACE_QUALIFIER ASTNode& ast, const SbmlMathContext& context, ExpressionNode& out,
                         std::string& problem);

}  // namespace estimator
