// The model file and its expressions: what is read, what is refused, and
// the canonical text that identifies a model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usermodel/expression.h"
#include "usermodel/model_definition.h"
#include "usermodel/sha256.h"
#include "test_support.h"

namespace estimator {
namespace {

// A two-state model with every section; a case replaces one part.
struct ModelParts {
  std::string states = R"(["x", "y"])";
  std::string parameters = R"(["a", "b"])";
  // Empty unless a case sets it. Top-level keys or a whole table such as [constants] go here;
  // text() places them ahead of [equations], because in TOML a key written after a table header
  // belongs to that table.
  std::string settings;
  // Each equation ends with a newline, so a case can append another with += and have it start on a
  // line of its own.
  std::string equations = "x = \"a * x - b * x * y\"\ny = \"b * x * y - y\"\n";
  std::string components = R"(["x"])";
  std::string observables = R"(["x"])";

  std::string text() const {
    return "states = " + states + "\nparameters = " + parameters + "\n" + settings + "\n[equations]\n" + equations +
           "\n[measurements]\ncomponents = " + components + "\nobservables = " + observables + "\n";
  }
};

// Fixes the source name to model.toml, the prefix that the refused cases look for at the start of
// their messages.
bool parse(const std::string& text, ModelDefinition& model, ModelFileError& error) {
  return parse_model_text(text, "model.toml", model, error);
}

TEST(ModelFile, TheExampleFileDescribesTheBuiltInModelsShape) {
  ModelDefinition model;
  ModelFileError error;
  // MODELS_DIR has to expand to a string literal, since it is joined to the file name at compile
  // time. ASSERT ends the test here because the checks below read the model.
  ASSERT_TRUE(read_model_file(MODELS_DIR "/example.toml", model, error)) << error.message();
  EXPECT_EQ(model.states.size(), 6u);
  EXPECT_EQ(model.parameters, (std::vector<std::string>{"lambda_1", "lambda_2", "k_1", "k_2"}));
  EXPECT_EQ(model.components, (std::vector<int>{0, 2, 4, 5}));
  // These numbers are positions in components, not states: 1 and 3 are not among the measured
  // states above. So {0, 1} adds components[0] and components[1], which are states 0 and 2.
  EXPECT_EQ(model.observable_sums, (std::vector<std::vector<int>>{{0, 1}, {2}, {3}}));
  EXPECT_EQ(model.final_time, 100.0);
  EXPECT_EQ(model.steps, 10000);
  EXPECT_EQ(model.variance_divisor, 11.0);
}

TEST(ModelFile, TheShippedModelsAreValid) {
  for (const char* name : {"predator_prey.toml", "enzyme_hill.toml", "fast_binding.toml"}) {
    ModelDefinition model;
    ModelFileError error;
    // EXPECT lets the loop go on, so one invalid file does not hide the result for the others.
    EXPECT_TRUE(read_model_file(std::string(MODELS_DIR "/") + name, model, error)) << error.message();
  }
}

TEST(ModelFile, CanonicalTextIgnoresLayoutAndNumberSpellingButNotValuesOrGrouping) {
  // Checks with EXPECT because gtest's ASSERT macros return without a value, which does not
  // compile in a lambda that returns a model.
  const auto model_with = [](const std::string& equations) {
    ModelParts parts;
    parts.equations = equations;
    ModelDefinition model;
    ModelFileError error;
    EXPECT_TRUE(parse(parts.text(), model, error)) << error.message();
    return model;
  };
  const ModelDefinition plain = model_with("x = \"0.5 * a * x - b * x * y\"\ny = \"b * x * y - y\"\n");
  // Differs from plain in the order of the equations, a comment, the spelling 5e-1 and parentheses
  // that only repeat the left-to-right grouping: 0.5 * a * x already means (0.5 * a) * x.
  const ModelDefinition respelled =
      model_with("y = \"((b*x)*y) - y\"\n# a comment\nx = \"(5e-1*a)*x - (b*x)*y\"\n");
  // This literal reads as the next double above 0.5, which is 0.5 + 2^-53. A canonical text
  // printed with too few digits would give two different models the same identity.
  const ModelDefinition other_value = model_with("x = \"0.5000000000000001 * a * x - b * x * y\"\ny = \"b * x * y - y\"\n");
  // Equal in algebra, but floating-point multiplication is not associative, so the grouping has to
  // stay part of the identity.
  const ModelDefinition other_grouping = model_with("x = \"0.5 * (a * x) - b * x * y\"\ny = \"b * x * y - y\"\n");
  EXPECT_EQ(plain.canonical_text, respelled.canonical_text);
  EXPECT_NE(plain.canonical_text, other_value.canonical_text);
  EXPECT_NE(plain.canonical_text, other_grouping.canonical_text);
  // The canonical text is itself a model file with the same canonical text.
  ModelDefinition reread;
  ModelFileError error;
  // The model with the awkward constant makes the round trip, so losing even the last bit of a
  // number on the way out or in would change the text.
  ASSERT_TRUE(parse(other_value.canonical_text, reread, error)) << error.message();
  EXPECT_EQ(reread.canonical_text, other_value.canonical_text);
}

// Expressions re-printed fully parenthesised: the grouping the parser chose.
TEST(ModelExpressions, GroupingFollowsTheWrittenOrderAndCsNumbers) {
  // Takes a to d as states 0 to 3 and refuses every other name. The cases below also use t, so the
  // time has to be recognised without this resolver accepting it.
  const NameResolver names = [](const std::string& name, NameMeaning& meaning, std::string&) {
    if (name.size() != 1 || name[0] < 'a' || name[0] > 'd') return false;
    meaning = {ExpressionNode::Kind::state, name[0] - 'a', 0.0};
    return true;
  };
  // The inverse of the resolver: state 0 prints as a, state 3 as d. The kind can be ignored
  // because the resolver hands out states only.
  const auto print = [](ExpressionNode::Kind, int i) { return std::string(1, static_cast<char>('a' + i)); };
  // Numbers print as hexadecimal floats, which show a double exactly: 0x1p+1 is 2, 0x1.8p+1 is 3
  // and 0x1p+4 is 16. The row -a ^ 2 keeps the sign outside the power, so a = 3 would give -9 and
  // not 9, while a sign may still open an exponent or the right side of a product.
  const struct {
    const char* text;
    const char* canonical;
  } cases[] = {
      {"a - b - c", "((a - b) - c)"},
      {"a / b * c", "((a / b) * c)"},
      {"a + b * c", "(a + (b * c))"},
      {"-a ^ 2", "(-(a ^ 0x1p+1))"},
      {"a ^ -b", "(a ^ (-b))"},
      {"a * -b", "(a * (-b))"},
      {"1e-3 + .5 + 2. + 0x1.8p1 + 0x10", "((((0x1.0624dd2f1a9fcp-10 + 0x1p-1) + 0x1p+1) + 0x1.8p+1) + 0x1p+4)"},
      {"min(a, max(b, t)) + pow(c, 3) + log10(d)", "((min(a, max(b, t)) + pow(c, 0x1.8p+1)) + log10(d))"},
      {"piecewise(a, b < c + 1, -a, t >= 2, 0)", "piecewise(a, (b < (c + 0x1p+0)), (-a), (t >= 0x1p+1), 0x0p+0)"},
  };
  for (const auto& c : cases) {
    ExpressionNode root;
    ExpressionError error;
    // A failed parse ends the test, since the tree printed on the next line means something only
    // after a successful one.
    ASSERT_TRUE(parse_expression(c.text, names, root, error)) << c.text << ": " << error.problem;
    EXPECT_EQ(canonical_expression(root, print), c.canonical) << c.text;
  }
}

// The documented depth is the parser's: a hundred nested parentheses (or
// calls, or signs) are read, the hundred-and-first is refused.
TEST(ModelExpressions, AHundredLevelsOfNestingAreReadAndOneMoreIsRefused) {
  const NameResolver names = [](const std::string& name, NameMeaning& meaning, std::string&) {
    meaning = {ExpressionNode::Kind::state, 0, 0.0};
    return name == "a";
  };
  // Wraps the text once per level: two levels of exp( give exp(exp(a)), and two signs with an
  // empty close give --a.
  const auto nested = [](int levels, const std::string& open, const std::string& close) {
    std::string text = "a";
    for (int i = 0; i < levels; ++i) text = open + text + close;
    return text;
  };
  // Only the first pair spells out its type. The element type of the list is deduced from it, as a
  // bare braced pair has no type of its own.
  for (const auto& [open, close] : {std::pair<std::string, std::string>{"(", ")"}, {"exp(", ")"}, {"-", ""}}) {
    ExpressionNode root;
    ExpressionError error;
    EXPECT_TRUE(parse_expression(nested(max_expression_depth, open, close), names, root, error))
        << open << ": " << error.problem;
    ExpressionError deeper;
    EXPECT_FALSE(parse_expression(nested(max_expression_depth + 1, open, close), names, root, deeper)) << open;
    // The input is built from max_expression_depth but the message is matched with a literal 100,
    // so a change of the constant fails here until this text is changed too.
    EXPECT_NE(deeper.problem.find("nested deeper than 100 levels"), std::string::npos) << deeper.problem;
  }
}

// Every bad model file gives one line naming the file, the key and, inside
// an expression, the line and column.
TEST(ModelFile, BadModelFilesAreRefusedWithOneLineNamingTheKeyAndPosition) {
  // Every call starts from fresh default parts, so one row's change cannot reach another. The auto
  // parameter accepts a different lambda for each row, with or without captures.
  const auto with = [](auto change) {
    ModelParts parts;
    change(parts);
    return parts.text();
  };
  std::string many_states = "[";
  // Counts up to and including the maximum, which gives one state too many. The equations still
  // define only x and y, so the expected message also requires the count to be reported ahead of
  // the missing equations.
  for (int i = 0; i <= max_model_states; ++i) many_states += (i ? ", \"s" : "\"s") + std::to_string(i) + "\"";
  many_states += "]";
  // At 20,001 bytes this stays under the 65536-byte limit, so the depth is what gets reported. The
  // hundred-and-first parenthesis stands at column 101 and the expected position is the column
  // after it, 102.
  const std::string deep = std::string(10000, '(') + "x" + std::string(10000, ')');
  // A single addition spread over 1,000,004 bytes, so neither the nesting nor the chain limit can
  // be the reason for the refusal.
  const std::string huge = "x" + std::string(1000000, ' ') + "+ y";
  std::string long_chain = "x";
  // Each addition takes the whole chain so far as its left operand, so the path grows by one
  // operation per term without any parentheses. The k-th plus sign stands at column 4k - 1, which
  // puts the thousandth at the expected column 3999.
  for (int i = 0; i < max_expression_height; ++i) long_chain += " + x";
  // The expected text is a fragment of the message. Columns count from 1 inside the expression,
  // not along the file's line: "a * (x - b" has ten characters, so its unclosed parenthesis is
  // reported at column 11, just past the end.
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } cases[] = {
      {"TOML syntax", "states = [\"x\"", "model.toml: line "},
      {"unknown key", with([](ModelParts& p) { p.settings = "stats = 1"; }), "model.toml: stats: unknown key"},
      {"expression syntax", with([](ModelParts& p) { p.equations = "x = \"a * (x - b\"\ny = \"y\""; }),
       "model.toml: equations.x: line 5, column 11: a '(' without its ')'"},
      {"unknown name", with([](ModelParts& p) { p.equations = "x = \"a * z\"\ny = \"y\""; }),
       "equations.x: line 5, column 5: unknown name 'z'"},
      {"unknown function", with([](ModelParts& p) { p.equations = "x = \"foo(x)\"\ny = \"y\""; }),
       "column 1: unknown function 'foo'"},
      {"wrong argument count", with([](ModelParts& p) { p.equations = "x = \"pow(x)\"\ny = \"y\""; }),
       "pow takes 2 arguments, not 1"},
      {"state without equation", with([](ModelParts& p) { p.equations = "x = \"x\""; }),
       "equations: no equation for the state 'y'"},
      {"equation for no state", with([](ModelParts& p) { p.equations += "z = \"x\""; }),
       "equations.z: an equation for 'z', which is not a state"},
      {"duplicate name", with([](ModelParts& p) { p.parameters = R"(["a", "x"])"; }),
       "parameters: the name 'x' is used twice"},
      {"constant named like a state", with([](ModelParts& p) { p.settings = "[constants]\ny = 2.0"; }),
       "constants.y: the name 'y' is used twice"},
      {"name that is a function", with([](ModelParts& p) { p.states = R"(["exp", "y"])"; }),
       "states: 'exp' is a function"},
      {"name that is the time", with([](ModelParts& p) { p.parameters = R"(["t", "b"])"; }),
       "parameters: 't' is the time"},
      {"name that smuggles code", with([](ModelParts& p) { p.states = R"(["x\"); system(\"id", "y"])"; }),
       "is not a name"},
      {"expression that smuggles code", with([](ModelParts& p) { p.equations = "x = \"x; }\"\ny = \"y\""; }),
       "column 2: unexpected ';'"},
      {"zero states", with([](ModelParts& p) { p.states = "[]"; }), "states: must list at least one name"},
      {"zero steps", with([](ModelParts& p) { p.settings = "steps = 0"; }), "steps: must be from 1 to"},
      {"no observables", with([](ModelParts& p) { p.observables = "[]"; }),
       "measurements.observables: must list at least one expression"},
      {"too many states", with([&](ModelParts& p) { p.states = many_states; }),
       "more than the " + std::to_string(max_model_states) + " a model may have"},
      {"10,000 nested parentheses", with([&](ModelParts& p) { p.equations = "x = \"" + deep + "\"\ny = \"y\""; }),
       "equations.x: line 5, column 102: nested deeper than 100 levels"},
      {"1 MB expression", with([&](ModelParts& p) { p.equations = "x = \"" + huge + "\"\ny = \"y\""; }),
       "equations.x: line 5, column 1: longer than 65536 bytes"},
      {"a chain of 1,000 additions", with([&](ModelParts& p) { p.equations = "x = \"" + long_chain + "\"\ny = \"y\""; }),
       "column 3999: more than 1000 operations on one path"},
      {"observable of an unmeasured state", with([](ModelParts& p) { p.observables = R"(["x + y"])"; }),
       "measurements.observables[0]: line 10, column 5: the state 'y' is not measured"},
      {"observable of the time", with([](ModelParts& p) { p.observables = R"(["x * t"])"; }),
       "column 5: 't' in an observable"},
      {"number out of range", with([](ModelParts& p) { p.equations = "x = \"1e400 * x\"\ny = \"y\""; }),
       "column 1: the number 1e400 is out of the range of a double"},
      {"octal-looking integer", with([](ModelParts& p) { p.equations = "x = \"010 * x\"\ny = \"y\""; }),
       "leading zero"},
      {"comparison outside piecewise", with([](ModelParts& p) { p.equations = "x = \"x < 2\"\ny = \"y\""; }),
       "column 3: a comparison stands only as a condition of piecewise"},
      {"piecewise without otherwise",
       with([](ModelParts& p) { p.equations = "x = \"piecewise(x, x < 1)\"\ny = \"y\""; }),
       "column 1: piecewise takes pairs of a value and a condition"},
      {"piecewise condition without comparison",
       with([](ModelParts& p) { p.equations = "x = \"piecewise(x, x, 1)\"\ny = \"y\""; }),
       "column 13: a piecewise condition needs a comparison"},
      {"chained power", with([](ModelParts& p) { p.equations = "x = \"x ^ 2 ^ 3\"\ny = \"y\""; }), "a chained power"},
      {"not ASCII", with([](ModelParts& p) { p.settings = "# \xc3\xa9"; }), "model.toml: line 3: a character that is not ASCII"},
      {"infinite final time", with([](ModelParts& p) { p.settings = "final_time = inf"; }),
       "final_time: is not a finite number"},
  };
  for (const auto& c : cases) {
    ModelDefinition model;
    ModelFileError error;
    EXPECT_FALSE(parse(c.text, model, error)) << c.name;
    const std::string message = error.message();
    // With a start position of 0, rfind can match only at the front, so this tests for a prefix.
    // It holds for every row, which lets the expected fragments leave the file name out.
    EXPECT_EQ(message.rfind("model.toml: ", 0), 0u) << c.name << ": " << message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.name;
  }
}

// The clash is refused by read_model_file only; parse_model_text accepts the very same text, and
// the loop checks both.
TEST(ModelFile, NamesThatWouldRepeatAResultColumnAreRefusedNamingTheFile) {
  const auto with = [](auto change) {
    ModelParts parts;
    change(parts);
    return parts.text();
  };
  // Takes the whole TOML array. The default equations use a and b, so each list keeps these two
  // and adds the name under test.
  const auto parameters = [&](const char* list) { return with([&](ModelParts& p) { p.parameters = list; }); };
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {parameters(R"(["a", "b", "plan"])"), "parameters: the parameter 'plan' would repeat the column 'plan' of the rows' export"},
      {parameters(R"(["a", "b", "relative_error_a"])"), "the parameter 'relative_error_a' would repeat the column 'relative_error_a' of the rows' export"},
      {parameters(R"(["a", "b", "variance_estimate_1"])"), "'variance_estimate_1' of the rows' export"},
      {parameters(R"(["a", "b", "wald_quantile_a"])"), "'wald_quantile_a' of the rows' export"},
      {parameters(R"(["a", "b", "quantity"])"), "the parameter 'quantity' would repeat the column 'quantity' of fisher.csv"},
      {parameters(R"(["a", "b", "row"])"), "of fisher.csv"},
      {parameters(R"(["a", "b", "misfit"])"), "the parameter 'misfit' would repeat the column 'misfit' of profile.csv"},
      {parameters(R"(["a", "b", "parameter"])"), "of profile.csv"},
      {with([](ModelParts& p) {
         // The sum x + y is labelled x_plus_y, the same as the state added here, so two
         // observables would claim one column. All three states are measured because an observable
         // may use measured states only.
         p.states = R"(["x", "y", "x_plus_y"])";
         p.equations += "x_plus_y = \"x\"\n";
         p.components = R"(["x", "y", "x_plus_y"])";
         p.observables = R"(["x + y", "x_plus_y"])";
       }),
       "measurements.observables: the observable labelled 'x_plus_y' would repeat the column 'exact_x_plus_y' of fit.csv"},
      {with([](ModelParts& p) {
         // Renaming a state means replacing its equation, component and observable as well;
         // otherwise the model would be refused for another reason than the column.
         p.states = R"(["designed", "y"])";
         p.equations = "designed = \"a * designed\"\ny = \"y\"\n";
         p.components = R"(["designed"])";
         p.observables = R"(["designed"])";
       }),
       "the observable labelled 'designed' would repeat the column 'designed' of design_trajectory.csv"},
  };
  // read_model_file needs a real file. All cases write to the same path in turn, so each must be
  // read before the next overwrites it.
  test_support::ScratchDirectory scratch("model_column_clash");
  const std::filesystem::path file = scratch.path() / "model.toml";
  for (const auto& c : cases) {
    ModelDefinition model;
    ModelFileError error;
    test_support::write_file(file, c.text);
    EXPECT_FALSE(read_model_file(file, model, error)) << c.expected;
    // Here the prefix is the full path that was passed in. The message has to be checked before
    // the parse below, which is given the same error object.
    EXPECT_EQ(error.message().rfind(file.string() + ": ", 0), 0u) << error.message();
    EXPECT_NE(error.message().find(c.expected), std::string::npos) << c.expected << " got: " << error.message();
    // A study's stored text of such a model still reads: its results stay readable.
    EXPECT_TRUE(parse(c.text, model, error)) << error.message();
  }
  // Names that only look alike stay valid.
  ModelDefinition model;
  ModelFileError error;
  // A clash needs the whole column name: plans is not plan, and relative_error lacks the parameter
  // name that makes relative_error_a a column.
  test_support::write_file(file, parameters(R"(["a", "b", "plans", "relative_error"])"));
  EXPECT_TRUE(read_model_file(file, model, error)) << error.message();
}

