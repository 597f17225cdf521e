/*
 * Turns a libSBML math tree into the program's own expression tree, and holds the small builders
 * that make nodes with their heights set. translate_sbml_math runs one MathTranslator, which
 * recurses down the tree: leaves come from constants or the caller's context, sums and products go
 * through left_spine, and other operations combine operands that children has already translated.
 * Each result is marked as a number or a condition, and as_value and as_condition convert where
 * the other is wanted. Operations without a direct counterpart are spelled out in simpler ones.
 * The first failure leaves its text in the caller's string and false passes straight up.
 */
#include "usermodel/sbml_math.h"

#include <sbml/math/ASTNode.h>

#include <algorithm>
#include <cmath>
#include <numbers>

LIBSBML_CPP_NAMESPACE_USE

namespace estimator {

// Keeps the magnitude in a number leaf and expresses the rest as operations: -2.5 becomes
// negate(2.5), NaN becomes 0 / 0 and minus infinity becomes negate(1 / 0). Number leaves built
// here are therefore finite and not negative. The recursive calls pass only 0.0 and 1.0, so they
// end after one level.
ExpressionNode number_node(double x) {
  ExpressionNode n;
  n.value = std::fabs(x);
  if (std::isnan(x)) return binary_node(ExpressionNode::Kind::divide, number_node(0.0), number_node(0.0));
  if (std::isinf(x)) {
    ExpressionNode infinite = binary_node(ExpressionNode::Kind::divide, number_node(1.0), number_node(0.0));
    return x > 0 ? infinite : unary_node(ExpressionNode::Kind::negate, std::move(infinite));
  }
  // signbit is also set for -0.0, which a test of x < 0 would miss, so negative zero keeps its
  // sign as negate(0).
  return std::signbit(x) ? unary_node(ExpressionNode::Kind::negate, std::move(n)) : n;
}

// The operand is moved into the new node, so a caller that needs the subtree again must pass a
// copy. The same holds for the other two builders.
ExpressionNode unary_node(ExpressionNode::Kind kind, ExpressionNode&& operand) {
  ExpressionNode n;
  n.kind = kind;
  n.height = 1 + operand.height;
  n.operands.push_back(std::move(operand));
  return n;
}

ExpressionNode binary_node(ExpressionNode::Kind kind, ExpressionNode&& left, ExpressionNode&& right) {
  ExpressionNode n;
  n.kind = kind;
  // One more than the taller side: operands of heights 3 and 5 give 6.
  n.height = 1 + std::max(left.height, right.height);
  n.operands.push_back(std::move(left));
  n.operands.push_back(std::move(right));
  return n;
}

ExpressionNode call_node(ModelFunction function, std::vector<ExpressionNode>&& operands) {
  ExpressionNode n;
  n.kind = ExpressionNode::Kind::call;
  n.function = function;
  // Has to run before the operands are moved away below. A call without operands keeps the node's
  // default height.
  for (const ExpressionNode& operand : operands) n.height = std::max(n.height, 1 + operand.height);
  n.operands = std::move(operands);
  return n;
}

namespace {

using Kind = ExpressionNode::Kind;

// MathML's one-argument functions that are one of ours, of the argument or
// of its reciprocal, or the reciprocal of ours (sec x = 1 / cos x,
// arcsec x = acos(1 / x)).
enum class Inverted { neither, argument, result };
// One row of the table in unary_function: the libSBML type, the function to call, and where a
// reciprocal goes, if anywhere.
struct MathmlFunction {
  ASTNodeType_t type;
  ModelFunction function;
  Inverted inverted;
};

// A translated subtree: a number, or a condition (true or false).
struct Typed {
  ExpressionNode node;
  // Many cases write only the node and leave this mark alone, so translate must be handed a fresh
  // Typed whose mark is still false.
  bool condition = false;
};

// Keeps references to the caller's context and problem string, so both must outlive it. One
// instance serves one expression, because a failure at the depth limit does not wind depth_ back.
class MathTranslator {
 public:
  MathTranslator(const SbmlMathContext& context, std::string& problem) : context_(context), problem_(problem) {}

