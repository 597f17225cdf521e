/*
 * Integrates a model whose size is known at run time, compares its observables with the measured
 * ones at the plan's grid indices, and turns the differences into a weighted functional, updated
 * variances or a bounded least-squares fit. A parameter set goes through integrate_model into the
 * scratch trajectory, then through model_observables_at, and ends in a sum or a residual array.
 * Adaptive models branch off to their own functions, while the others use the module's fixed-step
 * integration. The stages share one ModelScratch, so a new integration replaces the previous
 * trajectory and two threads must not use the same scratch at once.
 */
#include "estimation/model_estimation.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "estimation/bounded_fit.h"
#include "estimation/ols_iterations.h"

namespace estimator {

// Keeps all states in one block and points each row into it; with 2 states and 3 columns, row 1
// starts at values[3]. An unchanged shape returns early and leaves the old numbers in place, so
// callers must overwrite what they read. A changed shape zeroes the block and rebuilds the
// pointers, since assign may move the storage.
void ModelTrajectory::resize(int state_count, int column_count) {
  if (states == state_count && columns == column_count) return;
  states = state_count;
  columns = column_count;
  values.assign(static_cast<size_t>(state_count) * static_cast<size_t>(column_count), 0.0);
  rows.resize(static_cast<size_t>(state_count));
  for (int r = 0; r < state_count; ++r) rows[static_cast<size_t>(r)] = values.data() + static_cast<size_t>(r) * column_count;
}

namespace {

// A fixed-step grid has one column more than it has steps because the start at time 0 is stored
// too; an adaptive model has one column per listed time.
int column_count(const ModelContext& c) {
  return is_adaptive_model(c) ? static_cast<int>(c.column_times.size()) : c.model->steps + 1;
}

// The width of a jet is one value followed by one derivative per parameter. Repeated calls for the
// same model keep every size, so nothing is reallocated and pointers already taken into these
// vectors stay valid; the loops below rely on that.
void size_scratch(const ModelContext& c, ModelScratch& s) {
  const size_t components = c.model->components.size(), observables = c.model->observables.size();
  const size_t width = 1 + static_cast<size_t>(c.parameter_count());
  s.components.resize(components);
  s.observables.resize(observables);
  s.jet_components.resize(components * width);
  s.jet_observables.resize(observables * width);
  s.weights.resize(observables);
  s.model_point.resize(observables);
  s.measured_point.resize(observables);
}

// The functional's residual of observable k: the model's observable minus
// the measured one, each computed by the model's own expression.
double functional_residual_of(const double* model_observables, const double* measured_observables, int k) {
  return model_observables[k] - measured_observables[k];
}

// The variance update's residual: a plain sum of two or more components
// subtracts the measured components one after the other from the model sum.
double variance_residual_of(const ModelContext& c, const ModelTrajectory& measured, int j,
                            const double* model_observables, const double* measured_observables, int k) {
  // The entries are positions in the model's component list, not state numbers, so reading a
  // trajectory row takes a second lookup through components.
  const std::vector<int>& sum = c.model->observable_sums[static_cast<size_t>(k)];
  if (sum.size() < 2) return functional_residual_of(model_observables, measured_observables, k);
  double r = model_observables[k];
  // Subtracting one component at a time rounds differently from subtracting their finished sum, so
  // merging the two steps could change the last bits of the variances.
  for (const int position : sum) r = r - measured.row(c.model->components[static_cast<size_t>(position)])[j];
  return r;
}

}  // namespace

// Overwrites s.trajectory, so a caller that still needs the previous parameter set's trajectory
// must copy out its values first.
void integrate_model(const ModelContext& c, const double* parameters, ModelScratch& s) {
  s.trajectory.resize(static_cast<int>(c.model->states.size()), column_count(c));
  if (is_adaptive_model(c)) {
    integrate_adaptive_model(c, parameters, s.trajectory, s.adaptive.get());
    return;
  }
  c.module->integrate(c.initial_state.data(), parameters, c.model->steps, c.model->final_time, s.trajectory.rows.data());
}

// Gathers the components' values at column j into s.components and lets the module compute the
// observables from them. When `out` points into the scratch, the scratch must already have its
// final size, because the resize in here could otherwise move the target.
void model_observables_at(const ModelContext& c, const ModelTrajectory& t, int j, double* out, ModelScratch& s) {
  if (is_adaptive_model(c)) {
    adaptive_observables_at(c, t, j, out, s.adaptive.get());
    return;
  }
  size_scratch(c, s);
  for (size_t k = 0; k < c.model->components.size(); ++k) s.components[k] = t.row(c.model->components[k])[j];
  c.module->observe(s.components.data(), out);
}

double model_functional(const ModelContext& c, const ModelTrajectory& model, const double* variances,
                        ModelScratch& s) {
  const int count = c.observable_count();
  size_scratch(c, s);  // allocates on the first call only
  double* weights = s.weights.data();
  double* m = s.model_point.data();
  double* d = s.measured_point.data();
  // The reciprocals are taken once before the loop, so the sum below multiplies by a stored weight
  // instead of dividing at each point.
  for (int k = 0; k < count; ++k) weights[k] = 1.0 / variances[k];
  double sum = 0.0;
  // Model and measurement are read at the same grid index, so both trajectories must be laid out
  // on the same columns.
  for (const int j : c.plan) {
    model_observables_at(c, model, j, m, s);
    model_observables_at(c, *c.measured, j, d, s);
    for (int k = 0; k < count; ++k) {
      const double r = functional_residual_of(m, d, k);
      // With a variance of 4 and a residual of 2 the weight is 0.25 and the term (0.25 * 2) * 2 =
      // 1. A NaN residual makes the whole sum NaN, which callers detect with a finiteness check.
      sum = sum + (weights[k] * r) * r;
    }
  }
  return sum;
}

// Leaves the trajectory of `parameters` in the scratch as a side effect.
double evaluate_model_parameters(const ModelContext& c, const double* parameters, const double* variances,
                                 ModelScratch& s) {
  integrate_model(c, parameters, s);
  return model_functional(c, s.trajectory, variances, s);
}

// Integrates once, accumulates the new estimates apart from the current variances, and writes them
// at the end, so a rejected estimate leaves its old variance untouched.
void update_model_variances(const ModelContext& c, const double* best, ModelScratch& s, double* variances) {
  const int count = c.observable_count();
  const double factor = 1.0 / c.model->variance_divisor;
  std::vector<double> updated(static_cast<size_t>(count), 0.0), m(static_cast<size_t>(count)), d(static_cast<size_t>(count));
  integrate_model(c, best, s);
  for (const int j : c.plan) {
    model_observables_at(c, s.trajectory, j, m.data(), s);
    model_observables_at(c, *c.measured, j, d.data(), s);
    for (int k = 0; k < count; ++k) {
      const double r = variance_residual_of(c, *c.measured, j, m.data(), d.data(), k);
      // With a divisor of 2 and residuals 1 and 3, the estimate is 0.5 * 1 + 0.5 * 9 = 5.
      updated[static_cast<size_t>(k)] = updated[static_cast<size_t>(k)] + factor * (r * r);
    }
  }
  for (int k = 0; k < count; ++k) {
    // With an empty plan the sums are still 0 and are written without the usability test;
    // otherwise an unusable estimate is dropped for that observable alone.
    if (c.plan.empty() || is_usable_variance(updated[static_cast<size_t>(k)])) variances[k] = updated[static_cast<size_t>(k)];
  }
}

namespace {

// The weighted residuals with the scale of observable k at point p taken
// from scales[point_stride * p + k]: one scale per observable (stride 0) or
// one per residual (stride: the observable count).
void scaled_model_residuals(const ModelContext& c, const double* scales, int point_stride, const double* parameters,
                            double* residuals, double* jacobian, ModelScratch& s) {
  const int count = c.observable_count();
  const int p_count = c.parameter_count();
  // The adaptive evaluation takes over the whole job, including the Jacobian when one is
  // requested, and receives the scales and stride unchanged.
  if (is_adaptive_model(c)) {
    adaptive_scaled_residuals(c, scales, point_stride, parameters, residuals, jacobian, s.adaptive.get());
    return;
  }
  std::vector<double> d(static_cast<size_t>(count));
  if (jacobian == nullptr) {
    // 1. Values only: the plain double integration.
    std::vector<double> m(static_cast<size_t>(count));
    integrate_model(c, parameters, s);
    for (int point = 0; point < c.plan.count; ++point) {
      const int j = c.plan.indices[static_cast<size_t>(point)];
      model_observables_at(c, s.trajectory, j, m.data(), s);
      model_observables_at(c, *c.measured, j, d.data(), s);
      // With 2 observables, point 3 reads scales[0] and scales[1] under stride 0, but scales[6]
      // and scales[7] under stride 2.
      const double* scale = scales + point_stride * point;
      for (int k = 0; k < count; ++k) residuals[count * point + k] = scale[k] * (m[static_cast<size_t>(k)] - d[static_cast<size_t>(k)]);
    }
    return;
  }
  // 2. Each parameter seeds its own derivative direction; one integration
  //    carries the values and every derivative.
  const size_t width = 1 + static_cast<size_t>(p_count);
  const size_t states = c.model->states.size();
  const size_t columns = static_cast<size_t>(column_count(c));
  // Each state owns a run of columns, and each column holds one jet of `width` numbers, so row r
  // starts r * columns * width numbers into the block. The row pointers are rebuilt on every call
  // because the resize may move the block.
  s.jets.resize(states * columns * width);
  s.jet_rows.resize(states);
  for (size_t r = 0; r < states; ++r) s.jet_rows[r] = s.jets.data() + r * columns * width;
  std::vector<double> seeded(static_cast<size_t>(p_count) * width, 0.0);
  for (int g = 0; g < p_count; ++g) {
    // For two parameters the width is 3 and the seeds are {p0, 1, 0, p1, 0, 1}: each parameter has
    // derivative 1 with respect to itself and 0 with respect to the other.
    seeded[static_cast<size_t>(g) * width] = parameters[g];
    seeded[static_cast<size_t>(g) * width + 1 + static_cast<size_t>(g)] = 1.0;
  }
  // The same initial_state array is passed as in the plain integration; only the parameters are
  // given seeds here.
  c.module->integrate_derivatives(c.initial_state.data(), seeded.data(), c.model->steps, c.model->final_time,
                                  s.jet_rows.data());
  // 3. At each point the observables with their derivatives, then
  //    scale * (value - measured) and scale * derivative.
  size_scratch(c, s);
  for (int point = 0; point < c.plan.count; ++point) {
    const int j = c.plan.indices[static_cast<size_t>(point)];
    for (size_t k = 0; k < c.model->components.size(); ++k) {
      // Copies the component's complete jet at column j, value and derivatives together, so the
      // observables can carry the derivatives on.
      const double* source = s.jet_rows[static_cast<size_t>(c.model->components[k])] + static_cast<size_t>(j) * width;
      std::copy(source, source + width, s.jet_components.begin() + static_cast<std::ptrdiff_t>(k * width));
    }
    c.module->observe_derivatives(s.jet_components.data(), s.jet_observables.data());
    // The measured side needs plain values only, as it does not depend on the parameters. This
    // call writes s.components and leaves the jets just computed in s.jet_observables intact.
    model_observables_at(c, *c.measured, j, d.data(), s);
    const double* scale = scales + point_stride * point;
    for (int k = 0; k < count; ++k) {
      const double* o = s.jet_observables.data() + static_cast<size_t>(k) * width;
      // Residuals run through the observables of one point before moving to the next. With 2
      // observables and 4 parameters, observable 0 of point 1 is residual 2 and fills jacobian[8]
      // to jacobian[11].
      const int row = count * point + k;
      residuals[row] = scale[k] * (o[0] - d[static_cast<size_t>(k)]);
      for (int g = 0; g < p_count; ++g) jacobian[row * p_count + g] = scale[k] * o[1 + g];
    }
  }
}

}  // namespace

void model_weighted_residuals(const ModelContext& c, const double* scales, const double* parameters,
                              double* residuals, double* jacobian, ModelScratch& s) {
  // Stride 0 makes all points share the same scale per observable.
  scaled_model_residuals(c, scales, 0, parameters, residuals, jacobian, s);
}

void model_point_weighted_residuals(const ModelContext& c, const double* point_scales, const double* parameters,
                                    double* residuals, double* jacobian, ModelScratch& s) {
  // A stride of one observable count moves on to a fresh set of scales at each point.
  scaled_model_residuals(c, point_scales, c.observable_count(), parameters, residuals, jacobian, s);
}

double model_point_weighted_functional(const ModelContext& c, const ModelTrajectory& model,
                                       const double* point_variances, ModelScratch& s) {
  const int count = c.observable_count();
  size_scratch(c, s);
  double* m = s.model_point.data();
  double* d = s.measured_point.data();
  double sum = 0.0;
  // Two indices run together: p is the position in the plan and selects the variance, while j is
  // the grid column and selects the trajectory value.
  for (int p = 0; p < c.plan.count; ++p) {
    const int j = c.plan.indices[static_cast<size_t>(p)];
    model_observables_at(c, model, j, m, s);
    model_observables_at(c, *c.measured, j, d, s);
    for (int k = 0; k < count; ++k) {
      const double w = 1.0 / point_variances[count * p + k];
      // An infinite variance gives weight 0. The skip matters when the residual is infinite or
      // NaN, because 0 times such a value is NaN and would spoil the whole sum.
      if (w == 0.0) continue;
      const double r = functional_residual_of(m, d, k);
      sum = sum + (w * r) * r;
    }
  }
  return sum;
}

// Adds one squared term per component. For an observable y0 * y1 at y0 = 2 and y1 = 3, the terms
// are (3 * 2)^2 and (2 * 3)^2, so phi is 72.
void model_variance_functions(const ModelContext& c, const ModelTrajectory& model, int j, ModelScratch& s,
                              double* phi) {
  const size_t c_count = c.model->components.size(), o_count = c.model->observables.size();
  const size_t width = 1 + static_cast<size_t>(c.parameter_count());
  size_scratch(c, s);
  std::fill(phi, phi + o_count, 0.0);
  // Marks observables that have no term yet: their first term is assigned and later ones are
  // added. An observable without any nonzero derivative keeps phi at 0, which the reweighting
  // treats as having no weight.
  std::vector<char> first(o_count, 1);
  if (is_adaptive_model(c)) {
    // d observable / d component from the trees' d h / d x.
    std::vector<double>& dh_dx = s.adaptive.get().dh_dx;
    adaptive_observable_state_derivatives(c, model, j, s.adaptive.get(), dh_dx);
    const size_t n = c.model->states.size();
    for (size_t component = 0; component < c_count; ++component) {
      const size_t state = static_cast<size_t>(c.model->components[component]);
      const double value = model.row(static_cast<int>(state))[j];
      for (size_t k = 0; k < o_count; ++k) {
        // The derivatives are stored observable by observable with one entry per state, so the
        // state number, not the component position, selects the column.
        const double derivative = dh_dx[k * n + state];
        // Skipping a zero derivative also keeps out a component that is infinite or NaN but has no
        // influence on this observable, since 0 times that value would be NaN.
        if (derivative == 0.0) continue;
        const double term = (derivative * value) * (derivative * value);
        phi[k] = first[k] ? term : phi[k] + term;
        first[k] = 0;
      }
    }
    return;
  }
  for (size_t component = 0; component < c_count; ++component) {
    // d observable / d component: the observables of jets seeded by this
    // component alone, at the trajectory's values.
    std::fill(s.jet_components.begin(), s.jet_components.end(), 0.0);
    // The values have to be filled in again for each component, because the whole buffer has just
    // been zeroed.
    for (size_t other = 0; other < c_count; ++other) {
      s.jet_components[other * width] = model.row(c.model->components[other])[j];
    }
    // Borrows the first derivative slot, which otherwise belongs to parameter 0, for this
    // component's direction. The model therefore needs at least one parameter, or the jets would
    // have no such slot.
    s.jet_components[component * width + 1] = 1.0;
    c.module->observe_derivatives(s.jet_components.data(), s.jet_observables.data());
    const double value = s.jet_components[component * width];
    for (size_t k = 0; k < o_count; ++k) {
      const double derivative = s.jet_observables[k * width + 1];
      if (derivative == 0.0) continue;
      const double term = (derivative * value) * (derivative * value);
      phi[k] = first[k] ? term : phi[k] + term;
      first[k] = 0;
    }
  }
}

// Integrates the estimate once, collects phi and the relative residuals in a single pass over the
// plan, and leaves the final scales and variances to finish_point_reweighting.
int update_model_point_variances(const ModelContext& c, const double* estimate, ModelScratch& s, double* scales,
                                 double* point_variances) {
  const int count = c.observable_count();
  const double factor = 1.0 / c.model->variance_divisor;
  integrate_model(c, estimate, s);
  // 1. The variance functions at the estimate's trajectory, point by point;
  //    the scale of each observable from its residuals relative to them.
  std::vector<double> updated(static_cast<size_t>(count), 0.0), m(static_cast<size_t>(count)),
      d(static_cast<size_t>(count)), phi(static_cast<size_t>(count));
  // One flag per point and observable, starting at 0, so that a slot skipped below stays marked as
  // unusable.
  std::vector<char> usable(static_cast<size_t>(count * c.plan.count), 0);
  int without = 0;
  for (int p = 0; p < c.plan.count; ++p) {
    const int j = c.plan.indices[static_cast<size_t>(p)];
    model_variance_functions(c, s.trajectory, j, s, phi.data());
    model_observables_at(c, s.trajectory, j, m.data(), s);
    model_observables_at(c, *c.measured, j, d.data(), s);
    bool any_missing = false;
    for (int k = 0; k < count; ++k) {
      const size_t slot = static_cast<size_t>(count * p + k);
      const double f = phi[static_cast<size_t>(k)];
      // The array holds the bare phi for now; the finishing step after the loop turns it into a
      // variance, so it must not be used as one before then.
      point_variances[slot] = f;
      // The negated comparison also catches NaN, for which f > 0.0 is false.
      if (!(f > 0.0) || !std::isfinite(f)) {
        any_missing = true;
        continue;
      }
      usable[slot] = 1;
      const double r = variance_residual_of(c, *c.measured, j, m.data(), d.data(), k);
      // Dividing by phi makes residuals of different magnitudes comparable: with a divisor of 4, r
      // = 2 and phi = 8, the slot adds 0.25 * (4 / 8) = 0.125.
      updated[static_cast<size_t>(k)] = updated[static_cast<size_t>(k)] + factor * ((r * r) / f);
    }
    // Counts points, not slots: a point where two observables lack a weight still adds 1.
    without += any_missing ? 1 : 0;
  }
  // 2. The scales and the per-point variances from them.
  finish_point_reweighting(count, c.plan.count, updated.data(), usable, scales, point_variances);
  return without;
}

namespace {

// The model's weighted residuals, point-major, under one scale per
// observable or one per residual.
class ModelResiduals final : public FitResiduals {
 public:
  // Keeps references to the context, scales and scratch, so all three must outlive this object.
  ModelResiduals(const ModelContext& context, const std::vector<double>& scales, bool per_point, ModelScratch& scratch)
      : context_(context), scales_(scales), per_point_(per_point), scratch_(scratch) {}
  int count() const override { return context_.observable_count() * context_.plan.count; }
  // Although const, this writes to the referenced scratch, so concurrent calls on one object would
  // overwrite each other's trajectories.
  void evaluate(const double* x, double* residuals, double* jacobian) const override {
    scaled_model_residuals(context_, scales_.data(), per_point_ ? context_.observable_count() : 0, x, residuals,
                           jacobian, scratch_);
  }

