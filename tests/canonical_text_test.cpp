// A model's canonical text is itself a model file that reads back to the
// same model: over generated models, and the shapes that once did not
// (conditions in parentheses, long sums, a constant -0).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "usermodel/expression.h"
#include "usermodel/model_definition.h"

namespace estimator {
namespace {

using Kind = ExpressionNode::Kind;

// The value is compared by its bits, so 0.0 and -0.0 differ here although == calls them equal. It
// is compared for nodes of every kind, not just numbers, so a tree built by hand must carry the
// value the parser stores. The function is compared for calls alone. The operand counts are
// checked before the loop, which keeps b.operands[i] in range.
bool same_tree(const ExpressionNode& a, const ExpressionNode& b) {
  if (a.kind != b.kind || a.index != b.index || std::memcmp(&a.value, &b.value, sizeof a.value) != 0 ||
      (a.kind == Kind::call && a.function != b.function) || a.operands.size() != b.operands.size()) {
    return false;
  }
  for (size_t i = 0; i < a.operands.size(); ++i) {
    if (!same_tree(a.operands[i], b.operands[i])) return false;
  }
  return true;
}

// Random expressions over two states, two parameters and the constants of
// the generated file, with every operation, function and condition.
class TreeMaker {
 public:
  // The constants are held by reference, so the vector must outlive the maker.
  TreeMaker(unsigned seed, const std::vector<ModelConstant>& constants) : random_(seed), constants_(constants) {}

  ExpressionNode value(int depth) {
    // Recursion ends here: each level passes depth - 1, and a depth of zero or below gives a leaf.
    // With depth left, one pick in four is a leaf as well, so the trees come out uneven.
    if (depth <= 0 || pick(4) == 0) return leaf();
    switch (pick(9)) {
      case 0: return unary(Kind::negate, value(depth - 1));
      case 1: return binary(Kind::add, value(depth - 1), value(depth - 1));
      case 2: return binary(Kind::subtract, value(depth - 1), value(depth - 1));
      case 3: return binary(Kind::multiply, value(depth - 1), value(depth - 1));
      case 4: return binary(Kind::divide, value(depth - 1), value(depth - 1));
      case 5: return binary(Kind::power, value(depth - 1), value(depth - 1));
      case 6: {
        ExpressionNode call = node(Kind::call);
        // Calls to pow and the ^ operator (Kind::power) are different nodes, so the written text
        // has to keep them apart for same_tree to hold.
        call.function = pick(2) ? ModelFunction::max : ModelFunction::pow;
        call.operands = {value(depth - 1), value(depth - 1)};
        return call;
      }
      case 7: {
        ExpressionNode call = node(Kind::call);
        call.function = pick(2) ? ModelFunction::exp : ModelFunction::floor;
        call.operands = {value(depth - 1)};
        return call;
      }
      // Operands lie flat as value, condition, value, condition, ..., last value. One or two pairs
      // and the closing value give 3 or 5 operands, an odd count.
      default: {
        ExpressionNode call = node(Kind::call);
        call.function = ModelFunction::piecewise;
        for (int pairs = 1 + pick(2); pairs > 0; --pairs) {
          call.operands.push_back(value(depth - 1));
          call.operands.push_back(condition(depth - 1));
        }
        call.operands.push_back(value(depth - 1));
        return call;
      }
    }
  }

  ExpressionNode condition(int depth) {
    const Kind comparisons[] = {Kind::less, Kind::less_equal, Kind::greater, Kind::greater_equal, Kind::equal,
                                Kind::not_equal};
    // Comparisons take values while and, or and not take conditions; the parser refuses a mix, so
    // this split keeps the generated text readable. At depth 0 the operands are asked for at depth
    // -1, which value() answers with leaves.
    if (depth <= 0 || pick(3) == 0) return binary(comparisons[pick(6)], value(depth - 1), value(depth - 1));
    switch (pick(3)) {
      case 0: return unary(Kind::logical_not, condition(depth - 1));
      case 1: return binary(Kind::logical_and, condition(depth - 1), condition(depth - 1));
      default: return binary(Kind::logical_or, condition(depth - 1), condition(depth - 1));
    }
  }

