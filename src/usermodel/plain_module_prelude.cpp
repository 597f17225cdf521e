#include "usermodel/module_prelude.h"

namespace estimator {

// The plain form's head: the functions an expression may call on double
// alone (the same library calls as the templated form's double overloads,
// so that values agree bit for bit), and the local derivatives the
// generated partials call.
const char* const plain_module_prelude_head = R"PRELUDE(// Generated model module: do not edit; recreated from the model file.
#include <cmath>
#include <cstring>

#define ESTIMATOR_INLINE inline __attribute__((always_inline))
#define ESTIMATOR_PART __attribute__((noinline))

namespace {

namespace fn {

// Every value is a double already (T is double throughout).
template <class T>
inline double lift(double x) { return x; }

inline double exp(double x) { return std::exp(x); }
inline double log(double x) { return std::log(x); }
inline double log10(double x) { return std::log10(x); }
inline double sqrt(double x) { return std::sqrt(x); }
inline double abs(double x) { return std::fabs(x); }
inline double sin(double x) { return std::sin(x); }
inline double cos(double x) { return std::cos(x); }
inline double tan(double x) { return std::tan(x); }
inline double tanh(double x) { return std::tanh(x); }
inline double asin(double x) { return std::asin(x); }
inline double acos(double x) { return std::acos(x); }
inline double atan(double x) { return std::atan(x); }
inline double sinh(double x) { return std::sinh(x); }
inline double cosh(double x) { return std::cosh(x); }
inline double floor(double x) { return std::floor(x); }
inline double ceil(double x) { return std::ceil(x); }
inline double pow(double x, double y) { return std::pow(x, y); }
// min and max treat NaN as missing data, as the templated form does.
inline bool min_takes_second(double f, double g) { return std::isnan(f) || std::isless(g, f); }
inline bool max_takes_second(double f, double g) { return !(std::isnan(g) || std::isgreater(f, g)); }
inline double min(double f, double g) { return min_takes_second(f, g) ? g : f; }
inline double max(double f, double g) { return max_takes_second(f, g) ? g : f; }
inline double choose(bool condition, double a, double b) { return condition ? a : b; }

// Local derivatives: d(x^y)/dx and d(x^y)/dy given v = x^y (zero at a zero
// base, where x^y is flat in y for y > 0), and d|x|/dx.
inline double pow_base_partial(double x, double y) { return y * std::pow(x, y - 1.0); }
inline double pow_exponent_partial(double x, double v) { return x == 0.0 ? 0.0 : std::log(x) * v; }
inline double sign_of(double x) { return x < 0.0 ? -1.0 : 1.0; }

}  // namespace fn

)PRELUDE";

// The plain form's tail, after the RK4 integrator both forms share: eight
// or sixteen lanes as one scalar run each, the derivatives by the tangent of each stage
// (the sparse partials times the incoming tangents), and the module's C
// entry points.
const char* const plain_module_prelude_tail = R"PRELUDE(
constexpr int sized(int n) { return n > 0 ? n : 1; }
constexpr int directions = parameter_count;
constexpr int tangent_count = sized(state_count * directions);

// What one derivative integration works in: per thread, so that the
// module allocates nothing per call and threads never share it.
struct TangentScratch {
  double y[state_count], z[state_count], s[4][state_count];
  double dy[tangent_count], dz[tangent_count], ds[4][tangent_count];
  double dp[sized(parameter_count * directions)];
  double jy[sized(state_entry_count)], jp[sized(parameter_entry_count)];
};
thread_local TangentScratch tangent_scratch;

// The slope at z and its tangents: ds = (df/dy) dz + (df/dp) dp.
void tangent_slope(TangentScratch& w, const double* z, const double* dz, const double* p, double t, double* s,
                   double* ds) {
  slope_and_jacobian(z, p, t, s, w.jy, w.jp);
  for (int i = 0; i < state_count * directions; ++i) ds[i] = 0.0;
  for (int n = 0; n < state_entry_count; ++n) {
    double* out = ds + state_entry_row[n] * directions;
    const double* in = dz + state_entry_column[n] * directions;
    for (int k = 0; k < directions; ++k) out[k] += w.jy[n] * in[k];
  }
  for (int n = 0; n < parameter_entry_count; ++n) {
    double* out = ds + parameter_entry_row[n] * directions;
    const double* in = w.dp + parameter_entry_column[n] * directions;
    for (int k = 0; k < directions; ++k) out[k] += w.jp[n] * in[k];
  }
}

// One RK4 stage's point: z = y + factor * s and dz likewise; factor 0.5
// for the midpoints (as (h * s) / 2), 1 for the end point.
void stage_point(TangentScratch& w, double h, bool half, const double* s, const double* ds) {
  for (int r = 0; r < state_count; ++r) w.z[r] = half ? w.y[r] + (h * s[r]) / 2.0 : w.y[r] + h * s[r];
  for (int i = 0; i < state_count * directions; ++i) w.dz[i] = half ? w.dy[i] + (h * ds[i]) / 2.0 : w.dy[i] + h * ds[i];
}

template <class Store>
void tangent_run(const double* initial, const double* p, int steps, double final_time, Store&& store) {
  TangentScratch& w = tangent_scratch;
  const double h = final_time / static_cast<double>(steps);
  for (int r = 0; r < state_count; ++r) w.y[r] = initial[r];
  for (int i = 0; i < state_count * directions; ++i) w.dy[i] = 0.0;
  store(0, w);
  for (int j = 0; j < steps; ++j) {
    const double t_start = static_cast<double>(j) * h;
    const double t_middle = t_start + h / 2.0;
    const double t_end = t_start + h;
    tangent_slope(w, w.y, w.dy, p, t_start, w.s[0], w.ds[0]);
    stage_point(w, h, true, w.s[0], w.ds[0]);
    tangent_slope(w, w.z, w.dz, p, t_middle, w.s[1], w.ds[1]);
    stage_point(w, h, true, w.s[1], w.ds[1]);
    tangent_slope(w, w.z, w.dz, p, t_middle, w.s[2], w.ds[2]);
    stage_point(w, h, false, w.s[2], w.ds[2]);
    tangent_slope(w, w.z, w.dz, p, t_end, w.s[3], w.ds[3]);
    for (int r = 0; r < state_count; ++r) {
      w.y[r] = w.y[r] + (h / 6.0) * (((w.s[0][r] + 2.0 * w.s[1][r]) + 2.0 * w.s[2][r]) + w.s[3][r]);
    }
    for (int i = 0; i < state_count * directions; ++i) {
      w.dy[i] = w.dy[i] + (h / 6.0) * (((w.ds[0][i] + 2.0 * w.ds[1][i]) + 2.0 * w.ds[2][i]) + w.ds[3][i]);
    }
    store(j + 1, w);
  }
}
)PRELUDE";

