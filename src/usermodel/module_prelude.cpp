#include "usermodel/module_prelude.h"

namespace estimator {

// The head: types and the functions an expression may call, for double,
// for eight lanes of doubles (the scalar library function per lane, so that
// every lane equals the scalar result bit for bit), and for forward-mode
// derivatives. min and max follow the derivative type's rule (NaN is
// missing data) for every type.
const char* const module_prelude_head = R"PRELUDE(// Generated model module: do not edit; recreated from the model file.
#include <cmath>
#include <cstring>

#include <ceres/jet.h>

// Every helper is inlined into its caller, so that each instruction set's
// clone of the lane integrator compiles the whole of it for that set.
#define ESTIMATOR_INLINE inline __attribute__((always_inline))

namespace {

typedef double lanes __attribute__((vector_size(8 * sizeof(double))));
constexpr int lane_count = 8;
// Two chains of eight lanes side by side, so that one chain's arithmetic
// fills the wait on the other's (each operation is the same per lane).
typedef double wide_lanes __attribute__((vector_size(16 * sizeof(double))));
template <int N>
using jet = ceres::Jet<double, N>;

namespace fn {

template <class T>
struct lift_to;
template <>
struct lift_to<double> {
  static double from(double x) { return x; }
};
template <>
struct lift_to<lanes> {
  ESTIMATOR_INLINE static lanes from(double x) { return lanes{} + x; }
  ESTIMATOR_INLINE static lanes from(const lanes& x) { return x; }
};
template <>
struct lift_to<wide_lanes> {
  ESTIMATOR_INLINE static wide_lanes from(double x) { return wide_lanes{} + x; }
  ESTIMATOR_INLINE static wide_lanes from(const wide_lanes& x) { return x; }
};
template <int N>
struct lift_to<jet<N>> {
  static jet<N> from(double x) { return jet<N>(x); }
  static jet<N> from(const jet<N>& x) { return x; }
};
template <class T, class A>
ESTIMATOR_INLINE T lift(const A& x) { return lift_to<T>::from(x); }

// The scalar function lane by lane, for either lane type V.
template <class V, class F>
ESTIMATOR_INLINE V each(const V& x, F f) {
  V r;
  for (int i = 0; i < static_cast<int>(sizeof(V) / sizeof(double)); ++i) r[i] = f(x[i]);
  return r;
}
template <class V, class F>
ESTIMATOR_INLINE V each(const V& x, const V& y, F f) {
  V r;
  for (int i = 0; i < static_cast<int>(sizeof(V) / sizeof(double)); ++i) r[i] = f(x[i], y[i]);
  return r;
}

#define ESTIMATOR_UNARY(name, scalar, derivative)                                            \
  ESTIMATOR_INLINE double name(double x) { return scalar(x); }                              \
  ESTIMATOR_INLINE lanes name(const lanes& x) { return each(x, [](double v) { return scalar(v); }); } \
  ESTIMATOR_INLINE wide_lanes name(const wide_lanes& x) { return each(x, [](double v) { return scalar(v); }); } \
  template <int N>                                                                          \
  ESTIMATOR_INLINE jet<N> name(const jet<N>& x) { return derivative(x); }
ESTIMATOR_UNARY(exp, std::exp, ceres::exp)
ESTIMATOR_UNARY(log, std::log, ceres::log)
ESTIMATOR_UNARY(log10, std::log10, ceres::log10)
ESTIMATOR_UNARY(sqrt, std::sqrt, ceres::sqrt)
ESTIMATOR_UNARY(abs, std::fabs, ceres::abs)
ESTIMATOR_UNARY(sin, std::sin, ceres::sin)
ESTIMATOR_UNARY(cos, std::cos, ceres::cos)
ESTIMATOR_UNARY(tan, std::tan, ceres::tan)
ESTIMATOR_UNARY(tanh, std::tanh, ceres::tanh)
ESTIMATOR_UNARY(asin, std::asin, ceres::asin)
ESTIMATOR_UNARY(acos, std::acos, ceres::acos)
ESTIMATOR_UNARY(atan, std::atan, ceres::atan)
ESTIMATOR_UNARY(sinh, std::sinh, ceres::sinh)
ESTIMATOR_UNARY(cosh, std::cosh, ceres::cosh)
ESTIMATOR_UNARY(floor, std::floor, ceres::floor)
ESTIMATOR_UNARY(ceil, std::ceil, ceres::ceil)
#undef ESTIMATOR_UNARY

ESTIMATOR_INLINE double min_of(double f, double g) { return (std::isnan(f) || std::isless(g, f)) ? g : f; }
ESTIMATOR_INLINE double max_of(double f, double g) { return (std::isnan(g) || std::isgreater(f, g)) ? f : g; }
ESTIMATOR_INLINE double pow_of(double f, double g) { return std::pow(f, g); }

#define ESTIMATOR_BINARY(name, scalar, derivative)                                                     \
  ESTIMATOR_INLINE double name(double x, double y) { return scalar(x, y); }                           \
  ESTIMATOR_INLINE lanes name(const lanes& x, const lanes& y) {                                       \
    return each(x, y, [](double a, double b) { return scalar(a, b); });                               \
  }                                                                                                   \
  ESTIMATOR_INLINE lanes name(const lanes& x, double y) { return name(x, lanes{} + y); }              \
  ESTIMATOR_INLINE lanes name(double x, const lanes& y) { return name(lanes{} + x, y); }              \
  ESTIMATOR_INLINE wide_lanes name(const wide_lanes& x, const wide_lanes& y) {                        \
    return each(x, y, [](double a, double b) { return scalar(a, b); });                               \
  }                                                                                                   \
  ESTIMATOR_INLINE wide_lanes name(const wide_lanes& x, double y) { return name(x, wide_lanes{} + y); } \
  ESTIMATOR_INLINE wide_lanes name(double x, const wide_lanes& y) { return name(wide_lanes{} + x, y); } \
  template <int N>                                                                                    \
  inline jet<N> name(const jet<N>& x, const jet<N>& y) { return derivative(x, y); }                   \
  template <int N>                                                                                    \
  inline jet<N> name(const jet<N>& x, double y) { return derivative(x, y); }                          \
  template <int N>                                                                                    \
  inline jet<N> name(double x, const jet<N>& y) { return derivative(x, y); }
// A piecewise selection: one condition for double and derivatives (they
// compare values), one per lane for lanes.
using lane_mask = decltype(lanes{} < lanes{});
template <class T>
ESTIMATOR_INLINE T choose(bool condition, const T& a, const T& b) { return condition ? a : b; }
ESTIMATOR_INLINE lanes choose(const lane_mask& condition, const lanes& a, const lanes& b) { return condition ? a : b; }
using wide_lane_mask = decltype(wide_lanes{} < wide_lanes{});
ESTIMATOR_INLINE wide_lanes choose(const wide_lane_mask& condition, const wide_lanes& a, const wide_lanes& b) {
  return condition ? a : b;
}

ESTIMATOR_BINARY(pow, pow_of, ceres::pow)
ESTIMATOR_BINARY(min, min_of, ceres::fmin)
ESTIMATOR_BINARY(max, max_of, ceres::fmax)
#undef ESTIMATOR_BINARY

}  // namespace fn

)PRELUDE";

// The classical RK4 integrator over the generated slope, for any of the
// three types (and the plain form's double). Stage times are t_j,
// t_j + h/2 (twice) and t_j + h with t_j = j * h; every other expression is
// grouped as in the built-in integrator. It stops after step `last_step`
// (-1: after the last), h staying final_time / steps.
const char* const module_prelude_rk4 = R"PRELUDE(
template <class T, class Store>
ESTIMATOR_INLINE void rk4_run(const T* initial, const T* p, int steps, double final_time, Store&& store,
                              int last_step = -1) {
  const double h = final_time / static_cast<double>(steps);
  T Y[state_count], S1[state_count], S2[state_count], S3[state_count], S4[state_count], Z[state_count];
  for (int r = 0; r < state_count; ++r) Y[r] = initial[r];
  store(0, Y);
  const int end = last_step < 0 ? steps : last_step;
  for (int j = 0; j < end; ++j) {
    const double t_start = static_cast<double>(j) * h;
    const double t_middle = t_start + h / 2.0;
    const double t_end = t_start + h;
    // 1. Slope at the start of the step.
    slope(Y, p, t_start, S1);
    // 2. Slope at the midpoint reached with the stage-1 slope.
    for (int r = 0; r < state_count; ++r) Z[r] = Y[r] + (h * S1[r]) / 2.0;
    slope(Z, p, t_middle, S2);
    // 3. Slope at the midpoint reached with the stage-2 slope.
    for (int r = 0; r < state_count; ++r) Z[r] = Y[r] + (h * S2[r]) / 2.0;
    slope(Z, p, t_middle, S3);
    // 4. Slope at the end point reached with the stage-3 slope.
    for (int r = 0; r < state_count; ++r) Z[r] = Y[r] + h * S3[r];
    slope(Z, p, t_end, S4);
    // 5. Weights 1, 2, 2, 1, summed left to right, scaled by h / 6.
    for (int r = 0; r < state_count; ++r) Y[r] = Y[r] + (h / 6.0) * (((S1[r] + 2.0 * S2[r]) + 2.0 * S3[r]) + S4[r]);
    store(j + 1, Y);
  }
}
)PRELUDE";

