// SBML import: the equations it amounts to (checked by hand on a small
// model), its canonical model file reading back to the same model over the
// shared test-suite cases, and the bad-input table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "usermodel/model_definition.h"
#include "usermodel/model_evaluator.h"
#include "usermodel/sbml_import.h"
#include "usermodel/sbml_names.h"

namespace estimator {
namespace {

// Puts the body inside the model element, so it has to supply the model's children in SBML's
// order. The XML declaration and its newline take 39 characters, a length the external entity case
// below relies on when it cuts them off.
std::string sbml(const std::string& body) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<sbml xmlns="http://www.sbml.org/sbml/level3/version1/core" level="3" version="1">
<model id="m">)" + body + "</model></sbml>\n";
}

// Compartment of size 2; A -> 2 B at rate k1 * A (A a concentration); A
// given as an amount; B's start and a rule-made parameter from
// assignments; a parameter `t` and one named like a function.
const char* small_model = R"(
<listOfCompartments><compartment id="cell" size="2" constant="true" spatialDimensions="3"/></listOfCompartments>
<listOfSpecies>
  <species id="A" compartment="cell" initialAmount="6" hasOnlySubstanceUnits="false" boundaryCondition="false" constant="false"/>
  <species id="B" compartment="cell" initialConcentration="0" hasOnlySubstanceUnits="false" boundaryCondition="false" constant="false"/>
  <species id="C" compartment="cell" initialAmount="1" hasOnlySubstanceUnits="true" boundaryCondition="true" constant="false"/>
</listOfSpecies>
<listOfParameters>
  <parameter id="k1" value="0.5" constant="true"/>
  <parameter id="t" value="3" constant="true"/>
  <parameter id="exp" value="0" constant="false"/>
</listOfParameters>
<listOfInitialAssignments>
  <initialAssignment symbol="B"><math xmlns="http://www.w3.org/1998/Math/MathML"><apply><times/><ci>k1</ci><cn>4</cn></apply></math></initialAssignment>
</listOfInitialAssignments>
<listOfRules>
  <assignmentRule variable="exp"><math xmlns="http://www.w3.org/1998/Math/MathML"><apply><plus/><ci>t</ci><ci>k1</ci></apply></math></assignmentRule>
</listOfRules>
<listOfReactions>
  <reaction id="r" reversible="false" fast="false">
    <listOfReactants><speciesReference species="A" stoichiometry="1" constant="true"/></listOfReactants>
    <listOfProducts><speciesReference species="B" stoichiometry="2" constant="true"/></listOfProducts>
    <kineticLaw><math xmlns="http://www.w3.org/1998/Math/MathML">
      <apply><times/><ci>k1</ci><ci>A</ci><apply><divide/><ci>exp</ci><cn>3.5</cn></apply></apply>
    </math></kineticLaw>
  </reaction>
</listOfReactions>)";

