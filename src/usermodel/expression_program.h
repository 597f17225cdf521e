#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "usermodel/expression.h"

namespace estimator {

// One operation of a flat program: register `target` = op(a, b, c).
enum class ProgramOperation : std::uint8_t {
  add, subtract, multiply, divide, negate, power, exp, log, log10, sqrt, abs, sign, sin, cos, tan, tanh,
  min, max, second_is_min, first_is_max, less, less_equal, greater, greater_equal, equal, not_equal, select,
  logical_and, logical_or, logical_not, asin, acos, atan, sinh, cosh, floor, ceil
};

struct ProgramInstruction {
  ProgramOperation operation = ProgramOperation::add;
  std::int32_t target = 0;
  std::int32_t a = 0, b = 0, c = 0;
};

// A straight-line program over a register file laid out as: [0] the time,
// then the states, then the parameters, then constants, then one register
// per instruction. Evaluating it is one loop over the instructions, each
// the IEEE operation the parsed tree names, in the order a left-to-right
// walk of the tree reaches it: the same values as the compiled module's
// double path. Immutable once built; thread-safe to share, each caller
// bringing its own register file.
class ExpressionProgram {
 public:
  int register_count() const { return register_count_; }
  const std::vector<int>& outputs() const { return outputs_; }
  size_t instruction_count() const { return code_.size(); }
  // A register file with the constants in place: one per evaluating thread.
  std::vector<double> registers() const;
  // Runs the program on `registers` (from registers()) and writes each
  // output into out[k]. Allocates nothing; never fails (non-finite values
  // are carried through).
  void run(double t, const double* states, const double* parameters, double* registers, double* out) const;

 private:
  friend class ProgramBuilder;
  int state_count_ = 0;
  int parameter_count_ = 0;
  int register_count_ = 0;
  std::vector<std::pair<int, double>> constants_;
  std::vector<ProgramInstruction> code_;
  std::vector<int> outputs_;
};

// Builds an ExpressionProgram from parsed trees and symbolic derivatives of
// what it has emitted. Leaves: numbers and constants, states, parameters
// and the time (a measured-component leaf must be mapped to its state
// before). Derivatives are generated on the value instructions emitted so
// far by the chain rule, each derivative instruction reusing the values'
// registers, so a derivative program grows linearly with the expression; a
// derivative that is zero by structure emits nothing and is reported as
// zero (sparsity).
//
// Every value is computed once: an operation on the same operands as an
// earlier one reuses its register, and one whose operands are all
// constants becomes a constant, computed here by the very routine the
// program runs (so the same bits). finish() drops what no output reads.
class ProgramBuilder {
 public:
  ProgramBuilder(int state_count, int parameter_count);
  static constexpr int zero = -1;  // a derivative that is zero by structure
  static constexpr int one = -2;   // a derivative that is exactly one

  // The register holding the value of `node`.
  int value(const ExpressionNode& node);
  int time_register() const { return 0; }
  int state_register(int i) const { return 1 + i; }
  int parameter_register(int j) const { return 1 + program_.state_count_ + j; }
  // Derivatives of every register emitted so far with respect to the
  // variable in `variable_register`: entry r is a register, zero or one.
  std::vector<int> derivatives(int variable_register);
  // Appends a program output: a register, or zero / one.
  void output(int reg);
  ExpressionProgram finish();

 private:
  struct InstructionKey {
    ProgramOperation operation;
    std::int32_t a, b, c;
    bool operator==(const InstructionKey&) const = default;
  };
  struct KeyHash {
    size_t operator()(const InstructionKey& key) const;
  };

  int constant(double x);
  bool is_constant(int reg) const;
  int materialised(int d);
  // The register of operation(a, b, c): a constant, an earlier equal
  // instruction's, or a new instruction's. `is_value`: part of the values
  // (differentiated by derivatives()), not of a derivative.
  int emit(ProgramOperation operation, int a, int b = 0, int c = 0, bool is_value = false);
  int value_instruction(ProgramOperation operation, int a, int b = 0, int c = 0) { return emit(operation, a, b, c, true); }
  int product(int value_register, int d);
  int sum(int d1, int d2);
  int difference(int d1, int d2);
  int call(const ExpressionNode& node);
  int derivative_of(const ProgramInstruction& instruction, const std::vector<int>& d);

  ExpressionProgram program_;
  int next_register_;
  std::unordered_map<std::uint64_t, int> constant_registers_;  // by the constant's bits
  std::unordered_map<int, double> constant_values_;            // by register
  std::unordered_map<InstructionKey, int, KeyHash> known_;     // instruction -> its position in code_
  std::vector<bool> is_value_;                                 // per instruction of code_
  std::vector<int> value_order_;  // the value instructions, each after those it reads
};

}  // namespace estimator
