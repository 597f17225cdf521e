#pragma once

#include <vector>

#include "usermodel/expression.h"
#include "usermodel/expression_program.h"
#include "usermodel/model_definition.h"

namespace estimator {

// The parsed trees a ModelEvaluator is built from. Leaves are numbers,
// constants (their value inline), states, parameters and the time `t`.
struct ModelExpressions {
  int state_count = 0;
  int parameter_count = 0;
  std::vector<ExpressionNode> equations;       // d(state i)/dt, one per state
  std::vector<ExpressionNode> observables;     // of t, states and parameters
  std::vector<ExpressionNode> initial_values;  // one per state, of parameters and constants; or none
};

// A model file's trees for the evaluator: observables' measured-component
// leaves become their states, and each state's initial value is its
// [initial_values] expression, or else `fallback_initial_state[i]` (0 when
// the fallback is empty). Never fails.
ModelExpressions model_expressions(const ModelDefinition& model, const std::vector<double>& fallback_initial_state = {});

// Where a sparse matrix's nonzeros are: compressed columns, rows ascending
// within a column. Entry k of a values array belongs to row row_indices[k]
// of the column whose range [column_starts[c], column_starts[c + 1]) holds k.
struct SparsityPattern {
  int rows = 0;
  int columns = 0;
  std::vector<int> column_starts;  // columns + 1 entries
  std::vector<int> row_indices;
  int nonzeros() const { return static_cast<int>(row_indices.size()); }
};

// Evaluates a model's right-hand side f(t, x, p), its observables and
// initial state, and their symbolic derivatives (df/dx, df/dp, dh/dx,
// dh/dp, dx0/dp) from the parsed trees, with no compiler at run time. The
// trees are compiled once into flat instruction lists; the values are the
// compiled module's double values bit for bit (the same IEEE operations in
// the same order). Derivatives come from the chain rule on the trees, never
// from differences, and only a derivative that is not zero by structure is
// stored (the patterns below).
//
// Evaluation allocates nothing and never fails: a non-finite value is
// carried into the result. Thread safety: one instance per thread (each
// holds its own scratch registers); copies are independent.
class ModelEvaluator {
 public:
  explicit ModelEvaluator(const ModelExpressions& expressions);
  explicit ModelEvaluator(const ModelDefinition& model, const std::vector<double>& fallback_initial_state = {})
      : ModelEvaluator(model_expressions(model, fallback_initial_state)) {}

  int state_count() const { return state_count_; }
  int parameter_count() const { return parameter_count_; }
  int observable_count() const { return observable_count_; }

  // f(t, x, p) into f[0 .. state_count).
  void right_hand_side(double t, const double* x, const double* p, double* f);
  // df/dx: values of state_jacobian_pattern()'s nonzeros, in its order.
  const SparsityPattern& state_jacobian_pattern() const { return state_jacobian_.pattern; }
  void state_jacobian(double t, const double* x, const double* p, double* values);
  // df/dp (rows: states, columns: parameters), likewise.
  const SparsityPattern& parameter_jacobian_pattern() const { return parameter_jacobian_.pattern; }
  void parameter_jacobian(double t, const double* x, const double* p, double* values);
  // Both at once, as state_jacobian() and parameter_jacobian() would write
  // them, bit for bit, each value the two share computed once.
  void state_and_parameter_jacobians(double t, const double* x, const double* p, double* state_values,
                                     double* parameter_values);

  // The observables h(t, x, p) into h[0 .. observable_count), and their
  // derivatives dh/dx and dh/dp (rows: observables).
  void observables(double t, const double* x, const double* p, double* h);
  const SparsityPattern& observable_state_pattern() const { return observable_states_.pattern; }
  void observable_state_jacobian(double t, const double* x, const double* p, double* values);
  const SparsityPattern& observable_parameter_pattern() const { return observable_parameters_.pattern; }
  void observable_parameter_jacobian(double t, const double* x, const double* p, double* values);

  // The initial state x0(p) into x0[0 .. state_count) (zeros when built
  // without initial values), and dx0/dp (rows: states).
  void initial_state(const double* p, double* x0);
  const SparsityPattern& initial_state_pattern() const { return initial_parameters_.pattern; }
  void initial_state_jacobian(const double* p, double* values);

  // Instructions in the right-hand side's and the state Jacobian's programs.
  size_t right_hand_side_size() const { return right_hand_side_.program.instruction_count(); }
  size_t state_jacobian_size() const { return state_jacobian_.program.instruction_count(); }

 private:
  struct Compiled {
    ExpressionProgram program;
    std::vector<double> registers;
    SparsityPattern pattern;
    void run(double t, const double* x, const double* p, double* out) {
      program.run(t, x, p, registers.data(), out);
    }
  };
  static Compiled values_of(const std::vector<ExpressionNode>& trees, int states, int parameters);
  // `by_states`: derivatives with respect to the states, else the parameters.
  static Compiled derivatives_of(const std::vector<ExpressionNode>& trees, int states, int parameters, bool by_states);
  static Compiled both_derivatives_of(const std::vector<ExpressionNode>& trees, int states, int parameters);

  int state_count_ = 0;
  int parameter_count_ = 0;
  int observable_count_ = 0;
  Compiled right_hand_side_, state_jacobian_, parameter_jacobian_, both_jacobians_;
  Compiled observables_, observable_states_, observable_parameters_;
  Compiled initial_values_, initial_parameters_;
  std::vector<double> no_states_;  // x for the initial-value programs, which read none
  std::vector<double> both_values_;  // both Jacobians' nonzeros, one after the other
};

}  // namespace estimator