TEST(ModelFile, ValuesOfTheWrongLengthForTheModelAreRefused) {
  ModelDefinition model;
  ModelFileError error;
  ASSERT_TRUE(parse(ModelParts{}.text(), model, error)) << error.message();
  EXPECT_TRUE(check_model_state_count(model, 2, "study.toml", "initial_state", error));
  EXPECT_FALSE(check_model_state_count(model, 6, "study.toml", "initial_state", error));
  EXPECT_EQ(error.message(), "study.toml: initial_state: 6 numbers for the model's 2 states");
  // An empty key drops its part of the message, leaving only the file name before the count.
  EXPECT_FALSE(check_model_parameter_count(model, 4, "exact_parameters.txt", "", error));
  EXPECT_EQ(error.message(), "exact_parameters.txt: 4 numbers for the model's 2 parameters");
}

}  // namespace
}  // namespace estimator

namespace estimator {
namespace {

// The cache key and a module's identity: the published test vectors, with
// messages that end before, across and after the 56-byte padding boundary.
TEST(ModuleDigest, Sha256GivesThePublishedDigests) {
  // The lengths are 0, 3, 56 and 1000 bytes. SHA-256 appends a marker byte and an 8-byte length,
  // so at most 55 bytes fit into one 64-byte block with them; the 56-byte message needs a second
  // block.
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
  };
  // A failure reports the length, which tells the cases apart without printing a thousand letters.
  for (const auto& c : cases) EXPECT_EQ(sha256_hex(c.message), c.digest) << c.message.size() << " bytes";
}

}  // namespace
}  // namespace estimator
