/*
 * Extends the statements that compute an expression's value with statements for its derivatives.
 * partials marks the subtrees that depend on a variable, then sends an adjoint, held as text, down
 * from the root through visit; powers, function calls and piecewise have their own methods, which
 * return to visit for their operands. Leaves collect adjoints in terms_, summed at the end.
 * Marking must precede the sweep, and nodes must stay at their addresses, since marks and value
 * names are looked up by address.
 */
#include "usermodel/adjoint_emitter.h"

#include <cmath>

namespace estimator {

namespace {

const char* const one = "1.0";

std::string or_one(const std::string& adjoint) { return adjoint.empty() ? one : adjoint; }

}  // namespace

std::map<ExpressionLeaf, std::string> AdjointEmitter::partials(const ExpressionNode& root) {
  // 1. Which nodes read a variable (the sweep skips the others).
  varying_.clear();
  // Without this a second call would add the earlier expression's terms to its own sums.
  terms_.clear();
  mark_varying(root);
  // 2. The sweep from the root, whose adjoint is one.
  if (varies(root)) visit(root, "");
  // 3. Each variable's terms summed in the order they were reached.
  std::map<ExpressionLeaf, std::string> sums;
  for (const auto& [leaf, terms] : terms_) {
    // An entry exists only once a leaf has pushed a term, so terms[0] is there. For x * x both
    // terms are x's name and the sum is x + x; for a lone x the single term is empty and becomes
    // 1.0.
    std::string sum = or_one(terms[0]);
    for (size_t i = 1; i < terms.size(); ++i) sum = emit_.statement({sum, " + ", or_one(terms[i])});
    sums[leaf] = sum;
  }
  return sums;
}

bool AdjointEmitter::mark_varying(const ExpressionNode& node) {
  using Kind = ExpressionNode::Kind;
  bool reads = node.kind == Kind::state || node.kind == Kind::parameter || node.kind == Kind::component;
  // The recursive call stands to the left of ||: the other way round, one reading operand would
  // short-circuit the rest and leave them unmarked.
  for (const ExpressionNode& operand : node.operands) reads = mark_varying(operand) || reads;
  if (reads) varying_.insert(&node);
  return reads;
}

std::string AdjointEmitter::times(const std::string& adjoint, const std::string& factor) {
  return adjoint.empty() ? factor : emit_.statement({adjoint, " * ", factor});
}

std::string AdjointEmitter::negated(const std::string& adjoint) { return emit_.statement({"-", or_one(adjoint)}); }

void AdjointEmitter::visit(const ExpressionNode& node, const std::string& adjoint) {
  using Kind = ExpressionNode::Kind;
  // The adjoint comes as a callable so that its statements are written only if the operand varies:
  // in 2 * x nothing is emitted for the 2.
  const auto to = [this](const ExpressionNode& operand, auto adjoint_of) {
    if (varies(operand)) visit(operand, adjoint_of());
  };
  const ExpressionNode* a = node.operands.empty() ? nullptr : &node.operands[0];
  const ExpressionNode* b = node.operands.size() < 2 ? nullptr : &node.operands[1];
  switch (node.kind) {
    case Kind::state:
    case Kind::parameter:
    case Kind::component: terms_[{node.kind, node.index}].push_back(adjoint); return;
    case Kind::negate: to(*a, [&] { return negated(adjoint); }); return;
    case Kind::add:
      to(*a, [&] { return adjoint; });
      to(*b, [&] { return adjoint; });
      return;
    case Kind::subtract:
      to(*a, [&] { return adjoint; });
      to(*b, [&] { return negated(adjoint); });
      return;
    case Kind::multiply:
      to(*a, [&] { return times(adjoint, name(*b)); });
      to(*b, [&] { return times(adjoint, name(*a)); });
      return;
    case Kind::divide:
      // d(a/b)/da = 1/b, d(a/b)/db = -(a/b)/b.
      to(*a, [&] { return emit_.statement({or_one(adjoint), " / ", name(*b)}); });
      // Reuses the quotient already computed as this node's value. With a = 6 and b = 3 it is 2,
      // so the factor is -(2 / 3), the same as -6 / 9.
      to(*b, [&] { return negated(times(adjoint, emit_.statement({name(node), " / ", name(*b)}))); });
      return;
    case Kind::power: power(node, name(*a), name(*b), adjoint); return;
    case Kind::call: call(node, adjoint); return;
    default: return;  // numbers, constants, the time and conditions carry no partial
  }
}

// Serves both the power operator and the pow function. A fixed exponent gets no exponent partial;
// where there is one, it takes the node's value because d(a^b)/db is a^b times ln a.
void AdjointEmitter::power(const ExpressionNode& node, const std::string& base, const std::string& exponent,
                           const std::string& adjoint) {
  const ExpressionNode& a = node.operands[0];
  const ExpressionNode& b = node.operands[1];
  if (varies(a)) visit(a, times(adjoint, emit_.statement({"fn::pow_base_partial(", base, ", ", exponent, ")"})));
  if (varies(b)) {
    visit(b, times(adjoint, emit_.statement({"fn::pow_exponent_partial(", base, ", ", name(node), ")"})));
  }
}

void AdjointEmitter::call(const ExpressionNode& node, const std::string& adjoint) {
  const ExpressionNode& a = node.operands[0];
  const std::string x = name(a);
  const std::string v = name(node);
  // The partial is built before this check, which wastes nothing: the sweep enters only varying
  // nodes, and a function of one operand varies only through that operand.
  const auto unary = [&](const std::string& partial) {
    if (varies(a)) visit(a, partial);
  };
  const auto over = [&](const std::string& divisor) { return emit_.statement({or_one(adjoint), " / ", divisor}); };
  const auto one_plus = [&](const char* sign, const std::string& y) {
    return emit_.statement({one, sign, emit_.statement({y, " * ", y})});
  };
  switch (node.function) {
    case ModelFunction::exp: unary(times(adjoint, v)); return;
    case ModelFunction::log: unary(over(x)); return;
    case ModelFunction::log10: unary(over(emit_.statement({x, " * ", hex_literal(std::log(10.0))}))); return;
    case ModelFunction::sqrt: unary(over(emit_.statement({"2.0 * ", v}))); return;
    case ModelFunction::abs: unary(times(adjoint, emit_.statement({"fn::sign_of(", x, ")"}))); return;
    case ModelFunction::sin: unary(times(adjoint, emit_.statement({"fn::cos(", x, ")"}))); return;
    case ModelFunction::cos: unary(negated(times(adjoint, emit_.statement({"fn::sin(", x, ")"})))); return;
    case ModelFunction::tan: unary(times(adjoint, one_plus(" + ", v))); return;
    case ModelFunction::tanh: unary(times(adjoint, one_plus(" - ", v))); return;
    case ModelFunction::asin: unary(over(emit_.statement({"fn::sqrt(", one_plus(" - ", x), ")"}))); return;
    case ModelFunction::acos: unary(negated(over(emit_.statement({"fn::sqrt(", one_plus(" - ", x), ")"})))); return;
    case ModelFunction::atan: unary(over(one_plus(" + ", x))); return;
    case ModelFunction::sinh: unary(times(adjoint, emit_.statement({"fn::cosh(", x, ")"}))); return;
    case ModelFunction::cosh: unary(times(adjoint, emit_.statement({"fn::sinh(", x, ")"}))); return;
    case ModelFunction::floor:
    case ModelFunction::ceil: return;
    case ModelFunction::pow: power(node, x, name(node.operands[1]), adjoint); return;
    case ModelFunction::min:
    case ModelFunction::max: {
      // The operand whose value was taken, by the same rule as the value.
      const char* rule = node.function == ModelFunction::min ? "fn::min_takes_second(" : "fn::max_takes_second(";
      const ExpressionNode& b = node.operands[1];
      const std::string second = emit_.statement({rule, x, ", ", name(b), ")"});
      const std::string taken = or_one(adjoint);
      // The choice is known only when the generated code runs, so each varying operand gets code
      // and the one not taken receives 0.0.
      if (varies(a)) visit(a, emit_.statement({second, " ? 0.0 : ", taken}));
      if (varies(b)) visit(b, emit_.statement({second, " ? ", taken, " : 0.0"}));
      return;
    }
    case ModelFunction::piecewise: piecewise(node, adjoint); return;
  }
}

// piecewise(v0, c1, v2, c3, ..., otherwise), the values at even positions,
// takes the first value whose condition holds: its index, then the adjoint
// to that value alone.
void AdjointEmitter::piecewise(const ExpressionNode& node, const std::string& adjoint) {
  const size_t last = node.operands.size() - 1;
  std::string chosen = std::to_string(last);
  // Built from the back so that the earliest condition ends up outermost and wins. With five
  // operands last is 4: first c3 ? 2 : 4, then c1 ? 0 : that result. Stopping at 2 also keeps the
  // unsigned i from wrapping below zero.
  for (size_t i = last; i >= 2; i -= 2) {
    chosen = emit_.statement({name(node.operands[i - 1]), " ? ", std::to_string(i - 2), " : ", chosen});
  }
  // Conditions sit at odd positions and are never visited, even when mark_varying marked them.
  for (size_t i = 0; i <= last; i += 2) {
    if (!varies(node.operands[i])) continue;
    visit(node.operands[i], emit_.statement({chosen, " == ", std::to_string(i), " ? ", or_one(adjoint), " : 0.0"}));
  }
}

}  // namespace estimator