  // Assigns `out` only once the whole tree is translated, so a failure leaves it as it was. A
  // condition at the top, such as x < 2, comes out as piecewise(1, x < 2, 0).
  bool value(const ASTNode& ast, ExpressionNode& out) {
    Typed typed;
    if (!translate(ast, typed)) return false;
    out = as_value(std::move(typed));
    return true;
  }

 private:
  // Returns false in every case, so that a caller can report and leave in one statement. Since
  // callers return at once, a later fault does not overwrite the first.
  bool fail(const std::string& problem) {
    problem_ = problem;
    return false;
  }

  // A condition used as a number is 1 or 0, a number used as a condition
  // is true where it is not 0 (as MathML's boolean values are).
  static ExpressionNode as_value(Typed&& t) {
    if (!t.condition) return std::move(t.node);
    // Pushed one at a time because a braced vector initializer would copy the subtree instead of
    // moving it.
    std::vector<ExpressionNode> parts;
    parts.push_back(number_node(1.0));
    parts.push_back(std::move(t.node));
    parts.push_back(number_node(0.0));
    return call_node(ModelFunction::piecewise, std::move(parts));
  }
  static ExpressionNode as_condition(Typed&& t) {
    if (t.condition) return std::move(t.node);
    return binary_node(Kind::not_equal, std::move(t.node), number_node(0.0));
  }
  // There is no leaf for true or false here, so they are written as 1 == 1 and 1 != 1, which can
  // stand wherever a condition is expected.
  static Typed truth(bool value) {
    return {binary_node(value ? Kind::equal : Kind::not_equal, number_node(1.0), number_node(1.0)), true};
  }

  // Translates every operand before the caller checks how many there should be, so a fault inside
  // an operand is reported ahead of a wrong operand count.
  bool children(const ASTNode& ast, std::vector<Typed>& out) {
    // An operation of more operands than an expression may be tall would
    // become a chain taller than anything walks safely.
    if (ast.getNumChildren() > static_cast<unsigned>(max_expression_height)) {
      return fail("a MathML operation of more than " + std::to_string(max_expression_height) + " operands");
    }
    for (unsigned i = 0; i < ast.getNumChildren(); ++i) {
      Typed t;
      if (!translate(*ast.getChild(i), t)) return false;
      out.push_back(std::move(t));
    }
    return true;
  }

  bool arity(const std::vector<Typed>& args, size_t count, const char* name) {
    // The right side runs only for a wrong count, so the problem text is left alone when the count
    // fits.
    return args.size() == count || fail(std::string("MathML <") + name + "> with " + std::to_string(args.size()) +
                                        " arguments");
  }