// The plain form's entry points.
const char* const plain_module_entry_points = R"PRELUDE(
// The state is copied first: the slope's parts store as they go, and a
// caller may pass the same array twice.
ESTIMATOR_EXPORT void estimator_model_slope(const double* y, const double* p, double t, double* s) {
  double state[state_count];
  std::memcpy(state, y, sizeof state);
  slope(state, p, t, s);
}

ESTIMATOR_EXPORT void estimator_model_observe(const double* c, double* o) { observe(c, o); }

// c: component_count x 8, o: observable_count x 8, one scalar call per lane.
ESTIMATOR_EXPORT void estimator_model_observe_lanes(const double* c, double* o) {
  for (int lane = 0; lane < 8; ++lane) {
    double in[sized(component_count)], out[observable_count];
    for (int k = 0; k < component_count; ++k) in[k] = c[k * 8 + lane];
    observe(in, out);
    for (int i = 0; i < observable_count; ++i) o[i * 8 + lane] = out[i];
  }
}

// c: component_count x (1 + parameter_count), each a value and its
// derivatives; o likewise per observable, by the observables' partials.
ESTIMATOR_EXPORT void estimator_model_observe_jets(const double* c, double* o) {
  constexpr int width = 1 + parameter_count;
  double in[sized(component_count)], out[observable_count], partials[sized(observable_entry_count)];
  for (int k = 0; k < component_count; ++k) in[k] = c[k * width];
  observe_and_partials(in, out, partials);
  for (int i = 0; i < observable_count; ++i) {
    o[i * width] = out[i];
    for (int g = 0; g < parameter_count; ++g) o[i * width + 1 + g] = 0.0;
  }
  for (int n = 0; n < observable_entry_count; ++n) {
    double* to = o + observable_entry_row[n] * width + 1;
    const double* from = c + observable_entry_column[n] * width + 1;
    for (int g = 0; g < parameter_count; ++g) to[g] += partials[n] * from[g];
  }
}

