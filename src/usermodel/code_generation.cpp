/*
 * Writes the C++ source of a model's module by joining fixed prelude text with code made from the
 * model's expression trees. generate_module_source settles the form first: the plain one gets its
 * model code from generate_plain_model_code, while the templated one is built here as a slope and
 * an observe function whose expressions go through emit_value. Both put the sizes before the model
 * code and the entry points last.
 */
#include "usermodel/code_generation.h"

#include "common/message_text.h"
#include "usermodel/module_prelude.h"
#include "usermodel/plain_code_generation.h"
#include "usermodel/statement_emitter.h"

namespace estimator {

namespace {

// Appends the statements of `node` to `body`; returns the T-typed value.
std::string emit_value(const ExpressionNode& node, const char* leaf_array, std::string& body, int& next) {
  const std::string value = StatementEmitter(leaf_array, body, next)(node);
  return depends_on_variables(node) ? value : joined({"fn::lift<T>(", value, ")"});
}

// Sizes and identity (the identity is hex digits, made by the caller).
std::string sizes_text(const ModelDefinition& m, const std::string& identity) {
  std::string s = "constexpr int abi_version = " + std::to_string(model_module_abi_version) + ";\n";
  // The identity goes in unescaped: a quote or a backslash in it would break the literal.
  s += "constexpr const char* model_identity = \"" + identity + "\";\n";
  s += "constexpr int state_count = " + std::to_string(m.states.size()) + ";\n";
  s += "constexpr int parameter_count = " + std::to_string(m.parameters.size()) + ";\n";
  s += "constexpr int component_count = " + std::to_string(m.components.size()) + ";\n";
  s += "constexpr int observable_count = " + std::to_string(m.observables.size()) + ";\n\n";
  return s;
}

long long operation_count(const ExpressionNode& node) {
  // Leaves count too: x * y + 1 has five nodes and counts 5.
  long long count = 1;
  for (const ExpressionNode& operand : node.operands) count += operation_count(operand);
  return count;
}

}  // namespace

long long module_compile_weight(const ModelDefinition& model) {
  long long operations = 0;
  for (const ExpressionNode& equation : model.equations) operations += operation_count(equation);
  for (const ExpressionNode& observable : model.observables) operations += operation_count(observable);
  return operations * (1 + static_cast<long long>(model.parameters.size()));
}

ModuleForm chosen_module_form(const ModelDefinition& model, ModuleForm form) {
  if (form != ModuleForm::by_size) return form;
  // The bound is inclusive: 100 nodes and 29 parameters give 100 * 30 = 3000, still templated, and
  // one node more gives 3030, plain.
  return module_compile_weight(model) <= max_templated_module_weight ? ModuleForm::templated : ModuleForm::plain;
}

std::string generate_module_source(const ModelDefinition& m, const std::string& identity, ModuleForm form) {
  if (chosen_module_form(m, form) == ModuleForm::plain) {
    return plain_module_prelude_head + sizes_text(m, identity) + generate_plain_model_code(m) + module_prelude_rk4 +
           plain_module_prelude_tail + module_prelude_identity + plain_module_entry_points;
  }
  // 1. The prelude, sizes and identity.
  std::string s = module_prelude_head + sizes_text(m, identity);
  // 2. The slope: every derivative from the same stage state, then stored.
  s += "template <class T>\nESTIMATOR_INLINE void slope(const T* y, const T* p, double t, T* s) {\n";
  s += "  (void)y;\n  (void)p;\n  (void)t;\n";
  int next = 0;
  for (size_t i = 0; i < m.equations.size(); ++i) {
    // emit_value appends its helper statements to s, so they precede the line that uses the value;
    // next runs on across the equations to keep their names apart.
    const std::string value = emit_value(m.equations[i], "y", s, next);
    s += "  const T d" + std::to_string(i) + " = " + value + ";\n";
  }
  for (size_t i = 0; i < m.equations.size(); ++i) s += "  s[" + std::to_string(i) + "] = d" + std::to_string(i) + ";\n";
  s += "}\n\n";
  // 3. The observables from the measured components.
  s += "template <class T>\nESTIMATOR_INLINE void observe(const T* c, T* o) {\n  (void)c;\n";
  // A new function body is a new scope, so the numbering can start again.
  next = 0;
  for (size_t i = 0; i < m.observables.size(); ++i) {
    const std::string value = emit_value(m.observables[i], "c", s, next);
    // Stored at once, unlike the slopes, so o must not overlap c: a later observable could read an
    // overwritten component.
    s += "  o[" + std::to_string(i) + "] = " + value + ";\n";
  }
  s += "}\n";
  s += module_prelude_rk4;
  s += module_prelude_tail;
  s += module_prelude_identity;
  s += module_prelude_entry_points;
  return s;
}

}  // namespace estimator
