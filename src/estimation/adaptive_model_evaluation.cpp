/*
 * Evaluates a CVODES model at the context's column times and turns the resulting states into
 * observables, residuals and parameter derivatives. Control runs from integrate_columns, which
 * leaves the states and any sensitivities in the scratch, to the evaluator owned by the same
 * solver, which applies the model's observable expressions to them. The scratch describes only its
 * latest integration, so observables_with_derivatives has to follow the integration it reads. The
 * functions that take a ModelTrajectory read their states from it instead and use the scratch for
 * its evaluator and work space.
 */
#include "estimation/adaptive_model_evaluation.h"

#include <algorithm>
#include <limits>

#include "estimation/model_estimation.h"

namespace estimator {

AdaptiveSlot::~AdaptiveSlot() = default;

// The scratch is built on the first call and stays in place for the slot's lifetime, so its
// solvers are reused by later calls.
AdaptiveScratch& AdaptiveSlot::get() {
  if (scratch_ == nullptr) scratch_ = std::make_unique<AdaptiveScratch>();
  return *scratch_;
}

bool is_adaptive_model(const ModelContext& context) {
  return context.model->integrator == ModelDefinition::Integrator::cvodes;
}

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// The solver for values only or with every parameter's sensitivities,
// made on first use. Its setup cannot fail for a model that parsed (the
// tolerances were checked with the model file); if it does, the reason is
// kept and the integration reports it.
CvodesIntegrator* solver_of(const ModelContext& c, AdaptiveScratch& s, bool with_sensitivities) {
  // Each kind of solver is cached apart from the other. A filled slot is returned without
  // comparing it with the context, so a solver keeps the model, initial state and tolerances it
  // was made with, and one scratch must stay with one model.
  std::unique_ptr<CvodesIntegrator>& slot = with_sensitivities ? s.sensitivities : s.values;
  if (slot != nullptr) return slot.get();
  CvodesSettings settings;
  settings.relative_tolerance = c.model->relative_tolerance;
  settings.absolute_tolerance = c.model->absolute_tolerance;
  SensitivityDirections directions;
  if (with_sensitivities) {
    for (int j = 0; j < c.parameter_count(); ++j) directions.parameters.push_back(j);
  }
  slot = CvodesIntegrator::create(ModelEvaluator(*c.model, c.initial_state), settings, directions, s.last_failure);
  return slot.get();
}

// Integrates into s.states (and s.state_sensitivities); "" or the reason.
std::string integrate_columns(const ModelContext& c, const double* p, AdaptiveScratch& s, bool with_sensitivities) {
  CvodesIntegrator* solver = solver_of(c, s, with_sensitivities);
  if (solver == nullptr) return s.last_failure;
  const size_t n = c.model->states.size(), columns = c.column_times.size();
  // A solver made without directions gives a count of 0, and the two sensitivity buffers below are
  // then empty.
  const size_t count = static_cast<size_t>(solver->sensitivity_count());
  // 1. The start: the model's initial values under p (and their
  //    sensitivities), or the given initial state (sensitivities zero).
  s.x0.resize(n);
  // Zeroed on each call because the scratch is reused and the branch for a given initial state
  // does not write it.
  s.s0.assign(n * count, 0.0);
  if (c.model_initial_values) {
    solver->evaluator().initial_state(p, s.x0.data());
    if (count > 0) {
      // The same order 0 to P - 1 as in solver_of, so that each starting block belongs to the
      // solver's direction of the same index.
      SensitivityDirections all;
      for (int j = 0; j < c.parameter_count(); ++j) all.parameters.push_back(j);
      initial_sensitivities(solver->evaluator(), p, all, s.initial_scratch, s.s0.data());
    }
  } else {
    std::copy(c.initial_state.begin(), c.initial_state.end(), s.x0.begin());
  }
  // 2. The columns.
  s.states.resize(n * columns);
  // Laid out by column, then parameter, then state. With n = 3 and P = 2, column 1, parameter 1,
  // state 2 is at (1 * 2 + 1) * 3 + 2 = 11.
  s.state_sensitivities.resize(n * columns * count);
  const IntegrationOutcome outcome =
      solver->integrate(p, s.x0.data(), s.s0.data(), c.column_times, s.states.data(), s.state_sensitivities.data());
  s.last_failure = outcome.failure;
  return outcome.succeeded ? "" : outcome.failure;
}

// Expands compressed-column values into a dense row-major matrix. Positions outside the pattern
// stay 0; in a 2 x 3 pattern the entry of row 1, column 2 lands at 1 * 3 + 2 = 5.
void densify(const SparsityPattern& pattern, const std::vector<double>& values, std::vector<double>& dense) {
  dense.assign(static_cast<size_t>(pattern.rows) * static_cast<size_t>(pattern.columns), 0.0);
  for (int column = 0; column < pattern.columns; ++column) {
    for (int e = pattern.column_starts[column]; e < pattern.column_starts[column + 1]; ++e) {
      dense[static_cast<size_t>(pattern.row_indices[e]) * pattern.columns + column] = values[static_cast<size_t>(e)];
    }
  }
}

// The trees of the values-only solver; null only where its setup failed.
ModelEvaluator* evaluator_of(const ModelContext& c, AdaptiveScratch& s) {
  CvodesIntegrator* solver = solver_of(c, s, false);
  return solver != nullptr ? &solver->evaluator() : nullptr;
}

// A trajectory stores one row per state, so a column's states are gathered into contiguous storage
// for the evaluator.
void column_of(const ModelTrajectory& t, int j, std::vector<double>& x) {
  x.resize(static_cast<size_t>(t.states));
  for (int i = 0; i < t.states; ++i) x[static_cast<size_t>(i)] = t.row(i)[j];
}

}  // namespace

