// A cvodes model estimated through the model route: residual Jacobians from
// forward sensitivities agree with the analytic derivatives of a decay whose
// initial value is a parameter and whose observable carries an offset, and
// a noise-free fit gives the parameters back.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "experiment/model_experiment.h"

namespace estimator {
namespace {

// x' = -k x, x(0) = m0, observed as x + s: x(t) = m0 exp(-k t).
const char* const decay_model = R"(integrator = "cvodes"
states = ["x"]
parameters = ["k", "m0", "s"]
final_time = 4.0
relative_tolerance = 1e-11
absolute_tolerance = 1e-14

[initial_values]
x = "m0"

[parameter_values]
k = 0.7
m0 = 2.0
s = 0.25

[equations]
x = "-k * x"

[measurements]
components = ["x"]
observables = ["x + s"]
)";

ModelDefinition decay() {
  ModelDefinition model;
  ModelFileError error;
  EXPECT_TRUE(parse_model_text(decay_model, "decay.toml", model, error)) << error.message();
  return model;
}

ModelExperimentInputs decay_inputs(const ModelDefinition& model) {
  ModelExperimentInputs in;
  in.exact_parameters = {0.7, 2.0, 0.25};
  in.initial_state = {2.0};
  in.model_initial_values = true;
  in.plan_times = {0.5, 1.0, 1.5, 2.5, 4.0};
  in.plan.count = static_cast<int>(in.plan_times.size());
  for (int p = 0; p < in.plan.count; ++p) in.plan.indices[static_cast<size_t>(p)] = p + 1;
  (void)model;
  return in;
}

TEST(AdaptiveModelFit, ResidualJacobianIsTheAnalyticDerivativeWithInitialValueAndOffsetTerms) {
  const ModelDefinition model = decay();
  const ModelExperimentInputs in = decay_inputs(model);
  ModelTrajectory measured;
  ASSERT_EQ(make_model_measurements(model, nullptr, in, measured), "");
  const ModelContext context = model_experiment_context(model, nullptr, in, measured);
  const std::vector<double> p = {0.9, 1.5, 0.4};
  const double scale = 1.0;
  ModelScratch scratch;
  std::vector<double> residuals(5), jacobian(15);
  model_weighted_residuals(context, &scale, p.data(), residuals.data(), jacobian.data(), scratch);
  for (size_t point = 0; point < 5; ++point) {
    const double t = in.plan_times[point];
    const double model_value = p[1] * std::exp(-p[0] * t) + p[2];
    const double measured_value = 2.0 * std::exp(-0.7 * t) + 0.25;
    EXPECT_NEAR(residuals[point], model_value - measured_value, 1e-9) << t;
    EXPECT_NEAR(jacobian[point * 3 + 0], -t * p[1] * std::exp(-p[0] * t), 1e-8) << t;  // d/dk
    EXPECT_NEAR(jacobian[point * 3 + 1], std::exp(-p[0] * t), 1e-8) << t;              // d/dm0: the initial value
    EXPECT_EQ(jacobian[point * 3 + 2], 1.0) << t;                                      // d/ds: the direct term
  }
}

TEST(AdaptiveModelFit, NoiseFreeFitGivesBackAnInitialValueParameterAndAnOffset) {
  const ModelDefinition model = decay();
  for (const Estimator estimator : {Estimator::multistart, Estimator::weighted}) {
    ModelExperimentSettings settings;
    settings.estimator = estimator;
    settings.starts = 3;
    settings.seed = 7;
    ModelExperimentBuffers buffers;
    const ModelExperimentResult result = run_model_experiment(model, nullptr, decay_inputs(model), settings, buffers);
    ASSERT_FALSE(result.failed()) << result.failure_reason;
    for (size_t j = 0; j < 3; ++j) EXPECT_LT(result.errors.relative_errors[j], 1e-6) << model.parameters[j];
  }
}

TEST(AdaptiveModelFit, FailedMeasurementIntegrationIsTheResultsReason) {
  ModelDefinition model = decay();
  ModelExperimentInputs in = decay_inputs(model);
  in.exact_parameters[0] = std::nan("");  // a right-hand side that is never finite
  ModelExperimentSettings settings;
  ModelExperimentBuffers buffers;
  const ModelExperimentResult result = run_model_experiment(model, nullptr, in, settings, buffers);
  ASSERT_TRUE(result.failed());
  EXPECT_NE(result.failure_reason.find("cvodes"), std::string::npos) << result.failure_reason;
  EXPECT_EQ(result.failure_reason.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace estimator
