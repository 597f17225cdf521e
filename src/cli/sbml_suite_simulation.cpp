/*
 * Computes a case's table by making its columns the observables of the imported model, integrating
 * the states to the case's times and evaluating the observables there. Rows follow c.times and
 * columns follow c.columns, the order in which first_difference reads them.
 */
#include "cli/sbml_suite_simulation.h"

#include "integration/cvodes_integrator.h"
#include "usermodel/model_evaluator.h"

namespace estimator {

bool simulate_suite_case(const SbmlImport& model, const SuiteCase& c, std::vector<std::vector<double>>& computed,
                         std::string& problem) {
  const ModelDefinition& m = model.model;
  // 1. The model's trees, with the case's columns as its observables.
  ModelExpressions expressions;
  expressions.state_count = static_cast<int>(m.states.size());
  expressions.parameter_count = static_cast<int>(m.parameters.size());
  expressions.equations = m.equations;
  for (const std::string& column : c.columns) {
    ExpressionNode value;
    if (!suite_variable(model, c, column, value, problem)) return false;
    expressions.observables.push_back(std::move(value));
  }
  // An absent initial value still gets a default node, so that later entries keep their index.
  for (const auto& initial : m.initial_values) expressions.initial_values.push_back(initial ? *initial : ExpressionNode{});
  ModelEvaluator evaluator(expressions);
  // 2. The model's own parameter values and initial state.
  std::vector<double> p;
  for (const auto& value : m.parameter_values) p.push_back(value.value_or(0.0));
  const size_t n = m.states.size();
  // `states` is flat, n values per time: with n = 3 the row for the third time starts at index 6.
  std::vector<double> x0(n), states(n * c.times.size());
  evaluator.initial_state(p.data(), x0.data());
  // 3. The states at the results' times: tighter than the suite compares.
  if (n > 0) {
    CvodesSettings settings;
    settings.relative_tolerance = 1e-10;
    settings.absolute_tolerance = 1e-14;
    const std::unique_ptr<CvodesIntegrator> integrator =
        CvodesIntegrator::create(evaluator, settings, SensitivityDirections{}, problem);
    if (!integrator) return false;
    // The null pointers go with the empty SensitivityDirections above: no sensitivities are asked
    // for.
    const IntegrationOutcome outcome = integrator->integrate(p.data(), x0.data(), nullptr, c.times, states.data(), nullptr);
    if (!outcome.succeeded) {
      problem = "integration failed at t = " + std::to_string(outcome.reached_time) + ": " + outcome.failure;
      return false;
    }
  }
  // 4. The columns from the states.
  computed.assign(c.times.size(), std::vector<double>(c.columns.size()));
  for (size_t row = 0; row < c.times.size(); ++row) {
    // This runs for a model without states as well, where the integration is left out and the
    // columns depend on time and parameters alone.
    evaluator.observables(c.times[row], states.data() + row * n, p.data(), computed[row].data());
  }
  return true;
}

}  // namespace estimator
