#pragma once

#include <map>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "usermodel/statement_emitter.h"

namespace estimator {

// A variable an expression reads: state, parameter or measured component,
// with its index.
using ExpressionLeaf = std::pair<ExpressionNode::Kind, int>;

// Writes the partial derivatives of one expression with respect to the
// variables it reads, as statements on double after the statements of its
// value: one reverse sweep over the tree, each operand's adjoint its
// parent's times the operation's local derivative, summed per variable in
// the order the variables occur. A variable that only a condition, floor or
// ceil reads has no partial (it is zero almost everywhere). piecewise, min
// and max send the adjoint to the operand whose value was taken. Not
// thread-safe (it appends to the emitter's body); never fails.
class AdjointEmitter {
 public:
  // `names` holds the value's name of every node of the expression, as
  // `emit` recorded it when it wrote the value.
  AdjointEmitter(StatementEmitter& emit, const StatementEmitter::NodeNames& names) : emit_(emit), names_(names) {}

  // Appends the partials' statements; returns each variable's partial
  // (a name or a literal), ordered by kind and index.
  std::map<ExpressionLeaf, std::string> partials(const ExpressionNode& root);

 private:
  void visit(const ExpressionNode& node, const std::string& adjoint);
  void call(const ExpressionNode& node, const std::string& adjoint);
  void power(const ExpressionNode& node, const std::string& base, const std::string& exponent,
             const std::string& adjoint);
  void piecewise(const ExpressionNode& node, const std::string& adjoint);
  // adjoint * factor, with an empty adjoint standing for exactly one.
  std::string times(const std::string& adjoint, const std::string& factor);
  std::string negated(const std::string& adjoint);
  const std::string& name(const ExpressionNode& node) const { return names_.at(&node); }
  bool varies(const ExpressionNode& node) const { return varying_.count(&node) != 0; }
  bool mark_varying(const ExpressionNode& node);

  StatementEmitter& emit_;
  const StatementEmitter::NodeNames& names_;
  std::unordered_set<const ExpressionNode*> varying_;
  std::map<ExpressionLeaf, std::vector<std::string>> terms_;
};

}  // namespace estimator
