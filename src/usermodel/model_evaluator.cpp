/*
 * Turns a model's expression trees into programs that compute its values and exact derivatives at
 * run time. model_expressions rewrites the definition over states and parameters alone and settles
 * each initial value; the ModelEvaluator constructor then compiles one program per quantity, and
 * for separate derivatives also the pattern of entries that can differ from zero. Each later call
 * runs a finished program on the caller's arrays. Derivative arrays hold only the pattern's
 * entries, column by column, so a caller needs the pattern to place them.
 */
#include "usermodel/model_evaluator.h"

#include <algorithm>

namespace estimator {

namespace {

// The tree with every measured-component leaf replaced by its state.
ExpressionNode with_states_for_components(const ExpressionNode& node, const std::vector<int>& components) {
  // Works on a copy, so the model keeps its component leaves. With components = {2, 0}, component
  // 1 becomes state 0. The programs are built from counts of states and parameters only, so no
  // component leaf may be left in a tree.
  ExpressionNode copy = node;
  if (copy.kind == ExpressionNode::Kind::component) {
    copy.kind = ExpressionNode::Kind::state;
    copy.index = components[static_cast<size_t>(copy.index)];
  }
  for (ExpressionNode& operand : copy.operands) operand = with_states_for_components(operand, components);
  return copy;
}

ExpressionNode number_node(double x) {
  ExpressionNode node;
  node.kind = ExpressionNode::Kind::number;
  node.value = x;
  return node;
}

}  // namespace

ModelExpressions model_expressions(const ModelDefinition& model, const std::vector<double>& fallback_initial_state) {
  ModelExpressions e;
  e.state_count = static_cast<int>(model.states.size());
  e.parameter_count = static_cast<int>(model.parameters.size());
  e.equations = model.equations;
  for (const ExpressionNode& o : model.observables) e.observables.push_back(with_states_for_components(o, model.components));
  // Each state takes the model's own initial expression, else the fallback's number, else 0. For
  // three states with an own value for the second only and a fallback of {5, 6}, the result is 5,
  // the own expression, 0.
  for (size_t i = 0; i < model.states.size(); ++i) {
    // The list may be shorter than the states, or empty, so its length is tested before the
    // optional at i.
    if (i < model.initial_values.size() && model.initial_values[i]) {
      e.initial_values.push_back(*model.initial_values[i]);
    } else {
      e.initial_values.push_back(number_node(i < fallback_initial_state.size() ? fallback_initial_state[i] : 0.0));
    }
  }
  return e;
}

ModelEvaluator::Compiled ModelEvaluator::values_of(const std::vector<ExpressionNode>& trees, int states,
                                                   int parameters) {
  ProgramBuilder builder(states, parameters);
  std::vector<int> roots;
  // One root per tree, made outputs in the same order, so output i is the value of tree i.
  for (const ExpressionNode& tree : trees) roots.push_back(builder.value(tree));
  for (const int root : roots) builder.output(root);
  Compiled compiled{builder.finish(), {}, {}};
  compiled.registers = compiled.program.registers();
  return compiled;
}

namespace {

// Per variable (a column) the chain rule over the values `roots`: each
// derivative not zero by structure becomes an output and enters `pattern`.
SparsityPattern output_derivatives(ProgramBuilder& builder, const std::vector<int>& roots, int first_variable_register,
                                   int columns) {
  // The pattern is stored by compressed columns: column c owns the entries from column_starts[c]
  // up to column_starts[c + 1]. If root 0 depends on both of two variables and root 1 on the
  // second only, column_starts is {0, 1, 3} and row_indices is {0, 0, 1}.
  SparsityPattern pattern;
  pattern.rows = static_cast<int>(roots.size());
  pattern.columns = columns;
  pattern.column_starts.push_back(0);
  for (int c = 0; c < columns; ++c) {
    // Counts on the variables lying in consecutive registers from the first one.
    const std::vector<int> d = builder.derivatives(first_variable_register + c);
    for (size_t row = 0; row < roots.size(); ++row) {
      const int derivative = d[static_cast<size_t>(roots[row])];
      // Only structural zeros are left out. A derivative that happens to be 0 at some point keeps
      // its place, so the pattern holds for every t, x and p. The output and its row are added
      // together, which makes output k belong to row_indices[k].
      if (derivative == ProgramBuilder::zero) continue;
      builder.output(derivative);
      pattern.row_indices.push_back(static_cast<int>(row));
    }
    pattern.column_starts.push_back(pattern.nonzeros());
  }
  return pattern;
}

}  // namespace

ModelEvaluator::Compiled ModelEvaluator::derivatives_of(const std::vector<ExpressionNode>& trees, int states,
                                                        int parameters, bool by_states) {
  // 1. The values, then 2. per variable the derivatives that are not zero by structure.
  ProgramBuilder builder(states, parameters);
  std::vector<int> roots;
  for (const ExpressionNode& tree : trees) roots.push_back(builder.value(tree));
  SparsityPattern pattern = by_states ? output_derivatives(builder, roots, builder.state_register(0), states)
                                      : output_derivatives(builder, roots, builder.parameter_register(0), parameters);
  Compiled compiled{builder.finish(), {}, std::move(pattern)};
  compiled.registers = compiled.program.registers();
  return compiled;
}

ModelEvaluator::Compiled ModelEvaluator::both_derivatives_of(const std::vector<ExpressionNode>& trees, int states,
                                                             int parameters) {
  // The state derivatives' outputs, then the parameter derivatives'; the pattern is unused.
  ProgramBuilder builder(states, parameters);
  std::vector<int> roots;
  for (const ExpressionNode& tree : trees) roots.push_back(builder.value(tree));
  // The order of these two calls is relied on by state_and_parameter_jacobians, which cuts the
  // outputs after the state entries. Both use the pattern rules of derivatives_of, so the entries
  // match the separate Jacobians.
  output_derivatives(builder, roots, builder.state_register(0), states);
  output_derivatives(builder, roots, builder.parameter_register(0), parameters);
  Compiled compiled{builder.finish(), {}, {}};
  compiled.registers = compiled.program.registers();
  return compiled;
}

ModelEvaluator::ModelEvaluator(const ModelExpressions& e)
    : state_count_(e.state_count),
      parameter_count_(e.parameter_count),
      observable_count_(static_cast<int>(e.observables.size())),
      right_hand_side_(values_of(e.equations, e.state_count, e.parameter_count)),
      state_jacobian_(derivatives_of(e.equations, e.state_count, e.parameter_count, true)),
      parameter_jacobian_(derivatives_of(e.equations, e.state_count, e.parameter_count, false)),
      both_jacobians_(both_derivatives_of(e.equations, e.state_count, e.parameter_count)),
      observables_(values_of(e.observables, e.state_count, e.parameter_count)),
      observable_states_(derivatives_of(e.observables, e.state_count, e.parameter_count, true)),
      observable_parameters_(derivatives_of(e.observables, e.state_count, e.parameter_count, false)),
      initial_values_(values_of(e.initial_values, e.state_count, e.parameter_count)),
      initial_parameters_(derivatives_of(e.initial_values, e.state_count, e.parameter_count, false)),
      no_states_(static_cast<size_t>(e.state_count), 0.0),
      both_values_(both_jacobians_.program.outputs().size(), 0.0) {
  // Without trees the programs above have no outputs, so the values are rebuilt with one default
  // node per state. The derivative pattern already has its columns, all empty, and lacks only the
  // row count.
  if (e.initial_values.empty()) {
    // Zeros, with a pattern of the right shape.
    initial_values_ = values_of(std::vector<ExpressionNode>(static_cast<size_t>(e.state_count)), e.state_count,
                                e.parameter_count);
    initial_parameters_.pattern.rows = e.state_count;
  }
}

void ModelEvaluator::right_hand_side(double t, const double* x, const double* p, double* f) {
  right_hand_side_.run(t, x, p, f);
}

// `values` receives the pattern's nonzeros in pattern order, not a dense matrix, and must have
// room for all of them.
void ModelEvaluator::state_jacobian(double t, const double* x, const double* p, double* values) {
  state_jacobian_.run(t, x, p, values);
}

void ModelEvaluator::parameter_jacobian(double t, const double* x, const double* p, double* values) {
  parameter_jacobian_.run(t, x, p, values);
}

void ModelEvaluator::state_and_parameter_jacobians(double t, const double* x, const double* p, double* state_values,
                                                   double* parameter_values) {
  // Goes through the member buffer both_values_, sized in the constructor to the program's
  // outputs, so two threads must not make this call on one evaluator at once.
  both_jacobians_.run(t, x, p, both_values_.data());
  // With 3 state entries and 2 parameter entries, places 0 to 2 go to state_values and 3 to 4 to
  // parameter_values.
  const auto split = both_values_.begin() + state_jacobian_.pattern.nonzeros();
  std::copy(both_values_.begin(), split, state_values);
  std::copy(split, both_values_.end(), parameter_values);
}

void ModelEvaluator::observables(double t, const double* x, const double* p, double* h) {
  observables_.run(t, x, p, h);
}

void ModelEvaluator::observable_state_jacobian(double t, const double* x, const double* p, double* values) {
  observable_states_.run(t, x, p, values);
}

void ModelEvaluator::observable_parameter_jacobian(double t, const double* x, const double* p, double* values) {
  observable_parameters_.run(t, x, p, values);
}

// Initial values are expressions of parameters and constants, so the time 0 and the zero states
// only fill the program's inputs.
void ModelEvaluator::initial_state(const double* p, double* x0) { initial_values_.run(0.0, no_states_.data(), p, x0); }

void ModelEvaluator::initial_state_jacobian(const double* p, double* values) {
  initial_parameters_.run(0.0, no_states_.data(), p, values);
}

}  // namespace estimator