  // Left to right: ((a op b) op c) ...; `empty` for no operand.
  static ExpressionNode chain(Kind kind, std::vector<Typed>&& args, double empty) {
    // Reached for an empty sum (0) or product (1). The callers for minus, divide and power have
    // already made sure of two operands, so the value they pass is not used.
    if (args.empty()) return number_node(empty);
    ExpressionNode acc = as_value(std::move(args[0]));
    for (size_t i = 1; i < args.size(); ++i) acc = binary_node(kind, std::move(acc), as_value(std::move(args[i])));
    return acc;
  }
  static ExpressionNode logic_chain(Kind kind, std::vector<Typed>&& args) {
    // Reads the first operand unchecked: callers must deal with an empty list themselves. A single
    // operand comes back as a condition with no operator around it.
    ExpressionNode acc = as_condition(std::move(args[0]));
    for (size_t i = 1; i < args.size(); ++i) acc = binary_node(kind, std::move(acc), as_condition(std::move(args[i])));
    return acc;
  }
  static ExpressionNode call1(ModelFunction f, ExpressionNode&& x) {
    std::vector<ExpressionNode> parts;
    parts.push_back(std::move(x));
    return call_node(f, std::move(parts));
  }
  static ExpressionNode call2(ModelFunction f, ExpressionNode&& x, ExpressionNode&& y) {
    std::vector<ExpressionNode> parts;
    parts.push_back(std::move(x));
    parts.push_back(std::move(y));
    return call_node(f, std::move(parts));
  }
  // A MathML operation of an optional first operand (root's degree, log's
  // base): f(x) for one operand, or for (d, x) with d the constant `plain`;
  // general(x, d) for any other d.
  template <class General>
  bool with_degree(std::vector<Typed>&& args, const char* name, ModelFunction f, double plain, Typed& out,
                   const General& general) {
    if (args.size() == 1) {
      out.node = call1(f, as_value(std::move(args[0])));
      return true;
    }
    // Refuses no operands as well as three or more, since one operand has returned above.
    if (!arity(args, 2, name)) return false;
    ExpressionNode degree = as_value(std::move(args[0]));
    ExpressionNode x = as_value(std::move(args[1]));
    // Only a plain number leaf takes the short form: root(2, x) becomes sqrt(x), while a degree
    // that is an expression, even one worth 2, goes through `general`. The comparison is exact.
    if (degree.kind == Kind::number && degree.value == plain) {
      out.node = call1(f, std::move(x));
    } else {
      // The operands arrive as (degree, x) but `general` takes (x, degree).
      out.node = general(std::move(x), std::move(degree));
    }
    return true;
  }
  static ExpressionNode reciprocal(ExpressionNode&& x) { return binary_node(Kind::divide, number_node(1.0), std::move(x)); }
  // log(x + sqrt(x * x + s)): asinh for s = 1, acosh for s = -1.
  static ExpressionNode inverse_hyperbolic(ExpressionNode&& x, double s) {
    // x is used three times in the formula, so it is copied for the square and moved only into the
    // final sum.
    ExpressionNode square = binary_node(Kind::multiply, ExpressionNode(x), ExpressionNode(x));
    ExpressionNode shifted = s > 0 ? binary_node(Kind::add, std::move(square), number_node(1.0))
                                   : binary_node(Kind::subtract, std::move(square), number_node(1.0));
    // For x = 0 and s = 1 this is log(0 + sqrt(1)) = 0, and for x = 1 and s = -1 it is log(1 +
    // sqrt(0)) = 0.
    return call1(ModelFunction::log, binary_node(Kind::add, std::move(x), call1(ModelFunction::sqrt, std::move(shifted))));
  }
  // 0.5 * log((1 + x) / (1 - x))
  static ExpressionNode inverse_tanh(ExpressionNode&& x) {
    // For x = 0.5 the ratio is 1.5 / 0.5 = 3, and half its logarithm is about 0.549.
    ExpressionNode ratio = binary_node(Kind::divide, binary_node(Kind::add, number_node(1.0), ExpressionNode(x)),
                                       binary_node(Kind::subtract, number_node(1.0), ExpressionNode(x)));
    return binary_node(Kind::multiply, number_node(0.5), call1(ModelFunction::log, std::move(ratio)));
  }
  // a - b * trunc(a / b), trunc by floor or ceil on the quotient's sign.
  static ExpressionNode truncated_quotient(ExpressionNode&& a, ExpressionNode&& b) {
    // Rounds toward zero: -7 and 2 give q = -3.5, the condition q >= 0 does not hold, and ceil
    // gives -3 where floor alone would give -4.
    ExpressionNode q = binary_node(Kind::divide, std::move(a), std::move(b));
    std::vector<ExpressionNode> parts;
    parts.push_back(call1(ModelFunction::floor, ExpressionNode(q)));
    parts.push_back(binary_node(Kind::greater_equal, ExpressionNode(q), number_node(0.0)));
    parts.push_back(call1(ModelFunction::ceil, std::move(q)));
    return call_node(ModelFunction::piecewise, std::move(parts));
  }