 private:
  // Both bounds are inclusive, so the result is 0 .. n - 1 and n must be at least 1. How the draws
  // map to numbers, and in which order two arguments of one call are evaluated, is left to the
  // library and compiler, so a seed names the same tree just within one build.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  static ExpressionNode node(Kind kind) {
    ExpressionNode n;
    n.kind = kind;
    return n;
  }
  static ExpressionNode unary(Kind kind, ExpressionNode&& operand) {
    ExpressionNode n = node(kind);
    n.operands.push_back(std::move(operand));
    return n;
  }
  // The subtrees are moved in one by one, since a braced list of operands would copy them whole.
  static ExpressionNode binary(Kind kind, ExpressionNode&& left, ExpressionNode&& right) {
    ExpressionNode n = node(kind);
    n.operands.push_back(std::move(left));
    n.operands.push_back(std::move(right));
    return n;
  }

  ExpressionNode leaf() {
    ExpressionNode n;
    switch (pick(5)) {
      case 0: {
        // Parsed numbers are never negative: a sign is a negation.
        const double numbers[] = {0.0, 1.0, 0.1, 1e-300, 4.9e-324, 1.7976931348623157e308, 3.0};
        // The kind stays at its default, which therefore has to be that of a plain number.
        n.value = numbers[pick(7)];
        return n;
      }
      // Indices 0 and 1 are the two names that model_file declares for states, and likewise for
      // parameters.
      case 1: n.kind = Kind::state, n.index = pick(2); return n;
      case 2: n.kind = Kind::parameter, n.index = pick(2); return n;
      case 3: n.kind = Kind::time; return n;
      default: {
        n.kind = Kind::constant;
        // The list of constants must not be empty, or pick would get an empty range. The value is
        // copied beside the index because same_tree compares both.
        n.index = pick(static_cast<int>(constants_.size()));
        n.value = constants_[n.index].value;
        return n;
      }
    }
  }

