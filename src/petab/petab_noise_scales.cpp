#include "petab/petab_noise_scales.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "petab/petab_likelihood.h"

namespace estimator {

namespace {

using Kind = ExpressionNode::Kind;

// The leaves of one measurement row's formulas that stand for one
// parameter-table row: the placeholders its lists fill with that id, and
// the formula symbols that are that row.
struct ParameterLeaves {
  const PetabProblem& problem;
  const PetabModel& bound;
  const PetabMeasurement& point;
  int row;

  bool is_parameter(const ExpressionNode& leaf) const {
    if (leaf.kind == Kind::parameter) return bound.symbol_parameter[static_cast<size_t>(leaf.index)] == row;
    if (leaf.kind != Kind::component) return false;
    const size_t slot = static_cast<size_t>(leaf.index);
    const std::vector<NumberOrId>& list = slot % 2 == 0 ? point.observable_parameters : point.noise_parameters;
    return slot / 2 < list.size() && list[slot / 2].is_id() && problem.parameter_index(list[slot / 2].id) == row;
  }
};

bool mentions(const ExpressionNode& node, const ParameterLeaves& leaves) {
  if (leaves.is_parameter(node)) return true;
  return std::any_of(node.operands.begin(), node.operands.end(), [&](const ExpressionNode& o) { return mentions(o, leaves); });
}

constexpr double not_homogeneous = std::numeric_limits<double>::quiet_NaN();

double same_degree(double a, double b) { return a == b ? a : not_homogeneous; }

// A power's exponent as a number written in the formula, or NaN.
double written_number(const ExpressionNode& node) {
  if (node.kind == Kind::number) return node.value;
  if (node.kind == Kind::negate && node.operands.size() == 1 && node.operands[0].kind == Kind::number) return -node.operands[0].value;
  return not_homogeneous;
}

double degree(const ExpressionNode& node, const ParameterLeaves& leaves);

double power_degree(const ExpressionNode& base, const ExpressionNode& exponent, const ParameterLeaves& leaves) {
  const double of_base = degree(base, leaves), of_exponent = degree(exponent, leaves);
  if (of_exponent != 0.0) return not_homogeneous;
  return of_base == 0.0 ? 0.0 : of_base * written_number(exponent);
}

double call_degree(const ExpressionNode& node, const ParameterLeaves& leaves) {
  const std::vector<ExpressionNode>& args = node.operands;
  switch (node.function) {
    case ModelFunction::sqrt: return degree(args[0], leaves) / 2.0;
    case ModelFunction::abs: return degree(args[0], leaves);
    case ModelFunction::pow: return power_degree(args[0], args[1], leaves);
    case ModelFunction::min:
    case ModelFunction::max: {
      double all = degree(args[0], leaves);
      for (size_t a = 1; a < args.size(); ++a) all = same_degree(all, degree(args[a], leaves));
      return all;
    }
    case ModelFunction::piecewise: {
      // Values at the even places and last; each condition scale-free.
      double values = degree(args.back(), leaves);
      for (size_t a = 0; a + 1 < args.size(); ++a) {
        const double d = degree(args[a], leaves);
        values = a % 2 == 0 ? same_degree(values, d) : (d == 0.0 ? values : not_homogeneous);
      }
      return values;
    }
    default:
      return std::all_of(args.begin(), args.end(), [&](const ExpressionNode& a) { return degree(a, leaves) == 0.0; })
                 ? 0.0
                 : not_homogeneous;
  }
}

// The degree d with which the formula scales in the parameter, f(lambda
// p) = lambda^d f(p) for every lambda > 0, judged from its tree; NaN where
// the tree does not show one. A comparison of two sides of one degree
// does not change with lambda: degree 0.
double degree(const ExpressionNode& node, const ParameterLeaves& leaves) {
  if (leaves.is_parameter(node)) return 1.0;
  const std::vector<ExpressionNode>& args = node.operands;
  switch (node.kind) {
    case Kind::negate: return degree(args[0], leaves);
    case Kind::add:
    case Kind::subtract: return same_degree(degree(args[0], leaves), degree(args[1], leaves));
    case Kind::multiply: return degree(args[0], leaves) + degree(args[1], leaves);
    case Kind::divide: return degree(args[0], leaves) - degree(args[1], leaves);
    case Kind::power: return power_degree(args[0], args[1], leaves);
    case Kind::call: return call_degree(node, leaves);
    case Kind::less:
    case Kind::less_equal:
    case Kind::greater:
    case Kind::greater_equal:
    case Kind::equal:
    case Kind::not_equal: return std::isnan(same_degree(degree(args[0], leaves), degree(args[1], leaves))) ? not_homogeneous : 0.0;
    case Kind::logical_and:
    case Kind::logical_or:
    case Kind::logical_not:
      return std::all_of(args.begin(), args.end(), [&](const ExpressionNode& a) { return degree(a, leaves) == 0.0; })
                 ? 0.0
                 : not_homogeneous;
    default: return 0.0;  // a number, constant, time or another leaf
  }
}

// Whether the row names the parameter outside the observables' formulas:
// as a model parameter or in a condition.
bool sets_the_model(const PetabProblem& problem, const PetabModel& bound, int row) {
  if (bound.model_parameter_of[static_cast<size_t>(row)] >= 0) return true;
  for (const PetabCondition& condition : problem.conditions) {
    for (const NumberOrId& value : condition.values) {
      if (value.is_id() && problem.parameter_index(value.id) == row) return true;
    }
  }
  return false;
}

// The parameter's range on the linear scale: its bounds within a flat
// prior's range; false for a prior that is not flat.
bool flat_range(const PetabParameter& parameter, double& lower, double& upper) {
  lower = parameter.lower;
  upper = parameter.upper;
  const double a = parameter.prior_parameters[0], b = parameter.prior_parameters[1];
  switch (parameter.prior) {
    case PriorType::none: return true;
    case PriorType::uniform:
      lower = std::max(lower, a);
      upper = std::min(upper, b);
      return true;
    case PriorType::parameter_scale_uniform:
      lower = std::max(lower, from_parameter_scale(parameter.scale, a));
      upper = std::min(upper, from_parameter_scale(parameter.scale, b));
      return true;
    default: return false;
  }
}

// The measurements whose sigma the row scales (empty where it is not a
// noise scale: it enters a simulation, or a sigma otherwise than as a
// factor).
std::vector<size_t> scaled_points(const PetabProblem& problem, const PetabModel& bound, int row) {
  std::vector<size_t> points;
  for (size_t k = 0; k < problem.measurements.size(); ++k) {
    const PetabMeasurement& point = problem.measurements[k];
    const PetabObservable& observable = problem.observables[static_cast<size_t>(point.observable)];
    const ParameterLeaves leaves{problem, bound, point, row};
    if (mentions(observable.formula, leaves)) return {};
    if (!mentions(observable.noise, leaves)) continue;
    if (degree(observable.noise, leaves) != 1.0) return {};
    points.push_back(k);
  }
  return points;
}

}  // namespace

std::vector<NoiseScale> find_noise_scales(const PetabProblem& problem, const PetabModel& bound, const std::vector<int>& estimated) {
  std::vector<NoiseScale> scales;
  std::vector<bool> taken(problem.measurements.size(), false);
  for (size_t e = 0; e < estimated.size(); ++e) {
    const int row = estimated[e];
    NoiseScale scale;
    scale.row = row;
    scale.estimated = static_cast<int>(e);
    // 1. A flat prior, a range on the positive side, and no part in the
    //    model or the simulations.
    if (!flat_range(problem.parameters[static_cast<size_t>(row)], scale.lower, scale.upper)) continue;
    if (!(scale.lower >= 0.0 && scale.upper > 0.0 && scale.lower <= scale.upper) || sets_the_model(problem, bound, row)) continue;
    // 2. A factor of every sigma it enters, none of them another scale's.
    scale.points = scaled_points(problem, bound, row);
    if (scale.points.empty() || std::any_of(scale.points.begin(), scale.points.end(), [&](size_t k) { return taken[k]; })) continue;
    for (const size_t k : scale.points) taken[k] = true;
    scales.push_back(std::move(scale));
  }
  return scales;
}

double optimal_noise_scale(double squares, double absolutes, size_t count, double lower, double upper) {
  const double n = static_cast<double>(count);
  const double free = (absolutes + std::sqrt(absolutes * absolutes + 4.0 * n * squares)) / (2.0 * n);
  return std::clamp(free, lower, upper);
}

TransformedResidual transformed_residual(ObservableTransformation transformation, double simulation, double measurement,
                                         double floor) {
  const bool floored = transformation != ObservableTransformation::lin && !(simulation > floor);
  const double s = floored ? floor : simulation;
  return {transformed(transformation, s) - transformed(transformation, measurement),
          floored ? 0.0 : transformed_slope(transformation, s)};
}

}  // namespace estimator