  // Looks the type up in the table first; the inverse hyperbolic functions, which have no single
  // function to call, are built from logarithms in the switch after it. A type in neither is
  // refused.
  bool unary_function(ASTNodeType_t type, std::vector<Typed>&& args, Typed& out) {
    if (!arity(args, 1, "function")) return false;
    ExpressionNode x = as_value(std::move(args[0]));
    using F = ModelFunction;
    using I = Inverted;
    static constexpr MathmlFunction mathml_functions[] = {
        {AST_FUNCTION_ABS, F::abs, I::neither},      {AST_FUNCTION_EXP, F::exp, I::neither},
        {AST_FUNCTION_LN, F::log, I::neither},       {AST_FUNCTION_FLOOR, F::floor, I::neither},
        {AST_FUNCTION_CEILING, F::ceil, I::neither}, {AST_FUNCTION_SIN, F::sin, I::neither},
        {AST_FUNCTION_COS, F::cos, I::neither},      {AST_FUNCTION_TAN, F::tan, I::neither},
        {AST_FUNCTION_SEC, F::cos, I::result},       {AST_FUNCTION_CSC, F::sin, I::result},
        {AST_FUNCTION_COT, F::tan, I::result},       {AST_FUNCTION_SINH, F::sinh, I::neither},
        {AST_FUNCTION_COSH, F::cosh, I::neither},    {AST_FUNCTION_TANH, F::tanh, I::neither},
        {AST_FUNCTION_SECH, F::cosh, I::result},     {AST_FUNCTION_CSCH, F::sinh, I::result},
        {AST_FUNCTION_COTH, F::tanh, I::result},     {AST_FUNCTION_ARCSIN, F::asin, I::neither},
        {AST_FUNCTION_ARCCOS, F::acos, I::neither},  {AST_FUNCTION_ARCTAN, F::atan, I::neither},
        {AST_FUNCTION_ARCSEC, F::acos, I::argument}, {AST_FUNCTION_ARCCSC, F::asin, I::argument},
        {AST_FUNCTION_ARCCOT, F::atan, I::argument}};
    for (const MathmlFunction& f : mathml_functions) {
      if (f.type != type) continue;
      // At most one of the two reciprocals applies: arcsec(2) becomes acos(1 / 2) by this one,
      // while sec(x) becomes 1 / cos(x) by the one after the call.
      if (f.inverted == Inverted::argument) x = reciprocal(std::move(x));
      out.node = call1(f.function, std::move(x));
      if (f.inverted == Inverted::result) out.node = reciprocal(std::move(out.node));
      return true;
    }
    switch (type) {
      case AST_FUNCTION_ARCSINH: out.node = inverse_hyperbolic(std::move(x), 1.0); return true;
      case AST_FUNCTION_ARCCOSH: out.node = inverse_hyperbolic(std::move(x), -1.0); return true;
      case AST_FUNCTION_ARCTANH: out.node = inverse_tanh(std::move(x)); return true;
      // Uses arcsech(x) = arccosh(1 / x), so 0.5 is handled as arccosh(2). The two cases below
      // rest on the same identity with arcsinh and arctanh.
      case AST_FUNCTION_ARCSECH: out.node = inverse_hyperbolic(reciprocal(std::move(x)), -1.0); return true;
      case AST_FUNCTION_ARCCSCH: out.node = inverse_hyperbolic(reciprocal(std::move(x)), 1.0); return true;
      case AST_FUNCTION_ARCCOTH: out.node = inverse_tanh(reciprocal(std::move(x))); return true;
      default: return fail("unknown MathML");
    }
  }

  bool comparison(Kind kind, std::vector<Typed>&& args, Typed& out) {
    // a < b < c is a < b and b < c.
    if (args.size() < 2) return fail("a MathML comparison with fewer than two arguments");
    std::vector<ExpressionNode> values;
    // Operands are compared as numbers, so a condition among them counts as its 1 or 0.
    for (Typed& a : args) values.push_back(as_value(std::move(a)));
    // Values are copied rather than moved because an inner operand stands in two comparisons, as b
    // does in a < b < c.
    ExpressionNode acc = binary_node(kind, ExpressionNode(values[0]), ExpressionNode(values[1]));
    for (size_t i = 2; i < values.size(); ++i) {
      acc = binary_node(Kind::logical_and, std::move(acc), binary_node(kind, ExpressionNode(values[i - 1]), ExpressionNode(values[i])));
    }
    out = {std::move(acc), true};
    return true;
  }

  bool piecewise(std::vector<Typed>&& args, Typed& out) {
    // A lone operand has no condition beside it, so it is the <otherwise> value. It is passed on
    // whole, and a condition stays a condition.
    if (args.size() == 1) {
      out = std::move(args[0]);
      return true;
    }
    if (args.empty()) return fail("an empty MathML <piecewise>");
    std::vector<ExpressionNode> parts;
    // Operands come as value, condition, value, condition, with <otherwise> last if there is one.
    // Five operands give pairs at 0 and 2 and leave index 4 for the final part; four give the same
    // pairs and a NaN is added. The call thus has an odd number of parts, as
    // StatementEmitter::piecewise needs.
    for (size_t i = 0; i + 1 < args.size(); i += 2) {
      parts.push_back(as_value(std::move(args[i])));
      parts.push_back(as_condition(std::move(args[i + 1])));
    }
    // Without <otherwise> no piece holding is undefined: not a number.
    parts.push_back(args.size() % 2 == 1 ? as_value(std::move(args.back())) : number_node(std::nan("")));
    out.node = call_node(ModelFunction::piecewise, std::move(parts));
    return true;
  }

