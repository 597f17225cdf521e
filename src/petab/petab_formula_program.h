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
  // `with_derivatives` false: the value alone, out[0].
  FormulaProgram(const ExpressionNode& tree, int placeholders, int symbols, bool with_derivatives = true);

  // Evaluates at time `t`; out[0] the value, out[1 + l] d/d placeholder l,
  // out[1 + placeholders + s] d/d symbol s. Allocates nothing; never fails
  // (a missing value given as NaN comes out NaN).
  void run(double t, const double* placeholders, const double* symbols, double* out);
  int output_count() const { return with_derivatives_ ? 1 + placeholders_ + symbols_ : 1; }
  int placeholders() const { return placeholders_; }

 private:
  ExpressionProgram program_;
  std::vector<double> registers_;
  int placeholders_ = 0;
  int symbols_ = 0;
  bool with_derivatives_ = true;
};

// An observable's formula and noise formula compiled once each, values
// only, and evaluated at a measurement row; one per observable of
// `problem`. Thread safety: one instance per thread.
class FormulaValues {
 public:
  FormulaValues(const std::vector<ExpressionNode>& formulas, const std::vector<int>& placeholders, int symbols);
  // The value of formula `k` at time t with the row's placeholder values
  // and the symbols' values, each padded with NaN to the formula's count.
  double value(size_t k, double t, std::vector<double> placeholders, std::vector<double> symbols);

 private:
  std::vector<FormulaProgram> programs_;
  size_t symbols_ = 0;
};

}  // namespace estimator