 private:
  const ModelContext& context_;
  const std::vector<double>& scales_;
  bool per_point_;
  ModelScratch& scratch_;
};

// Either weighting of a fit: the residuals' scales and the functional that
// judges the result.
struct FitWeighting {
  // Holds one entry per observable, or one per observable and point when per_point is set; the
  // flag and the size must agree, because the flag decides the stride used for reading.
  std::vector<double> scales;
  bool per_point = false;
  std::function<double(const double*)> functional;
};

// Handles the cases with nothing to fit first, then runs the bounded solver and judges the end
// point with the weighting's own functional. Bad options or a bad held index throw, while
// numerical failures are reported through usable and failure_reason.
ModelFit fit_model_weighted(const ModelContext& c, const FitWeighting& weighting, const std::vector<double>& exact,
                            const std::vector<double>& start, const LeastSquaresOptions& options,
                            ModelScratch& scratch, FitObserver* observer, int held_parameter) {
  throw_if_invalid(options);
  const int p_count = c.parameter_count();
  const size_t n = static_cast<size_t>(p_count);
  if (held_parameter < -1 || held_parameter >= p_count) {
    throw std::invalid_argument("the held parameter must be one of the model's " + std::to_string(p_count));
  }
  ModelFit fit;
  // 1. The start, moved into the box (the context's bounds, if any).
  std::vector<double> low(n), high(n);
  fit.estimate.resize(n);
  for (size_t j = 0; j < n; ++j) {
    low[j] = model_box_low(c, exact, j);
    high[j] = model_box_high(c, exact, j);
    // For a box from 1 to 3, a start of 5 becomes 3. A held parameter is clamped too, so it may be
    // held at a value other than the one passed in. The bounds must satisfy low <= high, as
    // std::clamp requires.
    fit.estimate[j] = std::clamp(start[j], low[j], high[j]);
  }
  // Without measured points there are no residuals, so the clamped start is returned as usable
  // with functional 0.
  if (c.plan.empty()) {
    fit.usable = true;
    return fit;
  }
  // Holding the sole parameter leaves the solver nothing to vary, so the set is scored directly
  // and the iteration and evaluation counts stay 0.
  if (held_parameter >= 0 && p_count == 1) {
    fit.functional = weighting.functional(fit.estimate.data());
    fit.usable = std::isfinite(fit.functional);
    if (!fit.usable) fit.failure_reason = "the held parameter set has a non-finite functional";
    return fit;
  }

  // 2.-4. The bounded solver's rounds, as for the built-in model; the
  //       caller's held parameter keeps its value throughout.
  std::vector<bool> fixed(n, false);
  if (held_parameter >= 0) fixed[static_cast<size_t>(held_parameter)] = true;
  // fit.estimate goes in as the start and is read back below as the result. The temporary
  // ModelResiduals lives until this full expression ends, long enough for the solver.
  const BoundedFitRun run = run_bounded_fit(ModelResiduals(c, weighting.scales, weighting.per_point, scratch),
                                            fit.estimate, low, high, fixed, options, observer);
  fit.iterations = run.iterations;
  fit.evaluations = run.evaluations;
  // A solver failure returns with usable still false and functional still 0, so callers must check
  // usable before comparing functionals.
  if (!run.failure_reason.empty()) {
    fit.failure_reason = run.failure_reason;
    return fit;
  }

  // 5. The functional of the result exactly as a search computes it.
  fit.functional = weighting.functional(fit.estimate.data());
  fit.usable = std::isfinite(fit.functional);
  if (!fit.usable) fit.failure_reason = "least-squares fit ended at a parameter set with a non-finite functional";
  return fit;
}

}  // namespace

ModelFit fit_model_least_squares(const ModelContext& c, const double* variances, const std::vector<double>& exact,
                                 const std::vector<double>& start, const LeastSquaresOptions& options,
                                 ModelScratch& scratch, FitObserver* observer, int held_parameter) {
  FitWeighting weighting;
  weighting.scales.resize(static_cast<size_t>(c.observable_count()));
  // The square root is taken because the solver works with sums of squares: for a variance of 4
  // the scale is 0.5, a difference of 2 becomes a residual of 1, and its square equals the
  // functional's term.
  for (size_t k = 0; k < weighting.scales.size(); ++k) weighting.scales[k] = std::sqrt(1.0 / variances[k]);
  // Captures by reference, which is valid because the weighting does not outlive this call.
  weighting.functional = [&](const double* p) { return evaluate_model_parameters(c, p, variances, scratch); };
  return fit_model_weighted(c, weighting, exact, start, options, scratch, observer, held_parameter);
}

ModelFit fit_model_least_squares_point_weighted(const ModelContext& c, const double* point_variances,
                                                const std::vector<double>& exact, const std::vector<double>& start,
                                                const LeastSquaresOptions& options, ModelScratch& scratch,
                                                FitObserver* observer, int held_parameter) {
  FitWeighting weighting;
  weighting.per_point = true;
  weighting.scales.resize(static_cast<size_t>(c.observable_count() * c.plan.count));
  // An infinite variance gives scale 0, so a finite difference at that slot contributes a zero
  // residual and zero pull on the fit.
  for (size_t i = 0; i < weighting.scales.size(); ++i) weighting.scales[i] = std::sqrt(1.0 / point_variances[i]);
  weighting.functional = [&](const double* p) {
    integrate_model(c, p, scratch);
    return model_point_weighted_functional(c, scratch.trajectory, point_variances, scratch);
  };
  return fit_model_weighted(c, weighting, exact, start, options, scratch, observer, held_parameter);
}

double model_box_low(const ModelContext& c, const std::vector<double>& exact, size_t j) {
  // Each bound function tests its own vector, so filling in just one of the two would mix a given
  // bound with a derived one.
  return c.lower_bounds.empty() ? box_low(exact[j]) : c.lower_bounds[j];
}

double model_box_high(const ModelContext& c, const std::vector<double>& exact, size_t j) {
  return c.upper_bounds.empty() ? box_high(exact[j]) : c.upper_bounds[j];
}

// For exact {3, 4} and estimate {3, 3}, the relative errors are 0 and 0.25, and the common error
// is 1 / 5 = 0.2. The estimate needs at least as many entries as exact.
ModelErrors model_error_measures(const std::vector<double>& exact, const std::vector<double>& estimate) {
  ModelErrors e;
  for (size_t j = 0; j < exact.size(); ++j) e.relative_errors.push_back(std::fabs(exact[j] - estimate[j]) / exact[j]);
  double deviation_sum = 0.0;
  for (size_t j = 0; j < exact.size(); ++j) {
    const double d = exact[j] - estimate[j];
    deviation_sum = deviation_sum + d * d;
  }
  double exact_sum = 0.0;
  for (const double x : exact) exact_sum = exact_sum + x * x;
  e.common_relative_error = std::sqrt(deviation_sum) / std::sqrt(exact_sum);
  return e;
}

}  // namespace estimator