// The expected values come from arithmetic on small_model, not from stored output, so a change to
// that model means working them out again here. The right-hand side is evaluated at the model's
// own initial state, which ties the two checks together.
TEST(SbmlImport, ASmallModelGivesTheEquationsWorkedByHand) {
  SbmlImport imported;
  SbmlError error;
  ASSERT_TRUE(import_sbml_text(sbml(small_model), "small.xml", imported, error)) << error.message();
  const ModelDefinition& m = imported.model;
  // States keep the order of the species list. The indices into x0 and f below, and the component
  // index in the last test, depend on it.
  EXPECT_EQ(m.states, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_EQ(m.parameters, (std::vector<std::string>{"k1", "t_"}));  // `exp` is a rule, `t` renamed
  // At A = 3 (6 / 2), the rate is k1 A (t + k1) / 3.5 = 0.5 * 3 * 1 = 1.5
  // per unit of time in amount: A falls by 1.5 / 2, B rises by 2 * 1.5 / 2.
  ModelEvaluator evaluator(m);
  // Same order as m.parameters: k1 first, then the renamed t.
  const std::vector<double> p = {0.5, 3.0};
  std::vector<double> x0(3), f(3);
  evaluator.initial_state(p.data(), x0.data());
  // A is an amount of 6 in a size of 2, so it starts at 3. B's initial assignment, k1 * 4 = 2,
  // wins over its initialConcentration of 0. C has only substance units, so its amount of 1 is not
  // divided by the size.
  EXPECT_EQ(x0, (std::vector<double>{3.0, 2.0, 1.0}));
  evaluator.right_hand_side(0.0, x0.data(), p.data(), f.data());
  EXPECT_DOUBLE_EQ(f[0], -0.75);
  EXPECT_DOUBLE_EQ(f[1], 1.5);
  EXPECT_EQ(f[2], 0.0);  // a boundary species
  // Without a measurements section there is one component for each of the three states.
  EXPECT_EQ(m.components.size(), 3u);
}

// Compares canonical texts instead of fields: if writing, parsing and writing again yields the
// same text, nothing that the text expresses was lost on the way.
TEST(SbmlImport, TheCanonicalModelFileReadsBackToTheSameModel) {
  SbmlImport imported;
  SbmlError error;
  ASSERT_TRUE(import_sbml_text(sbml(small_model), "small.xml", imported, error)) << error.message();
  ModelDefinition reread;
  ModelFileError file_error;
  ASSERT_TRUE(parse_model_text(imported.model.canonical_text, "model.toml", reread, file_error)) << file_error.message();
  EXPECT_EQ(reread.canonical_text, imported.model.canonical_text);
  // Over the shared suite's cases: every one imported reads back.
  const std::filesystem::path cases = SHARED_DIR "/sbml-test-suite/cases";
  // Comes after the small model's round trip, so that part is still checked where the shared cases
  // are absent.
  if (!std::filesystem::is_directory(cases)) GTEST_SKIP() << cases << " is absent";
  int imported_count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(cases)) {
    // The iterator throws on a path that is not a directory, so the cases directory may hold
    // nothing but directories.
    for (const auto& file : std::filesystem::directory_iterator(entry.path())) {
      if (file.path().extension() != ".xml") continue;
      SbmlImport one;
      // A file the importer refuses is passed over, since this test is about what does import. The
      // count at the end keeps the test from passing when nearly everything is refused.
      if (!import_sbml_file(file.path(), one, error)) continue;
      // Counts files, not cases: a case directory with several .xml files can add more than one.
      ++imported_count;
      ModelDefinition back;
      ASSERT_TRUE(parse_model_text(one.model.canonical_text, "model.toml", back, file_error))
          << file.path() << ": " << file_error.message();
      EXPECT_EQ(back.canonical_text, one.model.canonical_text) << file.path();
    }
  }
  EXPECT_GT(imported_count, 500);
}

// Each level adds one element of depth, because the minus is a sibling of its operand. Inside
// small_model six elements already enclose the law, so a depth of 150 reaches 157 with the
// innermost number. That stays under the limit of 200 and gets as far as the model's own
// expression check, while 10,000 does not.
std::string nested_minus(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<apply><minus/>";
  text += "<cn>1</cn>";
  for (int i = 0; i < depth; ++i) text += "</apply>";
  return text;
}

// All operands sit side by side under a single plus, so the XML stays shallow however many there
// are. Even positions hold 1 and odd ones A: three operands give 1 + A + 1.
std::string sum_of(int operands) {
  std::string terms = "<apply><plus/>";
  for (int i = 0; i < operands; ++i) terms += i % 2 ? "<ci>A</ci>" : "<cn>1</cn>";
  return terms + "</apply>";
}

// Swaps the kinetic law of small_model for another one, which inherits the MathML namespace from
// the surrounding math element. The searched text must match small_model character for character;
// if it is not found, replace throws std::out_of_range.
std::string with_law(const std::string& law) {
  std::string body = small_model;
  const std::string old = R"(<apply><times/><ci>k1</ci><ci>A</ci><apply><divide/><ci>exp</ci><cn>3.5</cn></apply></apply>)";
  body.replace(body.find(old), old.size(), law);
  return sbml(body);
}

// What is added lands behind the list of reactions, the place where SBML expects events.
std::string with_extra(const std::string& after_reactions) { return sbml(std::string(small_model) + after_reactions); }

