#pragma once

#include <vector>

#include "usermodel/expression.h"
#include "usermodel/expression_program.h"

namespace estimator {

// `tree` with its placeholders (component leaves) as state leaves, so that
// a program reads them from the state vector. Never fails.
ExpressionNode formula_with_placeholder_states(const ExpressionNode& tree);

// An observable or noise formula compiled once: its value and its
// derivatives with respect to each placeholder and each formula symbol,
// from the chain rule on its tree. Placeholders are the tree's component
// leaves (see PetabObservable), symbols its parameter leaves.
// Thread safety: one instance per thread (it holds its registers).
class FormulaProgram {
 public:
  FormulaProgram() = default;
  FormulaProgram(const ExpressionNode& tree, int placeholders, int symbols);

  // Evaluates at time `t`; out[0] the value, out[1 + l] d/d placeholder l,
  // out[1 + placeholders + s] d/d symbol s. Allocates nothing; never fails
  // (a missing value given as NaN comes out NaN).
  void run(double t, const double* placeholders, const double* symbols, double* out);
  int output_count() const { return 1 + placeholders_ + symbols_; }
  int placeholders() const { return placeholders_; }

 private:
  ExpressionProgram program_;
  std::vector<double> registers_;
  int placeholders_ = 0;
  int symbols_ = 0;
};

}  // namespace estimator
