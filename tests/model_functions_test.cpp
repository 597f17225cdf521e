// Every function of the model language, compiled into a module, gives the
// standard library's value: one state per function, x' = f(x), each slope
// at a known x against the same call made here.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "usermodel/model_definition.h"
#include "usermodel/model_module.h"

namespace estimator {
namespace {

struct FunctionCase {
  const char* expression;  // of the state X
  double x;
  // The reference value, computed by the test's own call to the standard library at the same x.
  std::function<double(double)> expected;
};

// Built on the first call and then shared by reference. The position in the list matters: case k
// becomes state xk of the generated model.
const std::vector<FunctionCase>& function_cases() {
  // Branching functions appear with inputs on both sides. In the last row X = 2 fails both X <= 1
  // and X > 3, so the closing value 3 is chosen.
  static const std::vector<FunctionCase> cases = {
      {"X ^ 3", 1.3, [](double x) { return std::pow(x, 3.0); }},
      {"X ^ -0.5", 2.7, [](double x) { return std::pow(x, -0.5); }},
      {"pow(X, 0.5)", 2.7, [](double x) { return std::pow(x, 0.5); }},
      {"pow(2, X)", 0.3, [](double x) { return std::pow(2.0, x); }},
      {"exp(X)", 0.9, [](double x) { return std::exp(x); }},
      {"log(X)", 0.7, [](double x) { return std::log(x); }},
      {"log10(X)", 7.0, [](double x) { return std::log10(x); }},
      {"sqrt(X)", 3.0, [](double x) { return std::sqrt(x); }},
      {"sin(X)", 1.1, [](double x) { return std::sin(x); }},
      {"cos(X)", 1.1, [](double x) { return std::cos(x); }},
      {"tan(X)", 1.1, [](double x) { return std::tan(x); }},
      {"tanh(X)", 0.4, [](double x) { return std::tanh(x); }},
      {"abs(X)", -2.5, [](double x) { return std::fabs(x); }},
      {"min(X, 0.7)", 0.9, [](double x) { return std::fmin(x, 0.7); }},
      {"min(0.7, X)", 0.2, [](double x) { return std::fmin(0.7, x); }},
      {"max(X, 0.7)", 0.9, [](double x) { return std::fmax(x, 0.7); }},
      {"max(0.7, X)", 0.2, [](double x) { return std::fmax(0.7, x); }},
      {"X / 3 - 1", 0.5, [](double x) { return x / 3.0 - 1.0; }},
      {"piecewise(2 * X, X < 1, -X)", 0.5, [](double x) { return 2.0 * x; }},
      {"piecewise(2 * X, X < 1, -X)", 1.5, [](double x) { return -x; }},
      {"piecewise(1, X <= 1, 2, X > 3, 3)", 2.0, [](double) { return 3.0; }},
  };
  return cases;
}

// Puts all cases into a single model, so one compiled module and one slope call cover every
// function.
TEST(ModelFunctions, EachCompiledFunctionGivesTheStandardLibrarysValue) {
  const auto& cases = function_cases();
  std::string states, equations;
  for (size_t k = 0; k < cases.size(); ++k) {
    const std::string name = "x" + std::to_string(k);
    states += (k ? ", \"" : "\"") + name + "\"";
    // X marks the state: no function's name holds a capital letter.
    std::string expression = cases[k].expression;
    // Replaces every X, so for k = 0 "X ^ 3" becomes "x0 ^ 3". The loop ends because the inserted
    // name has a small x and adds no new match.
    for (size_t at; (at = expression.find('X')) != std::string::npos;) expression.replace(at, 1, name);
    equations += name + " = \"" + expression + "\"\n";
  }
  const std::string text = "states = [" + states + "]\nparameters = [\"p\"]\n[equations]\n" + equations +
                           "[measurements]\ncomponents = [\"x0\"]\nobservables = [\"x0\"]\n";
  ModelDefinition model;
  ModelFileError error;
  ASSERT_TRUE(parse_model_text(text, "functions.toml", model, error)) << error.message();
  std::string problem;
  const auto module = ModelModule::load(model, problem, MODULE_CACHE_DIR);
  ASSERT_TRUE(module != nullptr) << problem;
  std::vector<double> state, slope(cases.size());
  // Filled in case order, which matches the order of the states list, so state[k] belongs to xk.
  for (const FunctionCase& c : cases) state.push_back(c.x);
  // No equation reads p, so this value does not affect the slopes.
  const double parameter = 1.0;
  module->slope(state.data(), &parameter, 0.0, slope.data());
  for (size_t k = 0; k < cases.size(); ++k) {
    // Compares exactly, with no tolerance: a compiled function that differs from the library in
    // the last bit fails.
    EXPECT_EQ(slope[k], cases[k].expected(cases[k].x)) << cases[k].expression << " at x = " << cases[k].x;
  }
}

}  // namespace
}  // namespace estimator