ESTIMATOR_EXPORT void estimator_model_integrate(const double* initial, const double* p, int steps, double final_time,
                                                double* const* rows) {
  rk4_run(initial, p, steps, final_time, [rows](int j, const double* y) {
    for (int r = 0; r < state_count; ++r) rows[r][j] = y[r];
  });
}

// initial: state_count x W, p: parameter_count x W; rows[r][j * W + lane],
// each of the W lanes a scalar run.
template <int W>
void integrate_lane_runs(const double* initial, const double* p, int steps, double final_time, double* const* rows) {
  for (int lane = 0; lane < W; ++lane) {
    double y0[state_count], q[sized(parameter_count)];
    for (int r = 0; r < state_count; ++r) y0[r] = initial[r * W + lane];
    for (int g = 0; g < parameter_count; ++g) q[g] = p[g * W + lane];
    rk4_run(y0, q, steps, final_time, [rows, lane](int j, const double* y) {
      for (int r = 0; r < state_count; ++r) rows[r][static_cast<long>(j) * W + lane] = y[r];
    });
  }
}

// The same kept only at grid indices[0 .. count), stopping at the last:
// samples[(s * state_count + r) * W + lane].
template <int W>
void integrate_lane_runs_at(const double* initial, const double* p, int steps, double final_time, const int* indices,
                            int count, double* samples) {
  for (int lane = 0; lane < W; ++lane) {
    double y0[state_count], q[sized(parameter_count)];
    for (int r = 0; r < state_count; ++r) y0[r] = initial[r * W + lane];
    for (int g = 0; g < parameter_count; ++g) q[g] = p[g * W + lane];
    int next = 0;
    const auto store = [&](int j, const double* y) {
      for (; next < count && indices[next] == j; ++next) {
        for (int r = 0; r < state_count; ++r) samples[(static_cast<long>(next) * state_count + r) * W + lane] = y[r];
      }
    };
    rk4_run(y0, q, steps, final_time, store, count > 0 ? indices[count - 1] : 0);
  }
}

ESTIMATOR_EXPORT void estimator_model_integrate_lanes(const double* initial, const double* p, int steps,
                                                      double final_time, double* const* rows) {
  integrate_lane_runs<8>(initial, p, steps, final_time, rows);
}

ESTIMATOR_EXPORT void estimator_model_integrate_lanes_at(const double* initial, const double* p, int steps,
                                                         double final_time, const int* indices, int count,
                                                         double* samples) {
  integrate_lane_runs_at<8>(initial, p, steps, final_time, indices, count, samples);
}

ESTIMATOR_EXPORT void estimator_model_integrate_wide_lanes_at(const double* initial, const double* p, int steps,
                                                              double final_time, const int* indices, int count,
                                                              double* samples) {
  integrate_lane_runs_at<16>(initial, p, steps, final_time, indices, count, samples);
}

ESTIMATOR_EXPORT void estimator_model_integrate_wide_lanes(const double* initial, const double* p, int steps,
                                                           double final_time, double* const* rows) {
  integrate_lane_runs<16>(initial, p, steps, final_time, rows);
}

// p: parameter_count x (1 + parameter_count), each a value and its
// derivatives; rows[r][j * (1 + parameter_count) + k], k = 0 the value.
ESTIMATOR_EXPORT void estimator_model_integrate_jets(const double* initial, const double* p, int steps,
                                                     double final_time, double* const* rows) {
  constexpr int width = 1 + parameter_count;
  double q[sized(parameter_count)];
  for (int g = 0; g < parameter_count; ++g) {
    q[g] = p[g * width];
    for (int k = 0; k < directions; ++k) tangent_scratch.dp[g * directions + k] = p[g * width + 1 + k];
  }
  tangent_run(initial, q, steps, final_time, [rows](int j, const TangentScratch& w) {
    for (int r = 0; r < state_count; ++r) {
      double* out = rows[r] + static_cast<long>(j) * width;
      out[0] = w.y[r];
      for (int k = 0; k < directions; ++k) out[1 + k] = w.dy[r * directions + k];
    }
  });
}
)PRELUDE";

}  // namespace estimator
