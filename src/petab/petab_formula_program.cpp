/*
 * Compiles formula trees into register programs and evaluates them for given placeholder and
 * symbol values. Placeholders are first rewritten as state leaves, so a program reads them from
 * its state vector and the symbols from its parameter vector. FormulaProgram can append first
 * derivatives to its outputs, while FormulaValues keeps value-only programs and pads the inputs of
 * each call.
 */
#include "petab/petab_formula_program.h"

#include <cmath>

namespace estimator {

ExpressionNode formula_with_placeholder_states(const ExpressionNode& node) {
  ExpressionNode copy = node;
  if (copy.kind == ExpressionNode::Kind::component) copy.kind = ExpressionNode::Kind::state;
  for (ExpressionNode& operand : copy.operands) operand = formula_with_placeholder_states(operand);
  return copy;
}

FormulaProgram::FormulaProgram(const ExpressionNode& tree, int placeholders, int symbols, bool with_derivatives)
    : placeholders_(placeholders), symbols_(symbols), with_derivatives_(with_derivatives) {
  // 1. The value, then its derivative by each placeholder and each symbol.
  ProgramBuilder builder(placeholders, symbols);
  const int root = builder.value(formula_with_placeholder_states(tree));
  builder.output(root);
  if (!with_derivatives) {
    program_ = builder.finish();
    registers_ = program_.registers();
    return;
  }
  std::vector<int> derivatives;
  // Each call gives derivatives indexed by register, of which only the root's is kept. With 2
  // placeholders and 3 symbols, symbol 1 ends up at out[1 + 2 + 1] = out[4].
  for (int l = 0; l < placeholders; ++l) derivatives.push_back(builder.derivatives(builder.state_register(l))[static_cast<size_t>(root)]);
  for (int s = 0; s < symbols; ++s) derivatives.push_back(builder.derivatives(builder.parameter_register(s))[static_cast<size_t>(root)]);
  for (const int d : derivatives) builder.output(d);
  program_ = builder.finish();
  registers_ = program_.registers();
}

void FormulaProgram::run(double t, const double* placeholders, const double* symbols, double* out) {
  program_.run(t, placeholders, symbols, registers_.data(), out);
}

FormulaValues::FormulaValues(const std::vector<ExpressionNode>& formulas, const std::vector<int>& placeholders, int symbols)
    : symbols_(static_cast<size_t>(symbols)) {
  for (size_t k = 0; k < formulas.size(); ++k) programs_.emplace_back(formulas[k], placeholders[k], symbols, false);
}

double FormulaValues::value(size_t k, double t, std::vector<double> placeholders, std::vector<double> symbols) {
  FormulaProgram& program = programs_[k];
  // resize also drops entries beyond the formula's count; the lists are by-value copies, so the
  // caller's stay unchanged.
  placeholders.resize(static_cast<size_t>(program.placeholders()), NAN);
  symbols.resize(symbols_, NAN);
  double out = NAN;
  program.run(t, placeholders.data(), symbols.data(), &out);
  return out;
}

}  // namespace estimator