std::string integrate_adaptive_model(const ModelContext& c, const double* parameters, ModelTrajectory& t,
                                     AdaptiveScratch& s) {
  const int n = static_cast<int>(c.model->states.size()), columns = static_cast<int>(c.column_times.size());
  t.resize(n, columns);
  // Kept with the states because the observables are later evaluated under the trajectory's own
  // parameters.
  t.parameters.assign(parameters, parameters + c.parameter_count());
  const std::string failure = integrate_columns(c, parameters, s, false);
  for (int j = 0; j < columns; ++j) {
    for (int i = 0; i < n; ++i) {
      // Transposes the solver's column-by-column states into rows: with n = 2, state 1 at column 3
      // comes from element 7. After a failure even columns the solver had reached become NaN.
      t.rows[static_cast<size_t>(i)][j] = failure.empty() ? s.states[static_cast<size_t>(j) * n + i] : not_a_number;
    }
  }
  return failure;
}

void adaptive_observables_at(const ModelContext& c, const ModelTrajectory& t, int j, double* out, AdaptiveScratch& s) {
  ModelEvaluator* trees = evaluator_of(c, s);
  if (trees == nullptr) {
    std::fill(out, out + c.observable_count(), not_a_number);
    return;
  }
  // Uses its own buffer, not s.states, so a caller can ask for another trajectory's observables
  // while still reading the latest integration.
  column_of(t, j, s.column);
  trees->observables(c.column_times[static_cast<size_t>(j)], s.column.data(), t.parameters.data(), out);
}

void adaptive_observable_state_derivatives(const ModelContext& c, const ModelTrajectory& t, int j, AdaptiveScratch& s,
                                           std::vector<double>& dh_dx) {
  ModelEvaluator* trees = evaluator_of(c, s);
  if (trees == nullptr) {
    dh_dx.assign(static_cast<size_t>(c.observable_count()) * c.model->states.size(), not_a_number);
    return;
  }
  column_of(t, j, s.column);
  std::vector<double> values(static_cast<size_t>(trees->observable_state_pattern().nonzeros()));
  trees->observable_state_jacobian(c.column_times[static_cast<size_t>(j)], s.column.data(), t.parameters.data(),
                                   values.data());
  densify(trees->observable_state_pattern(), values, dh_dx);
}

namespace {

// The observables at column j of the latest integration and, when the
// integration carried sensitivities, their total derivatives by the
// parameters, dh[k * P + g] = (dh/dx S)_kg + (dh/dp)_kg.
void observables_with_derivatives(const ModelContext& c, ModelEvaluator& trees, AdaptiveScratch& s, int j,
                                  const double* p, bool with_derivatives, std::vector<double>& dh) {
  const int count = c.observable_count(), p_count = c.parameter_count();
  const size_t n = c.model->states.size();
  const double t = c.column_times[static_cast<size_t>(j)];
  const double* x = s.states.data() + static_cast<size_t>(j) * n;
  s.h.resize(static_cast<size_t>(count));
  trees.observables(t, x, p, s.h.data());
  if (!with_derivatives) return;
  // Borrowed as the buffer for nonzero values, since the starting sensitivities are finished with
  // by now. Each Jacobian must be made dense before the next one overwrites it.
  std::vector<double>& sparse = s.initial_scratch;
  sparse.resize(static_cast<size_t>(trees.observable_state_pattern().nonzeros()));
  trees.observable_state_jacobian(t, x, p, sparse.data());
  densify(trees.observable_state_pattern(), sparse, s.dh_dx);
  sparse.resize(static_cast<size_t>(trees.observable_parameter_pattern().nonzeros()));
  trees.observable_parameter_jacobian(t, x, p, sparse.data());
  densify(trees.observable_parameter_pattern(), sparse, s.dh_dp);
  const double* sensitivity = s.state_sensitivities.data() + static_cast<size_t>(j) * p_count * n;
  dh.resize(static_cast<size_t>(count) * p_count);
  for (int k = 0; k < count; ++k) {
    for (int g = 0; g < p_count; ++g) {
      double derivative = s.dh_dp[static_cast<size_t>(k) * p_count + g];
      // Chain rule through the states, added to the direct term: with dh/dp = 0.5, dh/dx = (2, 0)
      // and sensitivities (3, 7), the total is 0.5 + 2 * 3 + 0 * 7 = 6.5.
      for (size_t i = 0; i < n; ++i) derivative += s.dh_dx[static_cast<size_t>(k) * n + i] * sensitivity[g * n + i];
      dh[static_cast<size_t>(k) * p_count + g] = derivative;
    }
  }
}

}  // namespace