// The tail: the derivative type of the integrator's entry point.
const char* const module_prelude_tail = R"PRELUDE(
using parameter_jet = jet<parameter_count>;
)PRELUDE";

// Either form's first entry points: its interface version, identity and sizes.
const char* const module_prelude_identity = R"PRELUDE(
}  // namespace

#define ESTIMATOR_EXPORT extern "C" __attribute__((visibility("default")))

ESTIMATOR_EXPORT int estimator_model_abi_version() { return abi_version; }
ESTIMATOR_EXPORT const char* estimator_model_identity() { return model_identity; }
ESTIMATOR_EXPORT void estimator_model_sizes(int* sizes) {
  sizes[0] = state_count;
  sizes[1] = parameter_count;
  sizes[2] = component_count;
  sizes[3] = observable_count;
}
)PRELUDE";

// The templated form's entry points over the integrator.
const char* const module_prelude_entry_points = R"PRELUDE(
ESTIMATOR_EXPORT void estimator_model_slope(const double* y, const double* p, double t, double* s) { slope(y, p, t, s); }

ESTIMATOR_EXPORT void estimator_model_observe(const double* c, double* o) { observe(c, o); }

// c: component_count x lane_count, o: observable_count x lane_count.
ESTIMATOR_EXPORT void estimator_model_observe_lanes(const double* c, double* o) {
  lanes in[component_count], out[observable_count];
  std::memcpy(in, c, sizeof in);
  observe(in, out);
  std::memcpy(o, out, sizeof out);
}