  // A sum or product whose first operand is again one, and so on: the
  // nodes down that first-operand spine are translated from the innermost
  // out, each chained left to right with its other operands, so the tree
  // is the one a recursive translation gives, without one call per level.
  bool left_spine(const ASTNode& ast, Kind kind, double empty, Typed& out) {
    const ASTNodeType_t type = ast.getType();
    // The outermost node comes first and the innermost last: ((a + b) + c) + d gives three
    // entries. Only a first operand of exactly the same type extends the spine, so a product
    // inside a sum ends it.
    std::vector<const ASTNode*> spine{&ast};
    while (spine.back()->getNumChildren() > 0 && spine.back()->getChild(0)->getType() == type) {
      if (spine.size() > static_cast<size_t>(max_expression_height)) {
        return fail("MathML nested more than " + std::to_string(max_expression_height) + " operations deep");
      }
      spine.push_back(spine.back()->getChild(0));
    }
    Typed inner;
    for (auto node = spine.rbegin(); node != spine.rend(); ++node) {
      const unsigned count = (*node)->getNumChildren();
      if (count > static_cast<unsigned>(max_expression_height)) {
        return fail("a MathML operation of more than " + std::to_string(max_expression_height) + " operands");
      }
      std::vector<Typed> args;
      for (unsigned i = 0; i < count; ++i) {
        Typed t;
        // Every node but the innermost takes its first operand from the round before. Translating
        // that child again would recurse down the very spine this loop flattens.
        if (i == 0 && node != spine.rbegin()) {
          t = std::move(inner);
        } else if (!translate(*(*node)->getChild(i), t)) {
          return false;
        }
        args.push_back(std::move(t));
      }
      // chain turns each operand into a number, so the result is never a condition: a sum of
      // conditions counts those that hold.
      inner = Typed{chain(kind, std::move(args), empty), false};
    }
    out = std::move(inner);
    return true;
  }

  // libSBML may hold a long sum as nested pairs: the depth is bounded as
  // the tree's height is, before the recursion could exhaust the stack.
  bool translate(const ASTNode& ast, Typed& out) {
    // depth_ counts the translate calls now open. Operands met along a spine all start from the
    // depth of its outer node, since left_spine walks the spine without opening a call per level.
    if (++depth_ > max_expression_height) {
      return fail("MathML nested more than " + std::to_string(max_expression_height) + " operations deep");
    }
    const bool ok = translate_node(ast, out);
    // Wound back before returning, so that sibling operands start from the same depth and only
    // nesting counts toward the limit.
    --depth_;
    return ok;
  }

