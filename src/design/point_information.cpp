/*
 * Computes what a measurement at each grid time would tell about the log-parameters. A
 * GridSensitivities constructor integrates the model once with derivatives and stores, per grid
 * index, the components, the observables, their gradients by log-parameter and their derivatives
 * by component. The three constructors differ in where the model comes from but fill the same flat
 * arrays, so point() serves them all. The noise level enters only in point(), so one integration
 * can be used for several levels. plan_information then adds up the points' matrices.
 */
#include "design/point_information.h"

#include <ceres/jet.h>

#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "model/rk4_generic.h"

namespace estimator {

namespace {

using LogParameterJet = ceres::Jet<double, estimator::parameter_count>;

// candidate_indices starts here, so grid indices 0 and 1 are not offered as candidates.
constexpr int first_candidate_index = 2;

}  // namespace

// Adds g g^T / var over the usable observables, each factor being g / sqrt(var). Only the first
// factor_count entries of `factors` are filled, so the loop must not run to the vector's size.
// Without a usable observable the matrix is zero.
template <int Size>
information_matrix_of<Size> PointInformationOf<Size>::matrix() const {
  information_matrix_of<Size> m = information_matrix_of<Size>::Zero(parameters, parameters);
  for (int k = 0; k < factor_count; ++k) m += factors[static_cast<size_t>(k)] * factors[static_cast<size_t>(k)].transpose();
  return m;
}

GridSensitivities::GridSensitivities(const state_vector& initial_state, const parameter_set& exact)
    : steps_(step_count), components_(measured_component_count), observables_(estimator::observable_count),
      parameters_(estimator::parameter_count), final_time_(estimator::final_time) {
  values_.resize(static_cast<size_t>(grid_point_count) * measured_component_count);
  observable_values_.resize(static_cast<size_t>(grid_point_count) * estimator::observable_count);
  gradients_.resize(observable_values_.size() * estimator::parameter_count);
  // Zeros first, because the pass below writes only the coefficients that are 1.
  coefficients_.assign(observable_values_.size() * measured_component_count, 0.0);
  // 1. theta_j = exp(u_j) differentiated at u_j = log theta_j: the seed of
  // direction j is theta_j itself, so the derivatives are d/dlog theta.
  LogParameterJet p[estimator::parameter_count];
  for (int j = 0; j < estimator::parameter_count; ++j) {
    p[j] = LogParameterJet(exact[j]);
    // For theta_j = 0.5, a term 3 * theta_j gets the derivative 3 * 0.5 = 1.5, its change per unit
    // of log theta_j.
    p[j].v[j] = exact[j];
  }
  // 2. One RK4 pass over the whole grid, keeping the measured components
  //    and the observables y0 + y2 (components 0 and 1 here), y4 and y5:
  //    an observable's value and derivative are its components' sums.
  const int sums[estimator::observable_count][2] = {{0, 1}, {2, -1}, {3, -1}};
  // The callback is to run at each grid index, so the list is simply 0, 1, 2 and so on.
  std::vector<int> every_index(grid_point_count);
  std::iota(every_index.begin(), every_index.end(), 0);
  step_and_observe(initial_state, p, every_index, [&](int i, const LogParameterJet* state) {
    information_factor d[measured_component_count];
    // This loop has to come before the observables' one, which reads the components back through
    // value().
    for (int k = 0; k < measured_component_count; ++k) {
      const LogParameterJet& y = state[measured_components[k]];
      values_[static_cast<size_t>(i) * measured_component_count + static_cast<size_t>(k)] = y.a;
      d[k] = y.v;
    }
    for (int k = 0; k < estimator::observable_count; ++k) {
      // A second entry of -1 means that the observable is a single component.
      const int first = sums[k][0], second = sums[k][1];
      observable_values_[index(k, i)] = second < 0 ? value(first, i) : value(first, i) + value(second, i);
      const information_factor g = second < 0 ? d[first] : information_factor(d[first] + d[second]);
      std::copy(g.data(), g.data() + estimator::parameter_count,
                gradients_.begin() + static_cast<std::ptrdiff_t>(index(k, i) * estimator::parameter_count));
      // The derivative of a plain sum by each of its components is 1: the first observable gets
      // the coefficients 1, 1, 0, 0.
      for (const int c : {first, second}) {
        if (c >= 0) coefficients_[index(k, i) * measured_component_count + static_cast<size_t>(c)] = 1.0;
      }
    }
  });
}

GridSensitivities::GridSensitivities(const ModelDefinition& model, const ModelModule& module,
                                     const std::vector<double>& initial_state, const std::vector<double>& exact)
    : steps_(model.steps), components_(static_cast<int>(model.components.size())),
      observables_(static_cast<int>(model.observables.size())), parameters_(module.parameter_count()),
      final_time_(model.final_time), variance_scale_(1.0 / model.variance_divisor) {
  const int p_count = parameters_;
  // Checked before integrating because the module gets bare pointers and no lengths. At least one
  // parameter is also needed further down, where the first derivative slot is borrowed for the
  // components.
  if (p_count < 1 || static_cast<int>(exact.size()) != p_count ||
      static_cast<int>(initial_state.size()) != module.state_count()) {
    throw std::invalid_argument("a design needs one exact value per parameter and one initial value per state");
  }
  // A jet takes `width` doubles, the value and then one derivative per parameter. The grid has one
  // column more than steps, as it includes the start.
  const size_t width = static_cast<size_t>(1 + p_count), columns = static_cast<size_t>(steps_) + 1;
  // 1. The log-parameter seeds, as for the built-in model: direction j of
  //    parameter j is theta_j itself.
  std::vector<double> seeds(static_cast<size_t>(p_count) * width, 0.0);
  // For the exact values 0.5 and 3 the seeds are 0.5, 0.5, 0 and 3, 0, 3: each value, then its
  // derivatives by both log-parameters.
  for (size_t j = 0; j < static_cast<size_t>(p_count); ++j) {
    seeds[j * width] = exact[j];
    seeds[j * width + 1 + j] = exact[j];
  }
  // 2. One RK4 pass of the module's derivative integration.
  std::vector<double> jets(static_cast<size_t>(module.state_count()) * columns * width);
  // One pointer per state into the single block `jets`, which must not be resized while they are
  // in use. State r at grid index i starts at rows[r] + i * width.
  std::vector<double*> rows(static_cast<size_t>(module.state_count()));
  for (size_t r = 0; r < rows.size(); ++r) rows[r] = jets.data() + r * columns * width;
  module.integrate_derivatives(initial_state.data(), seeds.data(), steps_, final_time_, rows.data());
  // 3. At every grid index: the components, the observables with their
  //    log-derivatives (the module's observables of the components' jets),
  //    and d observable / d component (the observables of jets seeded by
  //    one component at a time).
  const size_t c_count = static_cast<size_t>(components_), o_count = static_cast<size_t>(observables_);
  values_.resize(columns * c_count);
  observable_values_.resize(columns * o_count);
  gradients_.resize(columns * o_count * static_cast<size_t>(p_count));
  coefficients_.resize(columns * o_count * c_count);
  std::vector<double> component_jets(c_count * width), observable_jets(o_count * width);
  std::vector<double> unit_jets(c_count * width), unit_observables(o_count * width);
  for (size_t i = 0; i < columns; ++i) {
    // All components have to be gathered before the module is called, since an observable may
    // combine several of them.
    for (size_t c = 0; c < c_count; ++c) {
      const double* y = rows[static_cast<size_t>(model.components[c])] + i * width;
      std::copy(y, y + width, component_jets.begin() + static_cast<std::ptrdiff_t>(c * width));
      values_[i * c_count + c] = y[0];
    }
    module.observe_derivatives(component_jets.data(), observable_jets.data());
    for (size_t k = 0; k < o_count; ++k) {
      observable_values_[i * o_count + k] = observable_jets[k * width];
      // Skips the value in slot 0 and copies the p_count derivatives behind it.
      std::copy_n(observable_jets.begin() + static_cast<std::ptrdiff_t>(k * width + 1), p_count,
                  gradients_.begin() + static_cast<std::ptrdiff_t>((i * o_count + k) * static_cast<size_t>(p_count)));
    }
    for (size_t c = 0; c < c_count; ++c) {
      std::fill(unit_jets.begin(), unit_jets.end(), 0.0);
      // The components keep their actual values because a nonlinear observable's derivative
      // depends on them. For a product of two components at 2 and 3, the seed on the first gives 1
      // * 3 = 3.
      for (size_t other = 0; other < c_count; ++other) unit_jets[other * width] = values_[i * c_count + other];
      // Slot 1 stands for component c here, not for the first log-parameter; the remaining slots
      // stay zero and their results are not read.
      unit_jets[c * width + 1] = 1.0;
      module.observe_derivatives(unit_jets.data(), unit_observables.data());
      for (size_t k = 0; k < o_count; ++k) coefficients_[(i * o_count + k) * c_count + c] = unit_observables[k * width + 1];
    }
  }
}

// Here the grid is the context's own list of column times, which need not be evenly spaced, and
// steps_ is the last index into it.
GridSensitivities::GridSensitivities(const ModelContext& context, const std::vector<double>& exact)
    : steps_(static_cast<int>(context.column_times.size()) - 1),
      components_(static_cast<int>(context.model->components.size())),
      observables_(context.observable_count()), parameters_(context.parameter_count()),
      final_time_(context.model->final_time), variance_scale_(1.0 / context.model->variance_divisor) {
  const ModelDefinition& model = *context.model;
  // Fewer than two column times make steps_ less than 1 and are refused; an empty list gives -1.
  if (parameters_ < 1 || static_cast<int>(exact.size()) != parameters_ || steps_ < 1) {
    throw std::invalid_argument("a design needs one exact value per parameter and at least one time");
  }
  // 1. One integration with every parameter's sensitivities.
  AdaptiveScratch scratch;
  AdaptiveColumns columns;
  // The integration reports failure as a text, empty on success. Throwing here means that no
  // object with partly filled arrays is ever constructed.
  if (std::string failure = adaptive_column_sensitivities(context, exact.data(), columns, scratch); !failure.empty()) {
    throw std::runtime_error(failure);
  }
  // 2. Per column: the components, the observables, their derivatives by
  //    the log-parameters (d/dp times the parameter) and by the components.
  const size_t n = model.states.size(), c_count = static_cast<size_t>(components_);
  const size_t o_count = static_cast<size_t>(observables_), p_count = static_cast<size_t>(parameters_);
  const size_t count = context.column_times.size();
  values_.resize(count * c_count);
  observable_values_ = columns.observables;
  gradients_.resize(count * o_count * p_count);
  coefficients_.resize(count * o_count * c_count);
  for (size_t i = 0; i < count; ++i) {
    // The integration returns all n states per column, of which only the model's components are
    // kept, in the order of model.components.
    for (size_t c = 0; c < c_count; ++c) values_[i * c_count + c] = columns.states[i * n + static_cast<size_t>(model.components[c])];
    for (size_t k = 0; k < o_count; ++k) {
      const size_t row = i * o_count + k;
      // The chain rule from p to log p: a derivative of 4 by a parameter of value 0.5 becomes 4 *
      // 0.5 = 2 per unit of its log.
      for (size_t g = 0; g < p_count; ++g) gradients_[row * p_count + g] = columns.derivatives[row * p_count + g] * exact[g];
      for (size_t c = 0; c < c_count; ++c) {
        coefficients_[row * c_count + c] = columns.state_derivatives[row * n + static_cast<size_t>(model.components[c])];
      }
    }
  }
}

// Walks the grid in index order, so the result is the earliest index with a component that is NaN
// or infinite, or -1 when there is none. Gradients are not looked at; point() leaves out an
// observable whose gradient is not finite.
int GridSensitivities::first_non_finite_index() const {
  for (int i = 0; i <= steps_; ++i) {
    for (int c = 0; c < components_; ++c) {
      if (!std::isfinite(value(c, i))) return i;
    }
  }
  return -1;
}

template <int Size>
PointInformationOf<Size> GridSensitivities::point(int grid_index, double level) const {
  // A fixed Size must match the stored parameter count, because the gradients are mapped from raw
  // memory below and a larger Size would read into the next row.
  if (Size != dynamic_size && Size != parameters_) throw std::invalid_argument("a point's algebra of the wrong size");
  using factor_type = information_factor_of<Size>;
  PointInformationOf<Size> point;
  point.grid_index = grid_index;
  point.parameters = parameters_;
  point.variance_scale = variance_scale_;
  const size_t o_count = static_cast<size_t>(observables_), c_count = static_cast<size_t>(components_);
  point.factors.resize(o_count);
  // Gradients and variances keep one entry per observable, zero for an unusable one, whereas the
  // factors are packed together at the front.
  point.gradients.assign(o_count, factor_type::Zero(parameters_));
  point.variances.assign(o_count, 0.0);
  // `level` is a percentage of each component's absolute value. At level 5, an observable summing
  // components 2 and 4 has the standard deviations 0.1 and 0.2 and the variance 0.01 + 0.04 =
  // 0.05.
  const double relative_sd = level / 100.0;
  for (size_t k = 0; k < o_count; ++k) {
    // 1. The observable's variance: its components' (d obs / d c) s |c|,
    //    squared and summed in the components' order (for a plain sum, each
    //    component's (s |c|)^2).
    double variance = 0.0;
    bool first = true;
    for (size_t c = 0; c < c_count; ++c) {
      const double d = coefficients_[index(static_cast<int>(k), grid_index) * c_count + c];
      // A component that does not enter the observable is skipped, not multiplied by 0, since 0
      // times an infinite value is NaN and would spoil the variance.
      if (d == 0.0) continue;
      const double sd = relative_sd * std::fabs(value(static_cast<int>(c), grid_index)) * std::fabs(d);
      variance = first ? sd * sd : variance + sd * sd;
      first = false;
    }
    // 2. A usable observable keeps its gradient and variance, and adds
    //    g / sqrt(var) as a factor of the per-point information.
    const factor_type g = Eigen::Map<const factor_type>(gradient(static_cast<int>(k), grid_index), parameters_);
    // A variance of 0 arises when each component involved is 0 or the level is 0; dividing by it
    // would claim unlimited information. Written as a negated comparison, the test catches NaN as
    // well.
    if (!(variance > 0.0) || !std::isfinite(variance) || !g.allFinite()) continue;
    const factor_type factor = g / std::sqrt(variance);
    // Dividing by the root of a very small variance can still overflow, so the factor is checked
    // before anything about the observable is stored.
    if (!factor.allFinite()) continue;
    point.gradients[k] = g;
    point.variances[k] = variance;
    point.factors[static_cast<size_t>(point.factor_count++)] = factor;
  }
  return point;
}

// Step 3 with last 10 gives 2, 5, 8. `last` itself is included only when a step lands on it, and a
// `last` below 2 gives an empty list. The step must be positive for the loop to advance.
std::vector<int> candidate_indices(int step, int last) {
  std::vector<int> indices;
  for (int i = first_candidate_index; i <= last; i += step) indices.push_back(i);
  return indices;
}

template <int Size>
information_matrix_of<Size> plan_information(const std::vector<PointInformationOf<Size>>& points) {
  // A dynamic size is taken from the first point, so all points must share its parameter count.
  // Without points the result is a zero matrix of the fixed size or an empty dynamic one, and
  // regular_cholesky accepts neither.
  const int parameters = points.empty() ? (Size == dynamic_size ? 0 : Size) : points.front().parameters;
  information_matrix_of<Size> m = information_matrix_of<Size>::Zero(parameters, parameters);
  for (const PointInformationOf<Size>& p : points) m += p.matrix();
  return m;
}

// The member templates are defined in this source, so each size used elsewhere has to be
// instantiated here: the built-in parameter count and the dynamic size.
template struct PointInformationOf<estimator::parameter_count>;
template struct PointInformationOf<dynamic_size>;
template PointInformationOf<estimator::parameter_count> GridSensitivities::point(int, double) const;
template PointInformationOf<dynamic_size> GridSensitivities::point(int, double) const;
template information_matrix_of<estimator::parameter_count> plan_information(
    const std::vector<PointInformationOf<estimator::parameter_count>>&);
template information_matrix_of<dynamic_size> plan_information(const std::vector<PointInformationOf<dynamic_size>>&);

}  // namespace estimator
