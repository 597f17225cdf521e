#pragma once

#include <Eigen/Dense>

#include <array>
#include <vector>

#include "common/run_constants.h"
#include "estimation/model_estimation.h"
#include "estimation/ols_iterations.h"
#include "usermodel/model_definition.h"
#include "usermodel/model_module.h"

namespace estimator {

// What one measurement time tells about the log-parameters at the exact
// parameters. The estimators see the observables (for the built-in model
// y0 + y2, y4 and y5); each measured component c carries independent noise
// of standard deviation (level / 100) |c(t)|, so an observable's variance,
// linearised, is the sum over its components of (d observable / d c)^2 s^2
// c^2 with s = level / 100: var(y0 + y2) = s^2 (y0^2 + y2^2), var(y4) =
// s^2 y4^2. An observable whose variance is zero or not finite, or whose
// derivative is not finite, is not usable at that point and adds nothing.
// Immutable after construction; shared reads from any number of threads
// are safe.

inline constexpr int measured_component_count = 4;
inline constexpr int measured_components[measured_component_count] = {0, 2, 4, 5};

// The design's algebra comes in two sizes that share one template: fixed
// 4 x 4 for a model of four parameters (the built-in model's, whose bits
// the fixed-size Eigen paths define) and dynamic for any other count.
inline constexpr int dynamic_size = Eigen::Dynamic;

template <int Size>
using information_matrix_of = Eigen::Matrix<double, Size, Size>;
template <int Size>
using information_factor_of = Eigen::Matrix<double, Size, 1>;
// The parameter count a default value of size Size holds (0: dynamic).
template <int Size>
inline constexpr int default_parameters = Size == dynamic_size ? 0 : Size;
using information_matrix = information_matrix_of<parameter_count>;
using information_factor = information_factor_of<parameter_count>;

// One point's view of the observables, and its information under per-point
// weights: the sum of factor factor^T, factor = g / sqrt(var).
template <int Size>
struct PointInformationOf {
  int grid_index = 0;
  int factor_count = 0;
  int parameters = default_parameters<Size>;
  // The factor of the functional's variance estimates (1 / the divisor).
  double variance_scale = variance_factor;
  std::vector<information_factor_of<Size>> factors;  // the first factor_count are used
  // Per observable: d observable / d log theta and its variance (0 when not
  // usable: such an observable is left out of every prediction).
  std::vector<information_factor_of<Size>> gradients;
  std::vector<double> variances;

  information_matrix_of<Size> matrix() const;
};
using PointInformation = PointInformationOf<parameter_count>;

// The measured components, the observables and their derivatives with
// respect to the log-parameters at every grid index, from one integration
// of the discretised model (fixed-step RK4 with forward-mode derivatives).
class GridSensitivities {
 public:
  // The built-in model.
  GridSensitivities(const state_vector& initial_state, const parameter_set& exact_parameters);
  // A model file's model, through its module's derivative integration;
  // invalid sizes throw std::invalid_argument.
  GridSensitivities(const ModelDefinition& model, const ModelModule& module, const std::vector<double>& initial_state,
                    const std::vector<double>& exact_parameters);

  // A cvodes model: CVODES forward sensitivities at the context's column
  // times (its "grid index" i is column i, at column_times[i]; steps() is
  // the last column), under `exact`. A failed integration throws
  // std::runtime_error with the solver's reason.
  GridSensitivities(const ModelContext& context, const std::vector<double>& exact_parameters);

  int steps() const { return steps_; }
  double final_time() const { return final_time_; }
  int component_count() const { return components_; }
  int observable_count() const { return observables_; }
  int parameter_count() const { return parameters_; }
  double variance_scale() const { return variance_scale_; }
  // Measured component `component` and observable k at a grid index.
  double value(int component, int grid_index) const {
    return values_[static_cast<size_t>(grid_index) * static_cast<size_t>(components_) + static_cast<size_t>(component)];
  }
  double observable(int k, int grid_index) const {
    return observable_values_[index(k, grid_index)];
  }
  // Observable k's derivatives by the log-parameters at a grid index, one
  // per parameter.
  const double* gradient(int k, int grid_index) const {
    return gradients_.data() + index(k, grid_index) * static_cast<size_t>(parameters_);
  }

  // The first grid index at which a measured component is not finite (the
  // model overflowed), or -1 when the whole trajectory is finite.
  int first_non_finite_index() const;

  // The observables' information of a measurement at `grid_index` with
  // noise `level` per cent (> 0), in the algebra of size Size (fixed only
  // for a model of that many parameters).
  template <int Size = estimator::parameter_count>
  PointInformationOf<Size> point(int grid_index, double level) const;

 private:
  size_t index(int k, int grid_index) const {
    return static_cast<size_t>(grid_index) * static_cast<size_t>(observables_) + static_cast<size_t>(k);
  }
  int steps_ = 0, components_ = 0, observables_ = 0, parameters_ = 0;
  double final_time_ = 0.0;
  double variance_scale_ = variance_factor;
  std::vector<double> values_;                  // [i][component]
  std::vector<double> observable_values_;       // [i][k]
  std::vector<double> gradients_;               // [i][k][j]
  std::vector<double> coefficients_;            // [i][k][component]: d observable / d component
};

// The candidate times: every `step`-th grid index from 2 up to the last
// grid index `last` (step >= 1).
std::vector<int> candidate_indices(int step, int last = step_count);

// The information of a plan under per-point weights: the sum of its
// points' information.
template <int Size>
information_matrix_of<Size> plan_information(const std::vector<PointInformationOf<Size>>& points);

}  // namespace estimator