void adaptive_scaled_residuals(const ModelContext& c, const double* scales, int point_stride, const double* p,
                               double* residuals, double* jacobian, AdaptiveScratch& s) {
  const int count = c.observable_count(), p_count = c.parameter_count();
  const bool with_jacobian = jacobian != nullptr;
  const size_t rows = static_cast<size_t>(count) * static_cast<size_t>(c.plan.count);
  // 1. One integration, with every parameter's sensitivities when the
  //    Jacobian is asked for; a failure is a failed evaluation.
  if (!integrate_columns(c, p, s, with_jacobian).empty()) {
    std::fill(residuals, residuals + rows, not_a_number);
    if (with_jacobian) std::fill(jacobian, jacobian + rows * static_cast<size_t>(p_count), not_a_number);
    return;
  }
  // The solver that has just integrated, so its slot is filled.
  ModelEvaluator& trees = (with_jacobian ? s.sensitivities : s.values)->evaluator();
  std::vector<double> measured(static_cast<size_t>(count)), dh;
  // 2. At each point: scale * (h(t, x, p) - measured), scale * dh/dp.
  for (int point = 0; point < c.plan.count; ++point) {
    const int j = c.plan.indices[static_cast<size_t>(point)];
    observables_with_derivatives(c, trees, s, j, p, with_jacobian, dh);
    // The measured side goes through the same observable expressions, but under the measured
    // trajectory's own parameters, not p.
    adaptive_observables_at(c, *c.measured, j, measured.data(), s);
    // A stride of 0 reuses one set of scales for every point; a stride of count gives each point
    // its own set.
    const double* scale = scales + point_stride * point;
    for (int k = 0; k < count; ++k) {
      // Residuals run point by point, observables within a point: with count = 3, observable 1 of
      // point 2 is row 7, and with P = 4 its Jacobian row starts at element 28.
      const int row = count * point + k;
      residuals[row] = scale[k] * (s.h[static_cast<size_t>(k)] - measured[static_cast<size_t>(k)]);
      if (!with_jacobian) continue;
      for (int g = 0; g < p_count; ++g) {
        jacobian[static_cast<size_t>(row) * p_count + g] = scale[k] * dh[static_cast<size_t>(k) * p_count + g];
      }
    }
  }
}

std::string adaptive_column_sensitivities(const ModelContext& c, const double* p, AdaptiveColumns& columns,
                                          AdaptiveScratch& s) {
  // On failure the function returns before touching columns, which keeps whatever it held.
  if (std::string failure = integrate_columns(c, p, s, true); !failure.empty()) return failure;
  ModelEvaluator& trees = s.sensitivities->evaluator();
  const size_t n = c.model->states.size(), count = static_cast<size_t>(c.observable_count());
  const size_t width = count * static_cast<size_t>(c.parameter_count());
  // Copied, so a later integration in the same scratch leaves the result unchanged.
  columns.states = s.states;
  columns.observables.clear();
  columns.derivatives.clear();
  columns.state_derivatives.clear();
  std::vector<double> dh;
  // Each pass overwrites s.h, dh and s.dh_dx, so they are appended before the next column. Going
  // through the columns in order gives the layout indexed by j first.
  for (size_t j = 0; j < c.column_times.size(); ++j) {
    observables_with_derivatives(c, trees, s, static_cast<int>(j), p, true, dh);
    columns.observables.insert(columns.observables.end(), s.h.begin(), s.h.end());
    columns.derivatives.insert(columns.derivatives.end(), dh.begin(), dh.begin() + static_cast<std::ptrdiff_t>(width));
    columns.state_derivatives.insert(columns.state_derivatives.end(), s.dh_dx.begin(),
                                     s.dh_dx.begin() + static_cast<std::ptrdiff_t>(count * n));
  }
  return "";
}

}  // namespace estimator
