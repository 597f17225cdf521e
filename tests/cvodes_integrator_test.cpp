// CVODES on a model's parsed trees: stiff test problems against reference
// values computed independently, sensitivities against central differences
// of the integration and against an analytic answer, a non-stiff model
// against fine-grid RK4, and a failing integration as a result.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "integration/cvodes_integrator.h"
#include "stiff_models.h"
#include "usermodel/model_definition.h"
#include "usermodel/model_evaluator.h"
#include "usermodel/model_module.h"

namespace estimator {
namespace {

using stiff_models::oregonator_model;
using stiff_models::robertson_model;
using stiff_models::van_der_pol_model;

// A parse failure is recorded with EXPECT, since gtest's ASSERT needs a function returning void;
// the test then carries on with whatever the parser left in `model`.
ModelDefinition adaptive_model(const std::string& text) {
  ModelDefinition model;
  ModelFileError error;
  EXPECT_TRUE(parse_model_text(text, "model.toml", model, error)) << error.message();
  return model;
}

// A cvodes model of one state x from 1, observed, with one parameter of
// value 1 and the slope `slope`.
ModelDefinition one_state_model(const std::string& parameter, const std::string& slope) {
  // The parameter's name is pasted into the parameter list and into the key of its value, so
  // `slope` must spell it the same way: "k" goes with "-k * x". No tolerances or final time are
  // given here; callers pass settings and output times themselves.
  return adaptive_model("integrator = \"cvodes\"\nstates = [\"x\"]\nparameters = [\"" + parameter +
                        "\"]\n[initial_values]\nx = 1\n[parameter_values]\n" + parameter + " = 1\n[equations]\nx = \"" +
                        slope + "\"\n[measurements]\ncomponents = [\"x\"]\nobservables = [\"x\"]\n");
}

// Values come in the model's own parameter order, the order that the indices in
// SensitivityDirections::parameters refer to. A parameter without a value counts as 0.
std::vector<double> model_parameters(const ModelDefinition& model) {
  std::vector<double> p;
  for (const auto& value : model.parameter_values) p.push_back(value.value_or(0.0));
  return p;
}

// One integration of a model file's own values; states[k * n + i].
struct AdaptiveRun {
  IntegrationOutcome outcome;
  // Sensitivities are laid out by time, then direction, then state: entry (k * s + d) * n + i for
  // s directions and n states. Without directions the vector stays empty.
  std::vector<double> states, sensitivities;
};

// An empty `p` stands for the model file's own values; the central differences pass shifted ones
// instead. Failures of creation or integration are reported here, so callers only compare numbers.
AdaptiveRun integrate_model(const ModelDefinition& model, const std::vector<double>& times, const CvodesSettings& settings,
                    const SensitivityDirections& directions = {}, std::vector<double> p = {}) {
  if (p.empty()) p = model_parameters(model);
  ModelEvaluator evaluator(model);
  std::string problem;
  auto integrator = CvodesIntegrator::create(evaluator, settings, directions, problem);
  EXPECT_TRUE(integrator != nullptr) << problem;
  const size_t n = model.states.size(), s = static_cast<size_t>(directions.count());
  std::vector<double> x0(n), s0(n * s), scratch;
  // The initial state is computed from the same `p` as the integration, so an initial value tied
  // to a parameter moves with it: m = "m0" starts at 2.5 when m0 is 2.5.
  integrator->evaluator().initial_state(p.data(), x0.data());
  // Each direction needs its own starting column of n derivatives. For m = "m0" the column of m0
  // starts with dm/dm0 = 1; starting it at zero would lose the parameter's whole effect through
  // the initial value.
  initial_sensitivities(integrator->evaluator(), p.data(), directions, scratch, s0.data());
  AdaptiveRun run;
  // Both buffers get their full size before the call, because the integrator receives bare
  // pointers and cannot grow them.
  run.states.assign(times.size() * n, 0.0);
  run.sensitivities.assign(times.size() * n * s, 0.0);
  run.outcome = integrator->integrate(p.data(), x0.data(), s0.data(), times, run.states.data(), run.sensitivities.data());
  EXPECT_TRUE(run.outcome.succeeded) << run.outcome.failure;
  return run;
}

// Sets the two tolerances only; the linear solver, sensitivity method and step limit keep their
// defaults until a test changes them.
CvodesSettings tight(double relative, double absolute) {
  CvodesSettings settings;
  settings.relative_tolerance = relative;
  settings.absolute_tolerance = absolute;
  return settings;
}

// One row of a reference table: the states in the model's order at one time. Rows are kept in
// increasing time, as their times go straight to a single integration.
struct Reference {
  double time;
  std::vector<double> state;
};

// Reference values: scipy 1.10 solve_ivp(method="Radau") with the exact
// Jacobian at rtol 1e-13 (atol 1e-24 for Robertson, 1e-16 for Van der Pol,
// 1e-14 for the Oregonator), which agrees with its own run at rtol 1e-12
// to better than 1e-9 at every point used; and, at t = 1e11 for Robertson
// and t = 360 for the Oregonator, the published values of the IVP test set
// (Hairer & Wanner's ROBER and OREGO problems).
const std::vector<Reference> robertson_reference = {
    {0.4, {0.98517211386098968, 3.3863953789748988e-05, 0.014794022185220579}},
    {40, {0.71582706871940505, 9.1855347645577474e-06, 0.28416374574583181}},
    {4e3, {0.18320225777671242, 8.9423712527760578e-07, 0.81679684798616548}},
    {4e5, {0.0049382745209799366, 1.9849940879544255e-08, 0.99506170562907859}},
    {4e7, {5.2030718441213424e-05, 2.0813357318928573e-10, 0.99994796907342232}},
    {4e9, {5.2082766114334277e-07, 2.0833117166035745e-12, 0.999999479170253}},
    {4e10, {5.2083451767985978e-08, 2.0833381779252361e-13, 0.99999994791633806}},
    {1e11, {0.2083340149701255e-7, 0.8333360770334713e-13, 0.9999999791665050}},
};

// The first component changes sign between t = 700 and 1000, 1500 and 2000, 2000 and 2500, so
// these rows also check when the solution jumps between its branches: a jump at the wrong time
// would put a row on the wrong side.
const std::vector<Reference> van_der_pol_reference = {
    {100, {1.9313613205272981, -0.00070741762822969104}},
    {300, {1.779397769004369, -0.00082141570269726012}},
    {500, {1.5967689510526688, -0.0010303911878393748}},
    {700, {1.3428917312833581, -0.0016715886727945808}},
    {1000, {-1.8636462548081241, 0.00075354308654349835}},
    {1200, {-1.6997140034604679, 0.00089978195059609988}},
    {1500, {-1.3547459194865832, 0.0016217887275974143}},
    {2000, {1.7061677321704591, -0.00089280970102479068}},
    {2500, {-1.9465395177970441, 0.00069793038916224326}},
    {3000, {-1.5106069367440629, 0.0011783800007310094}},
};

// The second component falls to 2.28 at t = 300 and is back at 1228 by t = 360, so the last row is
// met only if the spike in between is followed at the right moment.
const std::vector<Reference> oregonator_reference = {
    {30, {1.0006614671804963, 1512.778937348256, 10358.543127672303}},
    {60, {1.0008746251996257, 1144.3369723845021, 83.721499666246046}},
    {120, {1.0041180226126454, 243.83260799103596, 1.0088222240486353}},
    {180, {1.0197634725372977, 51.597613229475279, 1.0169857789563732}},
    {240, {1.1008490716679076, 10.915338054690205, 1.0858319698108563}},
    {300, {1.7797247519370019, 2.281852385542408, 1.6137540236717265}},
    {360, {0.1000814870318523e1, 0.1228178521549917e4, 0.1320554942846706e3}},
};

// Integrates once through all the reference times, so errors made early are carried into the later
// rows instead of each row starting afresh.
void expect_reference(const char* model_text, const std::vector<Reference>& reference, const CvodesSettings& settings) {
  const ModelDefinition model = adaptive_model(model_text);
  std::vector<double> times;
  for (const Reference& r : reference) times.push_back(r.time);
  const AdaptiveRun run = integrate_model(model, times, settings);
  const size_t n = model.states.size();
  for (size_t k = 0; k < reference.size(); ++k) {
    for (size_t i = 0; i < n; ++i) {
      const double expected = reference[k].state[i];
      // The bound is purely relative, with no absolute floor. Robertson's second state at t = 1e11
      // is 8.3e-14 and so must be right to about 8.3e-20, which is why its absolute tolerance has
      // to be as small as 1e-22.
      EXPECT_NEAR(run.states[k * n + i], expected, 1e-6 * std::fabs(expected))
          << model.states[i] << " at t = " << reference[k].time;
    }
  }
}

TEST(CvodesIntegrator, RobertsonsKineticsMeetTheReferenceValuesTo1e6OverElevenDecades) {
  expect_reference(robertson_model, robertson_reference, tight(1e-10, 1e-22));
}

TEST(CvodesIntegrator, TheSparseSolverGivesRobertsonsValuesAsTheDenseOneDoes) {
  CvodesSettings settings = tight(1e-10, 1e-22);
  // Only the linear solver differs from the previous test; tolerances, reference values and the
  // 1e-6 bound are the same.
  settings.linear_solver = CvodesSettings::LinearSolver::sparse;
  expect_reference(robertson_model, robertson_reference, settings);
}

TEST(CvodesIntegrator, VanDerPolAtMu1000MeetsTheReferenceValuesTo1e6) {
  // The smallest reference value here is about 7e-4, allowing an error of 7e-10, so an absolute
  // tolerance of 1e-14 is ample, unlike for Robertson.
  expect_reference(van_der_pol_model, van_der_pol_reference, tight(1e-11, 1e-14));
}

TEST(CvodesIntegrator, TheOregonatorMeetsTheReferenceValuesTo1e6) {
  expect_reference(oregonator_model, oregonator_reference, tight(1e-11, 1e-14));
}

TEST(CvodesIntegrator, SensitivitiesAgreeWithCentralDifferencesOfTheIntegration) {
  // Robertson's rates and the initial value of y1, at its early, stiff times.
  const ModelDefinition model = adaptive_model(robertson_model);
  const std::vector<double> times = {0.4, 40, 4e3, 4e5};
  SensitivityDirections directions;
  // Directions are numbered with the parameters first and the initial states after them: d = 0, 1,
  // 2 are the rates and d = 3 is y1(0). The branch on d < 3 below relies on this order.
  directions.parameters = {0, 1, 2};
  directions.initial_states = {0};
  for (const auto method : {CvodesSettings::SensitivityMethod::staggered, CvodesSettings::SensitivityMethod::simultaneous}) {
    // The differences divide the integration error by 2h, so the states must be far more accurate
    // than the 1e-5 asked of the slopes: a relative error of 1e-12 over a step of 2e-4 becomes
    // about 5e-9.
    CvodesSettings settings = tight(1e-12, 1e-22);
    settings.sensitivity_method = method;
    const AdaptiveRun run = integrate_model(model, times, settings, directions);
    const size_t n = 3, s = 4;
    const std::vector<double> p = model_parameters(model);
    for (size_t d = 0; d < s; ++d) {
      // The difference step: relative 1e-4 of the parameter, or of y1(0) = 1.
      std::vector<double> up = p, down = p;
      double h = 1e-4;
      ModelDefinition shifted_up = model, shifted_down = model;
      if (d < 3) {
        // The step scales with the parameter, because one absolute step could not suit rates of
        // very different sizes.
        h *= p[d];
        up[d] += h;
        down[d] -= h;
      } else {
        // An initial value is no entry of `p`, so it is shifted in a copy of the model, while `up`
        // and `down` keep the unshifted parameters. For the rates it is the other way round.
        shifted_up.initial_values[0]->value += h;
        shifted_down.initial_values[0]->value -= h;
      }
      // The shifted runs use the same settings but no directions, so the difference rests on the
      // states alone and is independent of the sensitivity equations.
      const AdaptiveRun above = integrate_model(shifted_up, times, settings, {}, up);
      const AdaptiveRun below = integrate_model(shifted_down, times, settings, {}, down);
      for (size_t k = 0; k < times.size(); ++k) {
        for (size_t i = 0; i < n; ++i) {
          const double difference = (above.states[k * n + i] - below.states[k * n + i]) / (2 * h);
          // With n = 3 and s = 4, the third state at the second time in direction 3 is entry (1 *
          // 4 + 3) * 3 + 2 = 23 of 48.
          const double sensitivity = run.sensitivities[(k * s + d) * n + i];
          // The 1e-12 term keeps the bound usable where the difference is close to zero and a
          // relative bound would shrink to nothing.
          EXPECT_NEAR(sensitivity, difference, 1e-5 * std::fabs(difference) + 1e-12)
              << "state " << i << ", direction " << d << ", t = " << times[k];
        }
      }
    }
  }
}

TEST(CvodesIntegrator, AnInitialValueSetByAParameterCarriesItsSensitivity) {
  // m(t) = m0 exp(-k t): dm/dm0 = exp(-k t), dm/dk = -t m0 exp(-k t).
  const ModelDefinition model = adaptive_model(R"model(
integrator = "cvodes"
states = ["m", "n"]
parameters = ["m0", "k", "s"]
[initial_values]
m = "m0"
n = 0
[parameter_values]
m0 = 2.5
k = 0.3
s = 0.75
[equations]
m = "-k * m"
n = "k * m"
[measurements]
components = ["m", "n"]
observables = ["n + s"]
)model");
  SensitivityDirections directions;
  // Parameter 2, s, is left out because it enters only the observable; no state depends on it.
  directions.parameters = {0, 1};
  // Time 0 is asked for on purpose: the output there must be the initial state and its
  // sensitivities, dm/dm0 = 1 and dm/dk = 0.
  const std::vector<double> times = {0.0, 1.0, 5.0};
  const AdaptiveRun run = integrate_model(model, times, tight(1e-11, 1e-14), directions);
  for (size_t k = 0; k < times.size(); ++k) {
    const double t = times[k], decay = std::exp(-0.3 * t);
    EXPECT_NEAR(run.states[k * 2], 2.5 * decay, 1e-9);
    EXPECT_NEAR(run.sensitivities[(k * 2 + 0) * 2], decay, 1e-9) << "dm/dm0 at t = " << t;
    EXPECT_NEAR(run.sensitivities[(k * 2 + 1) * 2], -t * 2.5 * decay, 1e-9) << "dm/dk at t = " << t;
    // The final + 1 picks n instead of m. Since m + n stays m0, n = m0 (1 - exp(-k t)) and its
    // derivative by m0 is 1 - exp(-k t).
    EXPECT_NEAR(run.sensitivities[(k * 2 + 0) * 2 + 1], 1 - decay, 1e-9) << "dn/dm0 at t = " << t;
  }
  // The observable n + s: its offset enters with derivative one.
  ModelEvaluator evaluator(model);
  const double x[] = {1.0, 2.0}, p[] = {2.5, 0.3, 0.75};
  double h = 0.0;
  evaluator.observables(0.0, x, p, &h);
  // n + s = 2 + 0.75, which binary doubles hold exactly, so equality is the right check.
  EXPECT_EQ(h, 2.75);
  const SparsityPattern& pattern = evaluator.observable_parameter_pattern();
  // Column j's entries lie between starts j and j + 1: m0 and k have none and s has one. That
  // single stored entry is why one double is enough for the Jacobian below.
  EXPECT_EQ(pattern.column_starts, (std::vector<int>{0, 0, 0, 1}));
  double dh = 0.0;
  evaluator.observable_parameter_jacobian(0.0, x, p, &dh);
  EXPECT_EQ(dh, 1.0);
}

TEST(CvodesIntegrator, ANonStiffModelAt1e10MatchesRk4OnAFineGrid) {
  ModelDefinition model;
  ModelFileError error;
  ASSERT_TRUE(read_model_file(std::filesystem::path(MODELS_DIR) / "predator_prey.toml", model, error)) << error.message();
  std::string problem;
  const auto module = ModelModule::load(model, problem, MODULE_CACHE_DIR);
  ASSERT_TRUE(module != nullptr) << problem;
  const std::vector<double> x0 = {10.0, 5.0}, p = {1.1, 0.4, 0.1, 0.4};
  // RK4 at h = 0.001 (error of order h^4 ~ 1e-12 relative), every 1000th step kept.
  const int steps = 30000;
  std::vector<std::vector<double>> rows(2, std::vector<double>(steps + 1));
  // One row per state, each with room for the start and all 30000 steps.
  double* pointers[] = {rows[0].data(), rows[1].data()};
  module->integrate(x0.data(), p.data(), steps, model.final_time, pointers);
  ModelEvaluator evaluator(model);
  auto integrator = CvodesIntegrator::create(evaluator, tight(1e-10, 1e-12), {}, problem);
  ASSERT_TRUE(integrator != nullptr) << problem;
  std::vector<double> times;
  // Starts at step 1000, leaving out t = 0, where both methods hold the same initial state. Output
  // k therefore matches grid index (k + 1) * 1000.
  for (int j = 1000; j <= steps; j += 1000) times.push_back(j * (model.final_time / steps));
  std::vector<double> states(times.size() * 2);
  const IntegrationOutcome outcome = integrator->integrate(p.data(), x0.data(), nullptr, times, states.data(), nullptr);
  ASSERT_TRUE(outcome.succeeded) << outcome.failure;
  for (size_t k = 0; k < times.size(); ++k) {
    for (size_t i = 0; i < 2; ++i) {
      const double fine = rows[i][(k + 1) * 1000];
      // BDF's global error grows over the three cycles to about 2e-8
      // relative at t = 30 (at 1e-12 it stays below 1e-8 throughout).
      EXPECT_NEAR(states[k * 2 + i], fine, 1e-7 * std::fabs(fine)) << model.states[i] << " at t = " << times[k];
    }
  }
}

TEST(CvodesIntegrator, AFailingIntegrationIsAResultWithTheSolversReasonInOneLine) {
  // x' = x^2 from 1 leaves every bound at t = 1.
  const ModelDefinition model = one_state_model("a", "a * x * x");
  ModelEvaluator evaluator(model);
  std::string problem;
  CvodesSettings settings;
  // Near t = 1 the steps shrink without end, so the limit on steps makes the attempt to reach t =
  // 2 stop after bounded work.
  settings.max_steps_per_output = 2000;
  auto integrator = CvodesIntegrator::create(evaluator, settings, {}, problem);
  ASSERT_TRUE(integrator != nullptr) << problem;
  const double p = 1.0, x0 = 1.0;
  // The -1 entries are markers: the solution 1 / (1 - t) is positive up to t = 1, so a slot still
  // holding -1 was not written.
  std::vector<double> states = {-1.0, -1.0};
  const IntegrationOutcome outcome = integrator->integrate(&p, &x0, nullptr, {0.5, 2.0}, states.data(), nullptr);
  EXPECT_FALSE(outcome.succeeded);
  // Matching only "0.99" allows the solver to stop anywhere just short of the pole at t = 1
  // without pinning its last step.
  EXPECT_NE(outcome.failure.find("cvodes stopped at t = 0.99"), std::string::npos) << outcome.failure;
  EXPECT_EQ(outcome.failure.find('\n'), std::string::npos);
  EXPECT_NEAR(states[0], 2.0, 1e-6);  // the time before the failure is kept
  EXPECT_EQ(states[1], -1.0);
  // The same integrator integrates again afterwards.
  const IntegrationOutcome again = integrator->integrate(&p, &x0, nullptr, {0.5}, states.data(), nullptr);
  // A failed run must leave no state behind that spoils the next one with the same integrator.
  EXPECT_TRUE(again.succeeded) << again.failure;
}

TEST(CvodesIntegrator, IntegratingUntilATestHoldsStopsAtTheFirstTimeItDoesWithTheSensitivities) {
  // x' = -k x from 1: x = e^-kt, dx/dk = -t e^-kt; x < 0.01 first at t = 5.
  const ModelDefinition model = one_state_model("k", "-k * x");
  ModelEvaluator evaluator(model);
  SensitivityDirections directions;
  directions.parameters = {0};
  std::string problem;
  auto integrator = CvodesIntegrator::create(evaluator, CvodesSettings{}, directions, problem);
  ASSERT_TRUE(integrator != nullptr) << problem;
  const double k = 1.0, x0 = 1.0, s0 = 0.0;
  const std::vector<double> times = {1, 2, 3, 4, 5, 6, 7, 8};
  // NaN start values make the comparisons below fail if the integrator leaves either output
  // unwritten.
  double x = NAN, s = NAN;
  size_t stopped_at = 0;
  const auto small = [](double, const double* state) { return state[0] < 0.01; };
  const IntegrationOutcome outcome = integrator->integrate_until(&k, &x0, &s0, times, small, &x, &s, stopped_at);
  ASSERT_TRUE(outcome.succeeded) << outcome.failure;
  // The index counts from 0, so 4 is t = 5: e^-4 = 0.018 is still above 0.01 and e^-5 = 0.0067 is
  // below it.
  EXPECT_EQ(stopped_at, 4u);
  EXPECT_NEAR(x, std::exp(-5.0), 1e-6 * std::exp(-5.0));
  EXPECT_NEAR(s, -5.0 * std::exp(-5.0), 1e-6 * 5.0 * std::exp(-5.0));
  // A test that never holds: every time integrated, the last one's state kept.
  const auto never = [](double, const double*) { return false; };
  ASSERT_TRUE(integrator->integrate_until(&k, &x0, &s0, times, never, &x, &s, stopped_at).succeeded);
  // An index one past the last time tells the caller that the test never held, and cannot be
  // confused with a stop at the last time, which would be 7.
  EXPECT_EQ(stopped_at, times.size());
  EXPECT_NEAR(x, std::exp(-8.0), 1e-6 * std::exp(-8.0));
}

TEST(CvodesIntegrator, UnusableSettingsAreRefusedBeforeTheSolverStarts) {
  const ModelDefinition model = adaptive_model(van_der_pol_model);
  ModelEvaluator evaluator(model);
  // Each pair spoils one tolerance and keeps the other usable: zero, negative, NaN and infinite.
  // NaN needs its own case because it compares false with everything, so a plain "<= 0" check
  // would let it through.
  for (const auto& [relative, absolute] : {std::pair{0.0, 1e-12}, std::pair{1e-8, -1.0}, std::pair{std::nan(""), 1e-12},
                                           std::pair{1e-8, HUGE_VAL}}) {
    std::string problem;
    // Refusal is a null integrator plus a reason in `problem`, which is declared anew for each
    // pair so that an earlier message cannot satisfy the check.
    EXPECT_EQ(CvodesIntegrator::create(evaluator, tight(relative, absolute), {}, problem), nullptr);
    EXPECT_NE(problem.find("tolerance must be positive and finite"), std::string::npos) << problem;
  }
}

}  // namespace
}  // namespace estimator
