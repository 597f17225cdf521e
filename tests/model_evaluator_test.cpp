// The evaluator of a model's parsed trees: its values are the compiled
// module's bit for bit, its symbolic derivatives agree with central
// differences for every function of the language and leave out what is zero
// by structure, and the model file's integration keys are checked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "usermodel/expression_program.h"
#include "usermodel/model_definition.h"
#include "usermodel/model_evaluator.h"
#include "usermodel/model_module.h"

namespace estimator {
namespace {

// EXPECT, not ASSERT, since a function that returns a value cannot use ASSERT's bare return. After
// a parse error the test is marked failed and goes on with whatever the model holds.
ModelDefinition evaluator_model(const std::string& text) {
  ModelDefinition model;
  ModelFileError error;
  EXPECT_TRUE(parse_model_text(text, "model.toml", model, error)) << error.message();
  return model;
}

// Stricter than == for zeros, where 0.0 and -0.0 differ, and looser for NaN, where two equal bit
// patterns match.
bool identical_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Every function and operator, each state and parameter used nonlinearly.
const char* every_function_model = R"model(
integrator = "cvodes"
states = ["x", "y", "z"]
parameters = ["a", "b"]
[constants]
c = -0.5
[equations]
x = "exp(-a * x) * y ^ 2 + log(y + 2) / (z + 3) - pow(b, x) + log10(a * y + 4) + sqrt(z * z + 1) * t"
y = "abs(x - c) + min(x, y * b) - max(z, a) + sin(x * y) * cos(z / b) + tan(0.3 * z) - tanh(a * x)"
z = "piecewise(a * x, x > 0.1, b * y * y, z <= 2, -z) + 2 ^ (a * z) - x / y"
[measurements]
components = ["x", "z"]
observables = ["x + z", "a * z + b + t"]
)model";

// A dense matrix (row-major, rows x columns) from sparse values.
std::vector<double> dense(const SparsityPattern& pattern, const std::vector<double>& values) {
  // Places outside the pattern stay 0.0, so a derivative wrongly left out of a pattern shows up as
  // a zero in the comparison with differences.
  std::vector<double> m(static_cast<size_t>(pattern.rows * pattern.columns), 0.0);
  for (int c = 0; c < pattern.columns; ++c) {
    // Two equal neighbouring starts make an empty column and no pass of this loop. An entry of row
    // 2 in column 1 of a three-column matrix goes to place 2 * 3 + 1 = 7.
    for (int k = pattern.column_starts[c]; k < pattern.column_starts[c + 1]; ++k) {
      m[static_cast<size_t>(pattern.row_indices[k] * pattern.columns + c)] = values[k];
    }
  }
  return m;
}

TEST(ModelEvaluator, SymbolicDerivativesOfEveryFunctionAgreeWithCentralDifferences) {
  ModelEvaluator e(evaluator_model(every_function_model));
  const double t = 0.7;
  // The point keeps clear of the kinks, where a central difference would straddle two branches: x
  // - c is 0.9, x is 0.4 against y * b = 2.21, z is 0.8 against a = 0.9, and the piecewise test x
  // > 0.1 has 0.3 to spare. A shift of 1e-6 crosses none of them.
  std::vector<double> x = {0.4, 1.3, 0.8}, p = {0.9, 1.7};
  // Checks one of the four Jacobians. The two flags choose the pattern, the analytic call and the
  // function that is differenced, and these three must be chosen alike.
  const auto check = [&](bool by_states, bool of_observables) {
    const int rows = of_observables ? e.observable_count() : e.state_count();
    const SparsityPattern& pattern = of_observables ? (by_states ? e.observable_state_pattern() : e.observable_parameter_pattern())
                                                    : (by_states ? e.state_jacobian_pattern() : e.parameter_jacobian_pattern());
    std::vector<double> values(static_cast<size_t>(pattern.nonzeros()));
    if (of_observables) {
      by_states ? e.observable_state_jacobian(t, x.data(), p.data(), values.data())
                : e.observable_parameter_jacobian(t, x.data(), p.data(), values.data());
    } else {
      by_states ? e.state_jacobian(t, x.data(), p.data(), values.data())
                : e.parameter_jacobian(t, x.data(), p.data(), values.data());
    }
    const std::vector<double> analytic = dense(pattern, values);
    // A reference, not a copy: evaluate reads x and p themselves, so a shift made through
    // variables reaches it.
    std::vector<double>& variables = by_states ? x : p;
    for (size_t c = 0; c < variables.size(); ++c) {
      // With h = 1e-6 the truncation error is of order h^2 = 1e-12 and rounding contributes around
      // 1e-16 / 1e-6 = 1e-10, both well under the tolerance of 1e-7 below.
      const double h = 1e-6, kept = variables[c];
      std::vector<double> up(static_cast<size_t>(rows)), down(static_cast<size_t>(rows));
      const auto evaluate = [&](std::vector<double>& out) {
        of_observables ? e.observables(t, x.data(), p.data(), out.data())
                       : e.right_hand_side(t, x.data(), p.data(), out.data());
      };
      variables[c] = kept + h;
      evaluate(up);
      variables[c] = kept - h;
      evaluate(down);
      // Put back from the kept value, since adding and subtracting h need not return the same
      // bits, and the next column must be differenced at the original point.
      variables[c] = kept;
      for (int r = 0; r < rows; ++r) {
        const double difference = (up[r] - down[r]) / (2 * h);
        // The tolerance is absolute for small derivatives and relative for large ones. The index
        // relies on the pattern having one column for each entry of variables.
        EXPECT_NEAR(analytic[static_cast<size_t>(r) * variables.size() + c], difference, 1e-7 * (1 + std::fabs(difference)))
            << (of_observables ? "observable " : "equation ") << r << (by_states ? ", state " : ", parameter ") << c;
      }
    }
  };
  check(true, false);
  check(false, false);
  check(true, true);
  check(false, true);
}

TEST(ModelEvaluator, BothJacobiansAtOnceAreTheSeparateOnesBitForBit) {
  ModelEvaluator e(evaluator_model(every_function_model));
  const double t = 0.7, x[] = {0.4, 1.3, 0.8}, p[] = {0.9, 1.7};
  std::vector<double> jx(static_cast<size_t>(e.state_jacobian_pattern().nonzeros())), jp(static_cast<size_t>(e.parameter_jacobian_pattern().nonzeros()));
  // Filled with NaN, so an entry that the combined call leaves unwritten cannot pass for a
  // computed value.
  std::vector<double> both_x(jx.size(), NAN), both_p(jp.size(), NAN);
  e.state_jacobian(t, x, p, jx.data());
  e.parameter_jacobian(t, x, p, jp.data());
  e.state_and_parameter_jacobians(t, x, p, both_x.data(), both_p.data());
  for (size_t k = 0; k < jx.size(); ++k) EXPECT_TRUE(identical_bits(jx[k], both_x[k])) << "df/dx nonzero " << k;
  for (size_t k = 0; k < jp.size(); ++k) EXPECT_TRUE(identical_bits(jp[k], both_p[k])) << "df/dp nonzero " << k;
}

// A leaf of the program builder's trees.
ExpressionNode leaf(ExpressionNode::Kind kind, int index = 0, double value = 0.0) {
  ExpressionNode node;
  node.kind = kind;
  node.index = index;
  node.value = value;
  return node;
}

ExpressionNode operation(ExpressionNode::Kind kind, ExpressionNode a, ExpressionNode b) {
  ExpressionNode node;
  node.kind = kind;
  node.operands = {std::move(a), std::move(b)};
  return node;
}

TEST(ExpressionProgram, EqualOperationsAreComputedOnceConstantsFoldedAndUnreadWorkDropped) {
  using Kind = ExpressionNode::Kind;
  const ExpressionNode x = leaf(Kind::state, 0), two = leaf(Kind::number, 0, 2.0), three = leaf(Kind::number, 0, 3.0);
  // (x * x + 2 * 3) / (x * x): one product, one sum, one quotient.
  const ExpressionNode square = operation(Kind::multiply, x, x);
  // One state and no parameters, which is why run gets a null parameter pointer below.
  ProgramBuilder builder(1, 0);
  // square is copied into the tree twice, so the builder has to recognise equal operations by
  // their content. value returns the register that holds the result.
  const int root = builder.value(operation(Kind::divide, operation(Kind::add, square, operation(Kind::multiply, two, three)), square));
  builder.value(operation(Kind::subtract, x, three));  // read by no output
  builder.output(root);
  const ExpressionProgram program = builder.finish();
  // The three are x * x, the sum with the folded 6, and the quotient; 2 * 3 and the unread x - 3
  // leave no instruction.
  EXPECT_EQ(program.instruction_count(), 3u);
  // run works in registers owned by the caller, which start from those the program hands out.
  std::vector<double> registers = program.registers();
  const double state = 0.7;
  double out = 0.0;
  program.run(0.0, &state, nullptr, registers.data(), &out);
  EXPECT_EQ(out, (state * state + 6.0) / (state * state));
}

TEST(ExpressionProgram, DerivativesByManySymbolsGrowLinearlyWithTheirCount) {
  // s0 / (s0 + s1 + ... + s29), by each symbol: about three instructions each.
  using Kind = ExpressionNode::Kind;
  constexpr int symbols = 30;
  ExpressionNode sum = leaf(Kind::parameter, 0);
  for (int j = 1; j < symbols; ++j) sum = operation(Kind::add, sum, leaf(Kind::parameter, j));
  ProgramBuilder builder(0, symbols);
  const int root = builder.value(operation(Kind::divide, leaf(Kind::parameter, 0), sum));
  builder.output(root);
  // derivatives takes one symbol's register and gives a list indexed by value register, from which
  // [root] picks the quotient's derivative. The outputs are thus the quotient first, then d/ds0,
  // d/ds1 and so on.
  for (int j = 0; j < symbols; ++j) builder.output(builder.derivatives(builder.parameter_register(j))[static_cast<size_t>(root)]);
  const ExpressionProgram program = builder.finish();
  // The quotient itself takes 30 instructions, and the bound is 150. Repeating the 29 additions
  // for each of the 30 derivatives would alone cost 870.
  EXPECT_LT(program.instruction_count(), static_cast<size_t>(5 * symbols));
  // All symbols at 0.5 give S = 30 * 0.5 = 15; out has one place for the quotient and one for each
  // derivative.
  std::vector<double> p(symbols, 0.5), registers = program.registers(), out(symbols + 1);
  program.run(0.0, nullptr, p.data(), registers.data(), out.data());
  // d/ds0 = (S - s0) / S^2, d/dsj = -s0 / S^2 with S = 15.
  EXPECT_NEAR(out[1], 14.5 / 225.0, 1e-15);
  EXPECT_NEAR(out[2], -0.5 / 225.0, 1e-15);
}

TEST(ModelEvaluator, AMassActionModelsJacobianHoldsOnlyTheStructuralNonzeros) {
  ModelEvaluator e(evaluator_model(R"(
states = ["a", "b", "c", "d"]
parameters = ["k1", "k2"]
[equations]
a = "-k1 * a * b"
b = "-k1 * a * b"
c = "k1 * a * b - k2 * c"
d = "k2 * c"
[measurements]
components = ["d"]
observables = ["d"]
)"));
  const SparsityPattern& jx = e.state_jacobian_pattern();
  // Columns a and b hold rows 0 to 2, column c rows 2 and 3. No equation reads d, so its column is
  // empty and the last two starts are both 8.
  EXPECT_EQ(jx.column_starts, (std::vector<int>{0, 3, 6, 8, 8}));
  EXPECT_EQ(jx.row_indices, (std::vector<int>{0, 1, 2, 0, 1, 2, 2, 3}));
  const SparsityPattern& jp = e.parameter_jacobian_pattern();
  EXPECT_EQ(jp.column_starts, (std::vector<int>{0, 3, 5}));
  EXPECT_EQ(jp.row_indices, (std::vector<int>{0, 1, 2, 2, 3}));
  // d(-k1 a b)/da = -k1 b, exactly.
  const double x[] = {2.0, 3.0, 5.0, 7.0}, p[] = {0.25, 0.5};
  std::vector<double> values(8);
  e.state_jacobian(0.0, x, p, values.data());
  EXPECT_EQ(values[0], -0.25 * 3.0);
  // Entry 6 is the first of column c, in row 2: the derivative of k1 * a * b - k2 * c by c, which
  // is -k2.
  EXPECT_EQ(values[6], -0.5);
}

TEST(ModelEvaluator, InitialValuesFollowTheirParametersWithTheirDerivatives) {
  const ModelDefinition model = evaluator_model(R"(
integrator = "cvodes"
states = ["m", "n"]
parameters = ["m0", "k"]
[initial_values]
m = "2 * m0 ^ 2"
[equations]
m = "-k * m"
n = "k * m"
[measurements]
components = ["n"]
observables = ["n"]
)");
  // The second argument supplies a start for states without an expression: n takes 4.5, while m's
  // 0.0 gives way to 2 * m0 ^ 2 = 2 * 9 = 18.
  ModelEvaluator e(model, {0.0, 4.5});
  const double p[] = {3.0, 0.1};
  double x0[2];
  e.initial_state(p, x0);
  EXPECT_EQ(x0[0], 18.0);
  EXPECT_EQ(x0[1], 4.5);  // from the fallback
  const SparsityPattern& pattern = e.initial_state_pattern();
  // ASSERT, because the Jacobian call below writes its nonzeros into the single double d.
  ASSERT_EQ(pattern.nonzeros(), 1);
  EXPECT_EQ(pattern.row_indices[0], 0);
  EXPECT_EQ(pattern.column_starts, (std::vector<int>{0, 1, 1}));
  double d = 0.0;
  e.initial_state_jacobian(p, &d);
  // 4 * m0 at m0 = 3; k does not enter, hence its empty column.
  EXPECT_EQ(d, 12.0);
}

TEST(ModelEvaluator, TheShippedModelsSlopesAndObservablesAreTheCompiledModulesBits) {
  for (const char* name : {"example.toml", "predator_prey.toml", "enzyme_hill.toml"}) {
    ModelDefinition model;
    ModelFileError error;
    ASSERT_TRUE(read_model_file(std::filesystem::path(MODELS_DIR) / name, model, error)) << error.message();
    std::string problem;
    const auto module = ModelModule::load(model, problem, MODULE_CACHE_DIR);
    ASSERT_TRUE(module != nullptr) << problem;
    ModelEvaluator e(model);
    const size_t n = model.states.size(), m = model.components.size();
    std::vector<double> x(n), p(model.parameters.size()), compiled(n), interpreted(n);
    // States 0.3, 1.0, 1.7, ... and parameters 1.1, 1.47, 1.84, ... differ from one another, so
    // that a swapped index changes the results.
    for (size_t i = 0; i < n; ++i) x[i] = 0.3 + 0.7 * static_cast<double>(i);
    for (size_t j = 0; j < p.size(); ++j) p[j] = 1.1 + 0.37 * static_cast<double>(j);
    module->slope(x.data(), p.data(), 0.25, compiled.data());
    e.right_hand_side(0.25, x.data(), p.data(), interpreted.data());
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(identical_bits(compiled[i], interpreted[i])) << name << " state " << i;
    std::vector<double> components(m), observed(model.observables.size()), evaluated(model.observables.size());
    // The module's observe takes the measured components in the model's order, while the evaluator
    // picks them out of the whole state itself.
    for (size_t k = 0; k < m; ++k) components[k] = x[static_cast<size_t>(model.components[k])];
    module->observe(components.data(), observed.data());
    e.observables(0.25, x.data(), p.data(), evaluated.data());
    for (size_t k = 0; k < observed.size(); ++k) EXPECT_TRUE(identical_bits(observed[k], evaluated[k])) << name << " observable " << k;
  }
}

TEST(ModelFile, IntegrationKeysAreReadAndBadOnesRefusedWithOneLineNamingTheKey) {
  const std::string body = R"(
states = ["x", "y"]
parameters = ["a"]
[equations]
x = "-a * x"
y = "a * x"
[measurements]
components = ["y"]
observables = ["y"]
)";
  // Goes in front of the body, since in TOML a key written after a table header belongs to that
  // table. The tables of initial and parameter values follow the body for the same reason.
  const std::string adaptive = "integrator = \"cvodes\"\n";
  const ModelDefinition plain = evaluator_model(body);
  EXPECT_EQ(plain.integrator, ModelDefinition::Integrator::rk4);
  EXPECT_EQ(plain.canonical_text.find("integrator"), std::string::npos);
  const ModelDefinition tuned = evaluator_model(adaptive + "relative_tolerance = 1e-10\nabsolute_tolerance = 1e-20\n" + body +
                                                "[initial_values]\nx = 1.5\n[parameter_values]\na = 0.04\n");
  EXPECT_EQ(tuned.integrator, ModelDefinition::Integrator::cvodes);
  EXPECT_EQ(tuned.relative_tolerance, 1e-10);
  EXPECT_EQ(tuned.absolute_tolerance, 1e-20);
  // initial_values has a place for each state, empty when the file gives none; ASSERT guards the
  // dereference below.
  ASSERT_TRUE(tuned.initial_values[0].has_value());
  EXPECT_EQ(tuned.initial_values[0]->value, 1.5);
  EXPECT_FALSE(tuned.initial_values[1].has_value());
  EXPECT_EQ(tuned.parameter_values[0], 0.04);
  // expected is a part of the message, so some entries stop in mid-sentence. Columns count from 1
  // inside the quoted expression: in "2 * y" the y is column 5.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"zero tolerance", adaptive + "relative_tolerance = 0\n" + body, "model.toml: relative_tolerance: must be greater than zero"},
      {"negative tolerance", adaptive + "absolute_tolerance = -1e-9\n" + body, "model.toml: absolute_tolerance: must be greater"},
      {"infinite tolerance", adaptive + "absolute_tolerance = inf\n" + body, "model.toml: absolute_tolerance: is not a finite number"},
      {"not-a-number tolerance", adaptive + "relative_tolerance = nan\n" + body, "model.toml: relative_tolerance: is not a finite"},
      {"tolerance on an rk4 model", "relative_tolerance = 1e-9\n" + body, "model.toml: relative_tolerance: is a setting of the cvodes"},
      {"absolute tolerance on an rk4 model", "absolute_tolerance = 1e-12\n" + body,
       "model.toml: absolute_tolerance: is a setting of the cvodes"},
      {"unknown integrator", "integrator = \"euler\"\n" + body, "model.toml: integrator: must be \"rk4\" or \"cvodes\""},
      {"initial value of no state", body + "[initial_values]\nq = 1\n", "model.toml: initial_values.q: 'q' is not a state"},
      {"initial value of a state", body + "[initial_values]\nx = \"2 * y\"\n", "model.toml: initial_values.x: column 5: the state 'y'"},
      {"initial value of the time", body + "[initial_values]\nx = \"a * t\"\n", "model.toml: initial_values.x: 't' in an initial"},
      {"parameter value of no parameter", body + "[parameter_values]\nb = 1\n", "model.toml: parameter_values.b: 'b' is not a parameter"},
      {"parameter value not a number", body + "[parameter_values]\na = \"a\"\n", "model.toml: parameter_values.a: must be a number"},
      {"parameter in an rk4 observable", "states = [\"x\"]\nparameters = [\"a\"]\n[equations]\nx = \"-a * x\"\n"
                                         "[measurements]\ncomponents = [\"x\"]\nobservables = [\"x + a\"]\n",
       "the parameter 'a' in an observable"},
  };
  for (const auto& c : cases) {
    ModelDefinition model;
    ModelFileError error;
    EXPECT_FALSE(parse_model_text(c.text, "model.toml", model, error)) << c.name;
    const std::string message = error.message();
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace estimator
