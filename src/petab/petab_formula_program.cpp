#include "petab/petab_formula_program.h"

namespace estimator {

ExpressionNode formula_with_placeholder_states(const ExpressionNode& node) {
  ExpressionNode copy = node;
  if (copy.kind == ExpressionNode::Kind::component) copy.kind = ExpressionNode::Kind::state;
  for (ExpressionNode& operand : copy.operands) operand = formula_with_placeholder_states(operand);
  return copy;
}

FormulaProgram::FormulaProgram(const ExpressionNode& tree, int placeholders, int symbols)
    : placeholders_(placeholders), symbols_(symbols) {
  // 1. The value, then its derivative by each placeholder and each symbol.
  ProgramBuilder builder(placeholders, symbols);
  const int root = builder.value(formula_with_placeholder_states(tree));
  builder.output(root);
  std::vector<int> derivatives;
  for (int l = 0; l < placeholders; ++l) derivatives.push_back(builder.derivatives(builder.state_register(l))[static_cast<size_t>(root)]);
  for (int s = 0; s < symbols; ++s) derivatives.push_back(builder.derivatives(builder.parameter_register(s))[static_cast<size_t>(root)]);
  for (const int d : derivatives) builder.output(d);
  program_ = builder.finish();
  registers_ = program_.registers();
}

void FormulaProgram::run(double t, const double* placeholders, const double* symbols, double* out) {
  program_.run(t, placeholders, symbols, registers_.data(), out);
}

}  // namespace estimator