  std::mt19937 random_;
  const std::vector<ModelConstant>& constants_;
};

// The model file of two states x, y, parameters a, b, the given constants
// (sorted by name) and equations, with x measured.
std::string model_file(const std::vector<ModelConstant>& constants, const ExpressionNode& dx, const ExpressionNode& dy) {
  // Indices must match those the parser gives out, as same_tree compares them; hence the fixed
  // order of the names here and the sorted constants.
  const auto name_of = [&](Kind kind, int index) -> std::string {
    if (kind == Kind::state) return index == 0 ? "x" : "y";
    if (kind == Kind::parameter) return index == 0 ? "a" : "b";
    return constants[index].name;
  };
  std::string text = "states = [\"x\", \"y\"]\nparameters = [\"a\", \"b\"]\n[constants]\n";
  for (const ModelConstant& c : constants) {
    char number[40];
    // Seventeen significant digits bring a double back exactly, and the longest such text, 24
    // characters, fits the buffer.
    std::snprintf(number, sizeof number, "%.17g", c.value);
    // Zero is spelled out with a decimal point: %.17g would write -0.0 as -0, which TOML reads as
    // an integer, and an integer zero has no sign. The test c.value == 0.0 holds for both zeros,
    // so signbit tells them apart.
    text += c.name + " = " + (c.value == 0.0 ? (std::signbit(c.value) ? "-0.0" : "0.0") : number) + "\n";
  }
  return text + "[equations]\nx = \"" + canonical_expression(dx, name_of) + "\"\ny = \"" +
         canonical_expression(dy, name_of) + "\"\n[measurements]\ncomponents = [\"x\"]\nobservables = [\"x\"]\n";
}

// parse(text) gives dx and dy, and the model's canonical text reads back
// to the same trees and the same canonical text.
void expect_reads_back(const std::string& text, const ExpressionNode& dx, const ExpressionNode& dy) {
  ModelDefinition model, reread;
  ModelFileError error;
  // A failed ASSERT leaves this helper but not the test that called it; a caller that loops must
  // look at HasFailure() itself.
  ASSERT_TRUE(parse_model_text(text, "generated.toml", model, error)) << error.message() << "\n" << text;
  EXPECT_TRUE(same_tree(model.equations[0], dx)) << text;
  EXPECT_TRUE(same_tree(model.equations[1], dy)) << text;
  ASSERT_TRUE(parse_model_text(model.canonical_text, "canonical.toml", reread, error))
      << error.message() << "\n" << model.canonical_text;
  // Writing is a fixed point: the text made from the reread model equals the text it was read
  // from.
  EXPECT_EQ(reread.canonical_text, model.canonical_text);
  ASSERT_EQ(reread.constants.size(), model.constants.size());
  for (size_t i = 0; i < model.constants.size(); ++i) {
    // The sign is checked apart from the value, because -0.0 == 0.0 would let a lost sign pass.
    EXPECT_EQ(std::signbit(reread.constants[i].value), std::signbit(model.constants[i].value)) << model.canonical_text;
    EXPECT_EQ(reread.constants[i].value, model.constants[i].value);
  }
  for (size_t i = 0; i < 2; ++i) EXPECT_TRUE(same_tree(reread.equations[i], model.equations[i])) << model.canonical_text;
}

TEST(CanonicalText, EveryGeneratedModelReadsBackToItself) {
  const std::vector<ModelConstant> constants = {{"c_big", 1e300}, {"c_minus", -2.5}, {"c_zero", -0.0}};
  for (unsigned seed = 1; seed <= 400; ++seed) {
    TreeMaker make(seed, constants);
    // dx and dy draw from one random stream, so swapping these lines or changing a depth changes
    // the models of all seeds.
    const ExpressionNode dx = make.value(6);
    const ExpressionNode dy = make.value(3);
    expect_reads_back(model_file(constants, dx, dy), dx, dy);
    // Stops at the first failing seed, whose texts are already in the output, instead of repeating
    // similar failures for up to 400 seeds.
    if (HasFailure()) return;
  }
}

// The value keeps its default, so a caller making a constant must set it afterwards.
ExpressionNode leaf_of(Kind kind, int index = 0) {
  ExpressionNode n;
  n.kind = kind;
  n.index = index;
  return n;
}

ExpressionNode joined_by(Kind kind, ExpressionNode&& left, ExpressionNode&& right) {
  ExpressionNode n;
  n.kind = kind;
  n.operands.push_back(std::move(left));
  n.operands.push_back(std::move(right));
  return n;
}

TEST(CanonicalText, ConditionsInParenthesesAndJoinedByWordsAreRead) {
  // Returning false marks a name as unknown; a and b become states 0 and 1.
  const NameResolver names = [](const std::string& name, NameMeaning& meaning, std::string&) {
    if (name != "a" && name != "b") return false;
    meaning = {Kind::state, name == "a" ? 0 : 1, 0.0};
    return true;
  };
  // Numbers come out as hex floats, 2 as 0x1p+1. The last two cases fix the binding: comparisons
  // bind tightest, then not, and, or. So "not a < b or a > 1 and b > 1" negates just a < b, and
  // the and is grouped before the or.
  const struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"piecewise(1, (a < b), 0)", "piecewise(0x1p+0, (a < b), 0x0p+0)"},
      {"piecewise(1, ((a + 1) < b), 0)", "piecewise(0x1p+0, ((a + 0x1p+0) < b), 0x0p+0)"},
      {"piecewise(1, a < b and not (b > 2 or a == b), 0)",
       "piecewise(0x1p+0, ((a < b) and (not ((b > 0x1p+1) or (a == b)))), 0x0p+0)"},
      {"piecewise(1, not a < b or a > 1 and b > 1, 0)",
       "piecewise(0x1p+0, ((not (a < b)) or ((a > 0x1p+0) and (b > 0x1p+0))), 0x0p+0)"},
  };
  for (const auto& c : cases) {
    ExpressionNode root;
    ExpressionError error;
    ASSERT_TRUE(parse_expression(c.text, names, root, error)) << c.text << ": " << error.problem;
    EXPECT_EQ(canonical_expression(root, [](Kind, int i) { return std::string(i == 0 ? "a" : "b"); }), c.canonical);
  }
  // A parenthesis may hold a condition where piecewise expects one. Elsewhere it holds a value, so
  // in "(a < b)" the parser wants the closing parenthesis where it meets <.
  const struct {
    const char* text;
    const char* problem;
  } refused[] = {
      {"piecewise(1, (a < b) + 1 > 0, 0)", "a condition used as a number"},
      {"piecewise(1, (a < b) < 1, 0)", "a condition compared as a number"},
      {"piecewise(1, a and b < 1, 0)", "a piecewise condition needs a comparison"},
      {"piecewise(1, (a), 0)", "a piecewise condition needs a comparison"},
      {"(a < b)", "expected ')'"},
      {"exp((a < b))", "expected ')'"},
  };
  for (const auto& c : refused) {
    ExpressionNode root;
    ExpressionError error;
    EXPECT_FALSE(parse_expression(c.text, names, root, error)) << c.text;
    // The listed text need only occur somewhere in the message.
    EXPECT_NE(error.problem.find(c.problem), std::string::npos) << c.text << ": " << error.problem;
  }
}