  // The order of the steps matters. Names, time and rateOf must be settled before operands are
  // translated, and sums and products must leave before children is called, or a long nested sum
  // would recurse once per level.
  bool translate_node(const ASTNode& ast, Typed& out) {
    const ASTNodeType_t type = ast.getType();
    // 1. Leaves.
    switch (type) {
      case AST_INTEGER: out.node = number_node(static_cast<double>(ast.getInteger())); return true;
      case AST_REAL:
      case AST_REAL_E:
      // getReal also yields the quotient of a rational, so 1/4 arrives as 0.25.
      case AST_RATIONAL: out.node = number_node(ast.getReal()); return true;
      case AST_CONSTANT_PI: out.node = number_node(std::numbers::pi); return true;
      case AST_CONSTANT_E: out.node = number_node(std::numbers::e); return true;
      case AST_CONSTANT_TRUE: out = truth(true); return true;
      case AST_CONSTANT_FALSE: out = truth(false); return true;
      // The value SBML Level 3 prescribes for this symbol, which differs from the later SI
      // definition; changing it would change the results of models that use it.
      case AST_NAME_AVOGADRO: out.node = number_node(6.02214179e23); return true;
      case AST_NAME_TIME: out.node = context_.time; return true;
      case AST_NAME: {
        const char* name = ast.getName();
        // The resolver fills in the problem text itself when it refuses, so fail is not called
        // here. A node without a name is looked up as an empty one.
        return context_.resolve(name == nullptr ? "" : name, out.node, problem_);
      }
      case AST_FUNCTION_DELAY: return fail("delay");
      case AST_FUNCTION_RATE_OF: {
        // The operand serves only as an id and is not translated, because translation would give
        // the tree of its value and lose the name that rate_of needs.
        const ASTNode* of = ast.getNumChildren() == 1 ? ast.getChild(0) : nullptr;
        if (of == nullptr || of->getType() != AST_NAME || of->getName() == nullptr) return fail("rateOf of what is not a name");
        return context_.rate_of(of->getName(), out.node, problem_);
      }
      case AST_FUNCTION:
        return fail(std::string("a call of '") + (ast.getName() ? ast.getName() : "") + "', which no function definition gives");
      default: break;
    }
    // 2. Sums and products, which libSBML may hold as nested pairs as long
    //    as the sum: along their first operands without recursion.
    if (type == AST_PLUS) return left_spine(ast, Kind::add, 0.0, out);
    if (type == AST_TIMES) return left_spine(ast, Kind::multiply, 1.0, out);
    // 3. Other operations, on their translated operands.
    std::vector<Typed> args;
    if (!children(ast, args)) return false;
    switch (type) {
      case AST_MINUS:
        // One operand is a change of sign, two are a subtraction.
        if (args.size() == 1) {
          out.node = unary_node(Kind::negate, as_value(std::move(args[0])));
          return true;
        }
        if (!arity(args, 2, "minus")) return false;
        out.node = chain(Kind::subtract, std::move(args), 0.0);
        return true;
      case AST_DIVIDE:
        if (!arity(args, 2, "divide")) return false;
        out.node = chain(Kind::divide, std::move(args), 0.0);
        return true;
      case AST_POWER:
      case AST_FUNCTION_POWER:
        if (!arity(args, 2, "power")) return false;
        out.node = chain(Kind::power, std::move(args), 0.0);
        return true;
      case AST_FUNCTION_ROOT:
        // root(x) is sqrt(x); root(n, x) is x ^ (1 / n), sqrt for n = 2.
        return with_degree(std::move(args), "root", ModelFunction::sqrt, 2.0, out,
                           [](ExpressionNode&& x, ExpressionNode&& degree) {
                             return binary_node(Kind::power, std::move(x), reciprocal(std::move(degree)));
                           });
      case AST_FUNCTION_LOG:
        // log(x) is the logarithm to base 10; log(b, x) is ln(x) / ln(b).
        return with_degree(std::move(args), "log", ModelFunction::log10, 10.0, out,
                           [](ExpressionNode&& x, ExpressionNode&& base) {
                             return binary_node(Kind::divide, call1(ModelFunction::log, std::move(x)),
                                                call1(ModelFunction::log, std::move(base)));
                           });
      case AST_FUNCTION_FACTORIAL: {
        if (!arity(args, 1, "factorial")) return false;
        const ExpressionNode x = as_value(std::move(args[0]));
        // The result is computed now, so the operand must already be a number leaf. A negative
        // constant is a negate node and is refused here too.
        if (x.kind != Kind::number) return fail("factorial of a value that is not a constant number");
        // tgamma(n + 1) is n!, so 5 gives tgamma(6) = 120. From 171 on the result overflows to
        // infinity, which number_node writes as 1 / 0.
        out.node = number_node(std::tgamma(x.value + 1.0));
        return true;
      }
      case AST_FUNCTION_MIN:
      case AST_FUNCTION_MAX: {
        if (args.empty()) return fail("an empty MathML <min> or <max>");
        const ModelFunction f = type == AST_FUNCTION_MIN ? ModelFunction::min : ModelFunction::max;
        ExpressionNode acc = as_value(std::move(args[0]));
        // Folds pairwise, so min of a, b and c becomes min(min(a, b), c), and a single operand
        // stands for itself.
        for (size_t i = 1; i < args.size(); ++i) acc = call2(f, std::move(acc), as_value(std::move(args[i])));
        out.node = std::move(acc);
        return true;
      }
      case AST_FUNCTION_REM:
      case AST_FUNCTION_QUOTIENT: {
        if (!arity(args, 2, "rem")) return false;
        ExpressionNode a = as_value(std::move(args[0]));
        ExpressionNode b = as_value(std::move(args[1]));
        // a and b are copied because the remainder uses them again. For -7 and 2 the quotient is
        // -3 and the remainder -7 - 2 * -3 = -1, so a remainder takes the sign of a.
        ExpressionNode whole = truncated_quotient(ExpressionNode(a), ExpressionNode(b));
        out.node = type == AST_FUNCTION_QUOTIENT
                       ? std::move(whole)
                       : binary_node(Kind::subtract, std::move(a), binary_node(Kind::multiply, std::move(b), std::move(whole)));
        return true;
      }
      case AST_FUNCTION_PIECEWISE: return piecewise(std::move(args), out);
      case AST_RELATIONAL_EQ: return comparison(Kind::equal, std::move(args), out);
      case AST_RELATIONAL_NEQ: return comparison(Kind::not_equal, std::move(args), out);
      case AST_RELATIONAL_LT: return comparison(Kind::less, std::move(args), out);
      case AST_RELATIONAL_GT: return comparison(Kind::greater, std::move(args), out);
      case AST_RELATIONAL_LEQ: return comparison(Kind::less_equal, std::move(args), out);
      case AST_RELATIONAL_GEQ: return comparison(Kind::greater_equal, std::move(args), out);
      case AST_LOGICAL_AND:
        // No operands give the neutral value, true for "and" and false for "or" below. The test
        // also keeps logic_chain from reading a first operand that is not there.
        out = args.empty() ? truth(true) : Typed{logic_chain(Kind::logical_and, std::move(args)), true};
        return true;
      case AST_LOGICAL_OR:
        out = args.empty() ? truth(false) : Typed{logic_chain(Kind::logical_or, std::move(args)), true};
        return true;
      case AST_LOGICAL_NOT:
        if (!arity(args, 1, "not")) return false;
        out = {unary_node(Kind::logical_not, as_condition(std::move(args[0]))), true};
        return true;
      case AST_LOGICAL_IMPLIES:
        if (!arity(args, 2, "implies")) return false;
        // Written as (not a) or b, which is false only where a holds and b does not.
        out = {binary_node(Kind::logical_or, unary_node(Kind::logical_not, as_condition(std::move(args[0]))),
                           as_condition(std::move(args[1]))),
               true};
        return true;
      case AST_LOGICAL_XOR: {
        // True where an odd number of operands is: (a or b) and not (a and b), left to right.
        if (args.empty()) {
          out = truth(false);
          return true;
        }
        ExpressionNode acc = as_condition(std::move(args[0]));
        for (size_t i = 1; i < args.size(); ++i) {
          ExpressionNode b = as_condition(std::move(args[i]));
          // Three true operands trace as follows: the first two give (true or true) and not (true
          // and true), which is false, and false with the third gives true. Both sides are needed
          // twice, so they are copied here and moved in the next line.
          ExpressionNode either = binary_node(Kind::logical_or, ExpressionNode(acc), ExpressionNode(b));
          ExpressionNode both = binary_node(Kind::logical_and, std::move(acc), std::move(b));
          acc = binary_node(Kind::logical_and, std::move(either), unary_node(Kind::logical_not, std::move(both)));
        }
        out = {std::move(acc), true};
        return true;
      }
      default: break;
    }
    // Relies on the order of libSBML's enumerators, which puts the named functions between these
    // two. Those in the range that take other operands, such as log, root and piecewise, have
    // returned above.
    if (type >= AST_FUNCTION_ABS && type <= AST_FUNCTION_TANH) return unary_function(type, std::move(args), out);
    const char* name = ast.getName();
    return fail(std::string("unknown MathML") + (name != nullptr ? std::string(" <") + name + ">" : std::string()));
  }

  const SbmlMathContext& context_;
  std::string& problem_;
  int depth_ = 0;
};

}  // namespace

bool translate_sbml_math(const ASTNode& ast, const SbmlMathContext& context, ExpressionNode& out,
                         std::string& problem) {
  return MathTranslator(context, problem).value(ast, out);
}

}  // namespace estimator