// c: component_count x (1 + parameter_count), each a value and its
// derivatives; o likewise per observable.
ESTIMATOR_EXPORT void estimator_model_observe_jets(const double* c, double* o) {
  constexpr int width = 1 + parameter_count;
  jet<parameter_count> in[component_count], out[observable_count];
  for (int k = 0; k < component_count; ++k) {
    in[k].a = c[k * width];
    for (int g = 0; g < parameter_count; ++g) in[k].v[g] = c[k * width + 1 + g];
  }
  observe(in, out);
  for (int i = 0; i < observable_count; ++i) {
    o[i * width] = out[i].a;
    for (int g = 0; g < parameter_count; ++g) o[i * width + 1 + g] = out[i].v[g];
  }
}

ESTIMATOR_EXPORT void estimator_model_integrate(const double* initial, const double* p, int steps, double final_time,
                                                double* const* rows) {
  rk4_run<double>(initial, p, steps, final_time, [rows](int j, const double* y) {
    for (int r = 0; r < state_count; ++r) rows[r][j] = y[r];
  });
}

namespace {

// V's lanes (eight or sixteen) side by side: initial[r * width + lane],
// p[g * width + lane], rows[r][j * width + lane].
template <class V>
ESTIMATOR_INLINE void integrate_lanes_of(const double* initial, const double* p, int steps, double final_time,
                                         double* const* rows) {
  constexpr long width = sizeof(V) / sizeof(double);
  V y0[state_count], q[parameter_count];
  std::memcpy(y0, initial, sizeof y0);
  std::memcpy(q, p, sizeof q);
  rk4_run<V>(y0, q, steps, final_time, [rows](int j, const V* y) {
    for (int r = 0; r < state_count; ++r) std::memcpy(rows[r] + j * width, &y[r], sizeof(V));
  });
}

// The same, keeping only the states at the grid indices indices[0 ..
// count) (ascending, each in 0 .. steps) and stopping at the last:
// samples[(s * state_count + r) * width + lane].
template <class V>
ESTIMATOR_INLINE void integrate_lanes_at_of(const double* initial, const double* p, int steps, double final_time,
                                            const int* indices, int count, double* samples) {
  constexpr long width = sizeof(V) / sizeof(double);
  V y0[state_count], q[parameter_count];
  std::memcpy(y0, initial, sizeof y0);
  std::memcpy(q, p, sizeof q);
  int next = 0;
  const auto store = [&](int j, const V* y) {
    for (; next < count && indices[next] == j; ++next) {
      for (int r = 0; r < state_count; ++r) {
        std::memcpy(samples + (static_cast<long>(next) * state_count + r) * width, &y[r], sizeof(V));
      }
    }
  };
  rk4_run<V>(y0, q, steps, final_time, store, count > 0 ? indices[count - 1] : 0);
}

// One clone per instruction set, chosen when the module is loaded; the
// lanes' arithmetic is the same IEEE operations on each. (Internal, with a
// plain exported entry below: some compilers refuse a visibility attribute
// on a cloned function.)
__attribute__((target_clones("avx512f", "avx2", "default"))) void integrate_lanes(const double* initial,
                                                                                  const double* p, int steps,
                                                                                  double final_time,
                                                                                  double* const* rows) {
  integrate_lanes_of<lanes>(initial, p, steps, final_time, rows);
}

// The same over sixteen lanes: two chains interleaved.
__attribute__((target_clones("avx512f", "avx2", "default"))) void integrate_wide_lanes(const double* initial,
                                                                                       const double* p, int steps,
                                                                                       double final_time,
                                                                                       double* const* rows) {
  integrate_lanes_of<wide_lanes>(initial, p, steps, final_time, rows);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void integrate_lanes_at(
    const double* initial, const double* p, int steps, double final_time, const int* indices, int count,
    double* samples) {
  integrate_lanes_at_of<lanes>(initial, p, steps, final_time, indices, count, samples);
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void integrate_wide_lanes_at(
    const double* initial, const double* p, int steps, double final_time, const int* indices, int count,
    double* samples) {
  integrate_lanes_at_of<wide_lanes>(initial, p, steps, final_time, indices, count, samples);
}

}  // namespace

// initial: state_count x lane_count, p: parameter_count x lane_count;
// rows[r][j * lane_count + lane].
ESTIMATOR_EXPORT void estimator_model_integrate_lanes(const double* initial, const double* p, int steps,
                                                      double final_time, double* const* rows) {
  integrate_lanes(initial, p, steps, final_time, rows);
}

// The same with sixteen lanes in place of eight.
ESTIMATOR_EXPORT void estimator_model_integrate_wide_lanes(const double* initial, const double* p, int steps,
                                                           double final_time, double* const* rows) {
  integrate_wide_lanes(initial, p, steps, final_time, rows);
}

// Eight or sixteen lanes kept only at grid indices[0 .. count):
// samples[(s * state_count + r) * lanes + lane].
ESTIMATOR_EXPORT void estimator_model_integrate_lanes_at(const double* initial, const double* p, int steps,
                                                         double final_time, const int* indices, int count,
                                                         double* samples) {
  integrate_lanes_at(initial, p, steps, final_time, indices, count, samples);
}

ESTIMATOR_EXPORT void estimator_model_integrate_wide_lanes_at(const double* initial, const double* p, int steps,
                                                              double final_time, const int* indices, int count,
                                                              double* samples) {
  integrate_wide_lanes_at(initial, p, steps, final_time, indices, count, samples);
}

// p: parameter_count x (1 + parameter_count), each a value and its
// derivatives; rows[r][j * (1 + parameter_count) + k], k = 0 the value.
// Flattened: every derivative operation is inlined into the step loop, as
// a compiler does not by itself once the slope grows large.
ESTIMATOR_EXPORT __attribute__((flatten)) void estimator_model_integrate_jets(const double* initial, const double* p, int steps,
                                                     double final_time, double* const* rows) {
  constexpr int width = 1 + parameter_count;
  parameter_jet y0[state_count], q[parameter_count];
  for (int r = 0; r < state_count; ++r) y0[r] = parameter_jet(initial[r]);
  for (int g = 0; g < parameter_count; ++g) {
    q[g].a = p[g * width];
    for (int k = 0; k < parameter_count; ++k) q[g].v[k] = p[g * width + 1 + k];
  }
  rk4_run<parameter_jet>(y0, q, steps, final_time, [rows](int j, const parameter_jet* y) {
    for (int r = 0; r < state_count; ++r) {
      double* out = rows[r] + static_cast<long>(j) * width;
      out[0] = y[r].a;
      for (int k = 0; k < parameter_count; ++k) out[1 + k] = y[r].v[k];
    }
  });
}
)PRELUDE";

}  // namespace estimator