TEST(CanonicalText, ALongSumAndDeepSignsAreWrittenFlatEnoughToReadBack) {
  // 1. A sum of 300 terms: fully parenthesised it would nest 300 deep.
  ExpressionNode sum = leaf_of(Kind::state, 0);
  // The sum grows on its left: x - a, then x - a + b, and so on, with a subtracted on even i and b
  // added on odd i. Reading left to right gives this same shape, so the writer may drop
  // parentheses without changing the tree.
  for (int i = 0; i < 299; ++i) sum = joined_by(i % 2 ? Kind::add : Kind::subtract, std::move(sum), leaf_of(Kind::parameter, i % 2));
  // 2. Sixty signs on a quotient: (-(-(...))) would nest 120 deep.
  ExpressionNode signs = joined_by(Kind::divide, leaf_of(Kind::state, 1), leaf_of(Kind::time));
  // Each pass wraps the whole quotient y / t in one more negation. The text must keep the signs
  // outside the division, since (-y) / t would be another tree.
  for (int i = 0; i < 60; ++i) {
    ExpressionNode negated;
    negated.kind = Kind::negate;
    negated.operands.push_back(std::move(signs));
    signs = std::move(negated);
  }
  const std::vector<ModelConstant> constants = {{"c", 1.0}};
  expect_reads_back(model_file(constants, sum, signs), sum, signs);
}

TEST(CanonicalText, AConstantMinusZeroKeepsItsSign) {
  const std::vector<ModelConstant> constants = {{"c", -0.0}};
  ExpressionNode c = leaf_of(Kind::constant, 0);
  // Set by hand to match what the parser stores for the constant; a plain 0.0 would fail the
  // bitwise comparison in same_tree.
  c.value = -0.0;
  expect_reads_back(model_file(constants, c, leaf_of(Kind::state, 1)), c, leaf_of(Kind::state, 1));
}

// Models that read back before keep their text: the study identity.
TEST(CanonicalText, ModelsThatReadBackBeforeKeepTheirText) {
  const std::string text =
      "states = [\"x\"]\nparameters = [\"a\"]\n[equations]\nx = \"a * x - x ^ -2 + -x\"\n"
      "[measurements]\ncomponents = [\"x\"]\nobservables = [\"x\"]\n";
  ModelDefinition model;
  ModelFileError error;
  ASSERT_TRUE(parse_model_text(text, "m.toml", model, error)) << error.message();
  // A short sum keeps its full parentheses, unlike the 300-term one, so a change to when the
  // writer drops them must leave this text alone. The exponent -2 is a negation of 2, hence
  // (-0x1p+1).
  EXPECT_NE(model.canonical_text.find("x = \"(((a * x) - (x ^ (-0x1p+1))) + (-x))\""), std::string::npos)
      << model.canonical_text;
}

// An adaptive model's keys come before its tables and its values read back
// with their signs: a negative initial number, -0 as a parameter's value.
TEST(CanonicalText, AnAdaptiveModelsKeysAndValuesReadBack) {
  // In TOML a key written after a table header belongs to that table, so integrator and
  // relative_tolerance have to precede [equations] in the canonical text too.
  const std::string text =
      "integrator = \"cvodes\"\nrelative_tolerance = 1e-9\nstates = [\"x\", \"y\"]\nparameters = [\"a\", \"b\"]\n"
      "[equations]\nx = \"-a * x\"\ny = \"b - y\"\n[measurements]\ncomponents = [\"x\"]\nobservables = [\"x * a + t\"]\n"
      "[initial_values]\nx = -2.5\ny = \"a * 2\"\n[parameter_values]\na = -0.0\nb = 3\n";
  ModelDefinition model, reread;
  ModelFileError error;
  ASSERT_TRUE(parse_model_text(text, "adaptive.toml", model, error)) << error.message();
  // ASSERT rather than EXPECT, because the checks below index and dereference what this parse
  // fills in.
  ASSERT_TRUE(parse_model_text(model.canonical_text, "canonical.toml", reread, error))
      << error.message() << "\n" << model.canonical_text;
  EXPECT_EQ(reread.canonical_text, model.canonical_text);
  EXPECT_EQ(reread.integrator, ModelDefinition::Integrator::cvodes);
  EXPECT_EQ(reread.relative_tolerance, 1e-9);
  // The file gives x as a bare number, so its node holds -2.5 itself; a minus inside a quoted
  // expression would be a negation of 2.5.
  EXPECT_EQ(reread.initial_values[0]->value, -2.5);
  EXPECT_TRUE(std::signbit(*reread.parameter_values[0]));
}

}  // namespace
}  // namespace estimator