TEST(SbmlImport, BadAndUnsupportedFilesAreRefusedWithOneLineNamingTheFileAndElement) {
  const struct {
    const char* name;
    // In the algebraic rule row both offsets are found in untouched copies of small_model. The
    // rule is therefore inserted first: it lies behind the parameter list, so the second offset
    // still holds. The external entity row drops the declaration made by sbml(), because XML
    // allows one only at the very start and the row brings its own.
    std::string text;
    // A part of the message, not the whole of it, so line numbers and the wording that follows are
    // free to vary.
    const char* expected;
  } cases[] = {
      {"not XML", "<sbml level=\"3\" version=\"1\"><model", "not XML"},
      {"XML that is not SBML", "<?xml version=\"1.0\"?>\n<html><body/></html>\n", "small.xml: not valid SBML: line"},
      {"schema error", sbml(R"(<listOfSpecies><species id="A" compartment="nowhere" hasOnlySubstanceUnits="false" boundaryCondition="false" constant="false"/></listOfSpecies>)"),
       "small.xml: consistency: line"},
      {"unknown MathML", with_law("<apply><frobnicate/><ci>A</ci></apply>"), "<frobnicate> is not valid"},
      {"unknown id in a kinetic law", with_law("<apply><times/><ci>k1</ci><ci>nobody</ci></apply>"), "uses 'nobody'"},
      {"external entity",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE sbml [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n" + sbml("&x;").substr(39),
       "small.xml: a document type declaration: entities are not read"},
      {"10,000 nested MathML elements", with_law(nested_minus(10000)), "small.xml: elements nested deeper than 200"},
      {"150 nested signs, deeper than a model file reads", with_law(nested_minus(150)),
       "small.xml: model: its expressions exceed what a model file holds"},
      {"a sum of 2,000 operands", with_law(sum_of(2000)), "small.xml: a MathML <apply> of more than 1000 operands"},
      // libSBML would check its nested pairs recursively past its stack.
      {"a sum of 300,000 operands", with_law(sum_of(300000)), "small.xml: a MathML <apply> of more than 1000 operands"},
      {"event", with_extra(R"(<listOfEvents><event id="e1" useValuesFromTriggerTime="true"><trigger initialValue="true" persistent="true"><math xmlns="http://www.w3.org/1998/Math/MathML"><apply><gt/><csymbol encoding="text" definitionURL="http://www.sbml.org/sbml/symbols/time">time</csymbol><cn>1</cn></apply></math></trigger></event></listOfEvents>)"),
       "small.xml: event 'e1': events are not integrated"},
      {"delay", with_law(R"(<apply><csymbol encoding="text" definitionURL="http://www.sbml.org/sbml/symbols/delay">delay</csymbol><ci>A</ci><cn>1</cn></apply>)"),
       "small.xml: reaction 'r' kineticLaw: reaction 'r': delay"},
      {"algebraic rule", sbml(std::string(small_model)
                                  .replace(std::string(small_model).find("</listOfRules>"), 0,
                                           R"(<algebraicRule><math xmlns="http://www.w3.org/1998/Math/MathML"><apply><minus/><ci>z</ci><ci>k1</ci></apply></math></algebraicRule>)")
                                  .replace(std::string(small_model).find("</listOfParameters>"), 0,
                                           R"(<parameter id="z" value="1" constant="false"/>)")),
       "small.xml: algebraicRule: algebraic rules are not integrated"},
      {"package", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sbml xmlns=\"http://www.sbml.org/sbml/level3/version1/core\" "
                  "xmlns:fbc=\"http://www.sbml.org/sbml/level3/version1/fbc/version2\" level=\"3\" version=\"1\" "
                  "fbc:required=\"false\"><model id=\"m\" fbc:strict=\"false\"/></sbml>\n",
       "small.xml: package 'fbc'"},
  };
  for (const auto& c : cases) {
    SbmlImport imported;
    SbmlError error;
    // EXPECT instead of ASSERT, so that one failing row does not hide those after it.
    EXPECT_FALSE(import_sbml_text(c.text, "small.xml", imported, error)) << c.name;
    const std::string message = error.message();
    EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    EXPECT_EQ(message.find('\n'), std::string::npos) << c.name;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. It matters for rows such as the unknown MathML one, whose expected text leaves out the
    // file name.
    EXPECT_EQ(message.rfind("small.xml: ", 0), 0u) << c.name << ": " << message;
  }
}

// 900 operands lie below the limit of 1000 that refuses the larger sums above, so this is the
// accepted side of that limit.
TEST(SbmlImport, ASumOfNineHundredOperandsImportsAsTheSameLeftToRightChain) {
  SbmlImport imported;
  SbmlError error;
  ASSERT_TRUE(import_sbml_text(with_law(sum_of(900)), "small.xml", imported, error)) << error.message();
  // ((1 + A) + 1) + A ...: 899 additions down the first operands.
  const ExpressionNode* node = &imported.model.equations[0];
  // The equation for A wraps the rate in a sign, a stoichiometry or a division by the
  // compartment's size. The sum is reached through first operands, and the walk stops at the first
  // node of another kind.
  while (node->kind == ExpressionNode::Kind::negate || node->kind == ExpressionNode::Kind::multiply ||
         node->kind == ExpressionNode::Kind::divide) {
    node = &node->operands[0];
  }
  int additions = 0;
  // Following only first operands measures the left spine. A balanced tree of the same 900 terms
  // would give a far smaller count, so 899 confirms the grouping as well as the number of terms.
  for (; node->kind == ExpressionNode::Kind::add; node = &node->operands[0]) ++additions;
  EXPECT_EQ(additions, 899);
  // The spine ends at the first operand, which sum_of makes the number 1.
  EXPECT_EQ(node->kind, ExpressionNode::Kind::number);
}

// Two ways to a free name show here. A short id gets underscores until nothing clashes: t becomes
// t_, and t__ if t_ is taken. The id of 70 characters is cut to 56 and numbered from _1, moving on
// to _2 when that is taken.
TEST(SbmlImport, IdsThatCannotBeNamesAreRenamedNotRefused) {
  const std::string long_id(70, 'k');
  const struct {
    std::string id;
    std::set<std::string> taken;
    std::string name;
  } cases[] = {
      {"k1", {}, "k1"},
      {"t", {}, "t_"},
      {"exp", {}, "exp_"},
      {"not", {}, "not_"},
      {"x", {"x"}, "x_"},
      {"t", {"t_"}, "t__"},
      {long_id, {}, std::string(56, 'k') + "_1"},
      {long_id, {std::string(56, 'k') + "_1"}, std::string(56, 'k') + "_2"},
  };
  for (const auto& c : cases) EXPECT_EQ(model_name_for_sbml_id(c.id, c.taken), c.name) << c.id;
}

TEST(SbmlImport, AFileOfFiftyMegabytesIsRefusedBeforeItIsRead) {
  const std::filesystem::path big = std::filesystem::path(testing::TempDir()) / "big_model.xml";
  {
    // The inner scope closes the stream, so its text is on disk before the file is resized.
    std::ofstream out(big);
    out << sbml("");
  }
  // 50u << 20 is 52,428,800 bytes. Growing a file this way fills it with zero bytes, with no need
  // to write them out here.
  std::filesystem::resize_file(big, 50u << 20);
  ModelDefinition model;
  ModelFileError error;
  EXPECT_FALSE(read_model_file(big, model, error));
  // The zero bytes would make the file invalid XML anyway, so a refusal alone proves little. The
  // wording shows that the size was the reason.
  EXPECT_NE(error.message().find("more than"), std::string::npos) << error.message();
  std::filesystem::remove(big);
}

TEST(SbmlImport, AModelFileMayTakeItsDynamicsFromSbmlAndOverrideItsValues) {
  const std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "sbml_key";
  // Accepts a directory that already exists, as one does after a run that stopped at an ASSERT
  // before the removal at the end.
  std::filesystem::create_directories(dir);
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // anything reads it.
  std::ofstream(dir / "small.xml") << sbml(small_model);
  std::ofstream(dir / "model.toml") << "sbml = \"small.xml\"\n[parameter_values]\nk1 = 0.25\n"
                                       "[measurements]\ncomponents = [\"B\"]\nobservables = [\"B * k1\"]\n";
  ModelDefinition model;
  ModelFileError error;
  ASSERT_TRUE(read_model_file(dir / "model.toml", model, error)) << error.message();
  // B is the second of the states A, B and C, hence index 1.
  EXPECT_EQ(model.components, (std::vector<int>{1}));
  ASSERT_TRUE(model.parameter_values[0].has_value());
  // The model file's 0.25 replaces the 0.5 from the SBML, while t_ below, which the model file
  // does not mention, keeps its 3.
  EXPECT_EQ(*model.parameter_values[0], 0.25);
  EXPECT_EQ(*model.parameter_values[1], 3.0);
  // The same file is also known as SBML by its content, whatever its name.
  std::filesystem::copy_file(dir / "small.xml", dir / "small.model", std::filesystem::copy_options::overwrite_existing);
  ModelDefinition by_content;
  ASSERT_TRUE(read_model_file(dir / "small.model", by_content, error)) << error.message();
  EXPECT_EQ(by_content.states.size(), 3u);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace estimator
