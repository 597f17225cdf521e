/*
 * Redirects the operation table of a serial N_Vector to loops compiled here, so that the vector
 * work SUNDIALS does through that table runs in them. use_compiled_serial_kernels checks the
 * vector's kind and then overwrites the table's entries; the kernels keep no state and take
 * lengths and data pointers from the vectors they are handed. The larger operations are built from
 * a few small ones: the in-place update, the linear sum, the scaling and the two square sums.
 * Lengths are read from one operand and not compared with the others, so vectors used together
 * must be equally long.
 */
#include "integration/serial_vector_kernels.h"

#include <nvector/nvector_serial.h>

#include <cfloat>
#include <cmath>

namespace estimator {

// Each operation below keeps the serial module's arithmetic exactly: the
// same special cases of its coefficients (a == b computes a (x + y), not
// a x + a y), the same order of every sum, no contraction. Only how the
// loops are compiled differs.
namespace {

using Vector = N_Vector;

// The macro reads the serial content directly, without a check of the vector's kind, so only
// serial vectors may reach the kernels.
double* values_of(Vector v) { return NV_DATA_S(v); }
sunindextype length_of(Vector v) { return NV_LENGTH_S(v); }

// The square root as the serial module takes it: 0 for a sum at or below 0.
double kernel_root(double x) { return x <= 0.0 ? 0.0 : std::sqrt(x); }

// y += a x in place; coefficients 1 and -1 skip the multiplication.
void kernel_axpy(double a, const double* x, double* y, sunindextype n) {
  if (a == 1.0) {
    for (sunindextype i = 0; i < n; ++i) y[i] += x[i];
  } else if (a == -1.0) {
    for (sunindextype i = 0; i < n; ++i) y[i] -= x[i];
  } else {
    for (sunindextype i = 0; i < n; ++i) y[i] += a * x[i];
  }
}

// z = a x + b y, through the serial module's chain of special cases.
void kernel_linear_sum(double a, Vector x, double b, Vector y, Vector z) {
  // Each loop reads element i of both inputs before writing element i of z, so z may be x or y in
  // any branch.
  const sunindextype n = length_of(x);
  double* xd = values_of(x);
  double* yd = values_of(y);
  double* zd = values_of(z);
  // 1. In place: y += a x, or x += b y.
  if (b == 1.0 && z == y) return kernel_axpy(a, xd, yd, n);
  // The roles swap here: x is the vector updated, and b the factor on y.
  if (a == 1.0 && z == x) return kernel_axpy(b, yd, xd, n);
  // 2. Unit coefficients: sums and differences.
  if (a == 1.0 && b == 1.0) {
    for (sunindextype i = 0; i < n; ++i) zd[i] = xd[i] + yd[i];
    return;
  }
  if (a == 1.0 && b == -1.0) {
    for (sunindextype i = 0; i < n; ++i) zd[i] = xd[i] - yd[i];
    return;
  }
  if (a == -1.0 && b == 1.0) {
    for (sunindextype i = 0; i < n; ++i) zd[i] = yd[i] - xd[i];
    return;
  }
  // 3. One unit coefficient: c v1 + v2 or c v1 - v2, v2 the unit one's vector.
  if (a == 1.0 || b == 1.0) {
    // Picks the vector that still needs a factor as v1. With a = 1 and b = 3 the loop computes 3 y
    // + x; with a = 3 and b = 1 it computes 3 x + y. Both being 1 was handled above.
    const bool first = a == 1.0;
    const double c = first ? b : a;
    const double* v1 = first ? yd : xd;
    const double* v2 = first ? xd : yd;
    for (sunindextype i = 0; i < n; ++i) zd[i] = (c * v1[i]) + v2[i];
    return;
  }
  if (a == -1.0 || b == -1.0) {
    // The same choice with the unit vector subtracted: a = -1, b = 3 gives 3 y - x. When both are
    // -1, `first` holds and c is -1, which gives -y - x.
    const bool first = a == -1.0;
    const double c = first ? b : a;
    const double* v1 = first ? yd : xd;
    const double* v2 = first ? xd : yd;
    for (sunindextype i = 0; i < n; ++i) zd[i] = (c * v1[i]) - v2[i];
    return;
  }
  // 4. Equal or opposite coefficients, then the general case.
  if (a == b) {
    // One multiplication after the addition rounds differently from two before it, so this branch
    // affects the last bits and not just the speed.
    for (sunindextype i = 0; i < n; ++i) zd[i] = a * (xd[i] + yd[i]);
    return;
  }
  if (a == -b) {
    for (sunindextype i = 0; i < n; ++i) zd[i] = a * (xd[i] - yd[i]);
    return;
  }
  for (sunindextype i = 0; i < n; ++i) zd[i] = (a * xd[i]) + (b * yd[i]);
}

void kernel_const(double c, Vector z) {
  const sunindextype n = length_of(z);
  double* zd = values_of(z);
  for (sunindextype i = 0; i < n; ++i) zd[i] = c;
}

void kernel_prod(Vector x, Vector y, Vector z) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  const double* yd = values_of(y);
  double* zd = values_of(z);
  for (sunindextype i = 0; i < n; ++i) zd[i] = xd[i] * yd[i];
}

// Divisors are not tested: a zero in y gives an infinity or NaN in z under IEEE arithmetic.
void kernel_div(Vector x, Vector y, Vector z) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  const double* yd = values_of(y);
  double* zd = values_of(z);
  for (sunindextype i = 0; i < n; ++i) zd[i] = xd[i] / yd[i];
}

void kernel_scale(double c, Vector x, Vector z) {
  const sunindextype n = length_of(x);
  double* xd = values_of(x);
  double* zd = values_of(z);
  // The in-place case comes first and multiplies for any c, 1 and -1 included; the copy and the
  // negation serve only a separate z.
  if (z == x) {
    for (sunindextype i = 0; i < n; ++i) xd[i] *= c;
  } else if (c == 1.0) {
    for (sunindextype i = 0; i < n; ++i) zd[i] = xd[i];
  } else if (c == -1.0) {
    for (sunindextype i = 0; i < n; ++i) zd[i] = -xd[i];
  } else {
    for (sunindextype i = 0; i < n; ++i) zd[i] = c * xd[i];
  }
}

void kernel_abs(Vector x, Vector z) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  double* zd = values_of(z);
  for (sunindextype i = 0; i < n; ++i) zd[i] = std::fabs(xd[i]);
}

// Zeros are not tested here; kernel_inv_test is the variant that reports them.
void kernel_inv(Vector x, Vector z) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  double* zd = values_of(z);
  for (sunindextype i = 0; i < n; ++i) zd[i] = 1.0 / xd[i];
}

void kernel_add_const(Vector x, double b, Vector z) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  double* zd = values_of(z);
  for (sunindextype i = 0; i < n; ++i) zd[i] = xd[i] + b;
}

// Summed from the first element to the last; another order could change the rounding.
double kernel_dot(Vector x, Vector y) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  const double* yd = values_of(y);
  double sum = 0.0;
  for (sunindextype i = 0; i < n; ++i) sum += xd[i] * yd[i];
  return sum;
}

double kernel_max_norm(Vector x) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  double max = 0.0;
  for (sunindextype i = 0; i < n; ++i) {
    // A NaN entry compares false and so does not change the maximum.
    if (std::fabs(xd[i]) > max) max = std::fabs(xd[i]);
  }
  return max;
}

// The shared core of the weighted norms, without root or division. For x = (3, 4) and w = (1, 0.5)
// the products are 3 and 2, and the sum is 9 + 4 = 13.
double kernel_weighted_square_sum(Vector x, Vector w) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  const double* wd = values_of(w);
  double sum = 0.0;
  for (sunindextype i = 0; i < n; ++i) {
    const double product = xd[i] * wd[i];
    sum += product * product;
  }
  return sum;
}

double kernel_masked_square_sum(Vector x, Vector w, Vector id) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  const double* wd = values_of(w);
  const double* mask = values_of(id);
  double sum = 0.0;
  for (sunindextype i = 0; i < n; ++i) {
    // Entries whose mask is zero or negative add nothing to the sum.
    if (mask[i] > 0.0) {
      const double product = xd[i] * wd[i];
      sum += product * product;
    }
  }
  return sum;
}

// Root of the mean square: the sum 13 over 2 elements gives sqrt(6.5), about 2.55.
double kernel_wrms_norm(Vector x, Vector w) {
  return kernel_root(kernel_weighted_square_sum(x, w) / static_cast<double>(length_of(x)));
}

// Divides by the full length, not by the number of entries the mask lets through. With x = (3, 4),
// unit weights and mask (1, 0) the result is sqrt(9 / 2), about 2.12.
double kernel_wrms_norm_mask(Vector x, Vector w, Vector id) {
  return kernel_root(kernel_masked_square_sum(x, w, id) / static_cast<double>(length_of(x)));
}

double kernel_min(Vector x) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  // Starts from the first element, so the vector must not be empty.
  double min = xd[0];
  for (sunindextype i = 1; i < n; ++i) {
    if (xd[i] < min) min = xd[i];
  }
  return min;
}

// Unlike the WRMS norm, this does not divide by the length: a sum of 13 gives sqrt(13), about
// 3.61.
double kernel_wl2_norm(Vector x, Vector w) { return kernel_root(kernel_weighted_square_sum(x, w)); }

double kernel_l1_norm(Vector x) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  double sum = 0.0;
  for (sunindextype i = 0; i < n; ++i) sum += std::fabs(xd[i]);
  return sum;
}

// Writes 1 where the magnitude reaches c, equality included, else 0: c = 2 turns (-3, 1, 2) into
// (1, 0, 1).
void kernel_compare(double c, Vector x, Vector z) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  double* zd = values_of(z);
  for (sunindextype i = 0; i < n; ++i) zd[i] = std::fabs(xd[i]) >= c ? 1.0 : 0.0;
}

// Inverts the nonzero entries and returns SUNFALSE if a zero was met. The loop runs on after a
// zero, and z keeps its old value at that position.
sunbooleantype kernel_inv_test(Vector x, Vector z) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  double* zd = values_of(z);
  sunbooleantype no_zero = SUNTRUE;
  for (sunindextype i = 0; i < n; ++i) {
    if (xd[i] == 0.0) {
      no_zero = SUNFALSE;
    } else {
      zd[i] = 1.0 / xd[i];
    }
  }
  return no_zero;
}

// Marks in m each entry of x that breaks its constraint in c, and returns SUNTRUE when there is
// none. The loop does not stop at the first violation, so m is complete either way.
sunbooleantype kernel_constraint_mask(Vector c, Vector x, Vector m) {
  const sunindextype n = length_of(x);
  const double* cd = values_of(c);
  const double* xd = values_of(x);
  double* md = values_of(m);
  bool violated = false;
  for (sunindextype i = 0; i < n; ++i) {
    md[i] = 0.0;
    if (cd[i] == 0.0) continue;
    // The sign of c gives the side x must lie on, and its magnitude whether zero is allowed. With
    // c = 2, x = 0 is a violation, since the product must be positive; with c = 1, x = 0 passes
    // and x = -3 does not. A c of 0 was skipped above.
    if ((std::fabs(cd[i]) > 1.5 && xd[i] * cd[i] <= 0.0) || (std::fabs(cd[i]) > 0.5 && xd[i] * cd[i] < 0.0)) {
      md[i] = 1.0;
      violated = true;
    }
  }
  return violated ? SUNFALSE : SUNTRUE;
}

double kernel_min_quotient(Vector num, Vector denom) {
  const sunindextype n = length_of(num);
  const double* nd = values_of(num);
  const double* dd = values_of(denom);
  bool first = true;
  // Stays the result when every denominator is zero or the vectors are empty.
  double min = DBL_MAX;
  for (sunindextype i = 0; i < n; ++i) {
    if (dd[i] == 0.0) continue;
    const double quotient = nd[i] / dd[i];
    if (first) {
      min = quotient;
      first = false;
    } else if (!(min < quotient)) {
      // The negated comparison is also true for NaN: a NaN quotient replaces the minimum, and the
      // next quotient replaces the NaN in turn.
      min = quotient;
    }
  }
  return min;
}

// z = sum c_i X_i, summed vector by vector as the serial module does.
int kernel_linear_combination(int count, double* c, Vector* X, Vector z) {
  // One and two terms go to the scaling and the linear sum, so that their special cases apply.
  // X[0] is read below without a test, so at least one term is needed.
  if (count == 1) {
    kernel_scale(c[0], X[0], z);
    return 0;
  }
  if (count == 2) {
    kernel_linear_sum(c[0], X[0], c[1], X[1], z);
    return 0;
  }
  const sunindextype n = length_of(z);
  double* zd = values_of(z);
  // From three terms on, z may be the first vector but not a later one: z is overwritten with the
  // first term before the others are read, and a later vector sharing its data would be lost.
  if (X[0] == z) {
    if (c[0] != 1.0) {
      for (sunindextype j = 0; j < n; ++j) zd[j] *= c[0];
    }
  } else {
    const double* xd = values_of(X[0]);
    for (sunindextype j = 0; j < n; ++j) zd[j] = c[0] * xd[j];
  }
  // Adds one whole vector at a time. For coefficients 2, 3, 4 and single elements 1, 10, 100, z
  // goes through 2, 32 and 432.
  for (int i = 1; i < count; ++i) {
    const double* xd = values_of(X[i]);
    for (sunindextype j = 0; j < n; ++j) zd[j] += c[i] * xd[j];
  }
  return 0;
}

// Z_i = a_i x + Y_i.
int kernel_scale_add_multi(int count, double* a, Vector x, Vector* Y, Vector* Z) {
  const sunindextype n = length_of(x);
  const double* xd = values_of(x);
  for (int i = 0; i < count; ++i) {
    double* yd = values_of(Y[i]);
    double* zd = values_of(Z[i]);
    // Compares the data pointers, so two vectors that share one array also count as in place. x is
    // read again for each i, so an output that shares its data would change the later sums.
    if (zd == yd) {
      kernel_axpy(a[i], xd, yd, n);
    } else {
      for (sunindextype j = 0; j < n; ++j) zd[j] = a[i] * xd[j] + yd[j];
    }
  }
  return 0;
}

// One separate pass per vector, so each entry has the same bits as a single kernel_dot.
int kernel_dot_multi(int count, Vector x, Vector* Y, double* dots) {
  for (int i = 0; i < count; ++i) dots[i] = kernel_dot(x, Y[i]);
  return 0;
}

// a and b are the same for all the vectors, but whether a sum is in place is decided anew for each
// one.
int kernel_linear_sum_array(int count, double a, Vector* X, double b, Vector* Y, Vector* Z) {
  for (int i = 0; i < count; ++i) kernel_linear_sum(a, X[i], b, Y[i], Z[i]);
  return 0;
}

// Each vector has its own factor c[i], unlike kernel_linear_sum_array with its common pair.
int kernel_scale_array(int count, double* c, Vector* X, Vector* Z) {
  for (int i = 0; i < count; ++i) kernel_scale(c[i], X[i], Z[i]);
  return 0;
}

int kernel_const_array(int count, double c, Vector* Z) {
  for (int i = 0; i < count; ++i) kernel_const(c, Z[i]);
  return 0;
}

// Each vector has its own weights and its own norm; they are not combined into one figure here.
int kernel_wrms_norm_array(int count, Vector* X, Vector* W, double* norms) {
  for (int i = 0; i < count; ++i) norms[i] = kernel_wrms_norm(X[i], W[i]);
  return 0;
}

// The weights differ per vector, while one mask `id` serves them all.
int kernel_wrms_norm_mask_array(int count, Vector* X, Vector* W, Vector id, double* norms) {
  for (int i = 0; i < count; ++i) norms[i] = kernel_wrms_norm_mask(X[i], W[i], id);
  return 0;
}

// Z[j][i] = a_j X_i + Y[j][i].
int kernel_scale_add_multi_array(int count, int sums, double* a, Vector* X, Vector** Y, Vector** Z) {
  // The inputs are indexed by sum first and vector second. With count = 2 and sums = 3 there are
  // three factors a_j, two vectors X_i and three rows of two results.
  for (int i = 0; i < count; ++i) {
    const sunindextype n = length_of(X[i]);
    const double* xd = values_of(X[i]);
    for (int j = 0; j < sums; ++j) {
      double* yd = values_of(Y[j][i]);
      double* zd = values_of(Z[j][i]);
      if (zd == yd) {
        kernel_axpy(a[j], xd, yd, n);
      } else {
        for (sunindextype k = 0; k < n; ++k) zd[k] = a[j] * xd[k] + yd[k];
      }
    }
  }
  return 0;
}

// Z_j = sum_i c_i X[i][j]; two terms take the linear sum's special cases.
int kernel_linear_combination_array(int count, int sums, double* c, Vector** X, Vector* Z) {
  for (int j = 0; j < count; ++j) {
    // `sums` is the number of terms here, and `count` the number of result vectors. The same
    // coefficients c serve every result.
    if (sums == 1) {
      kernel_scale(c[0], X[0][j], Z[j]);
      continue;
    }
    if (sums == 2) {
      kernel_linear_sum(c[0], X[0][j], c[1], X[1][j], Z[j]);
      continue;
    }
    const sunindextype n = length_of(Z[j]);
    double* zd = values_of(Z[j]);
    // The rule of kernel_linear_combination holds per result: Z[j] may be X[0][j], but with three
    // or more terms not a later X[i][j].
    if (X[0][j] == Z[j]) {
      if (c[0] != 1.0) {
        for (sunindextype k = 0; k < n; ++k) zd[k] *= c[0];
      }
    } else {
      const double* xd = values_of(X[0][j]);
      for (sunindextype k = 0; k < n; ++k) zd[k] = c[0] * xd[k];
    }
    for (int i = 1; i < sums; ++i) {
      const double* xd = values_of(X[i][j]);
      for (sunindextype k = 0; k < n; ++k) zd[k] += c[i] * xd[k];
    }
  }
  return 0;
}

}  // namespace

// Changes only the table of `v`; serial vectors cloned from it afterwards copy that table, while
// clones made before keep their old one. Call it before the solver makes its clones.
bool use_compiled_serial_kernels(N_Vector v) {
  // The kernels read the serial content unchecked, so a vector of another kind must be turned away
  // here, with its table unchanged.
  if (v == nullptr || N_VGetVectorID(v) != SUNDIALS_NVEC_SERIAL) return false;
  N_Vector_Ops ops = v->ops;
  // 1. The standard operations and their node-local forms.
  ops->nvlinearsum = kernel_linear_sum;
  ops->nvconst = kernel_const;
  ops->nvprod = kernel_prod;
  ops->nvdiv = kernel_div;
  ops->nvscale = kernel_scale;
  ops->nvabs = kernel_abs;
  ops->nvinv = kernel_inv;
  ops->nvaddconst = kernel_add_const;
  // A serial vector lives in one process, so the node-local result is the whole result and one
  // function serves both entries.
  ops->nvdotprod = ops->nvdotprodlocal = kernel_dot;
  ops->nvmaxnorm = ops->nvmaxnormlocal = kernel_max_norm;
  ops->nvwrmsnorm = kernel_wrms_norm;
  ops->nvwrmsnormmask = kernel_wrms_norm_mask;
  ops->nvmin = ops->nvminlocal = kernel_min;
  ops->nvwl2norm = kernel_wl2_norm;
  ops->nvl1norm = ops->nvl1normlocal = kernel_l1_norm;
  ops->nvcompare = kernel_compare;
  ops->nvinvtest = ops->nvinvtestlocal = kernel_inv_test;
  ops->nvconstrmask = ops->nvconstrmasklocal = kernel_constraint_mask;
  ops->nvminquotient = ops->nvminquotientlocal = kernel_min_quotient;
  // These local forms return the bare sum; the root and the division by the length are left to
  // their caller.
  ops->nvwsqrsumlocal = kernel_weighted_square_sum;
  ops->nvwsqrsummasklocal = kernel_masked_square_sum;
  // 2. The fused and vector-array operations (as N_VEnableFusedOps_Serial enables them).
  ops->nvlinearcombination = kernel_linear_combination;
  // Setting these entries also switches the fused operations on, since SUNDIALS falls back to the
  // single operations where an entry is null.
  ops->nvscaleaddmulti = kernel_scale_add_multi;
  ops->nvdotprodmulti = ops->nvdotprodmultilocal = kernel_dot_multi;
  ops->nvlinearsumvectorarray = kernel_linear_sum_array;
  ops->nvscalevectorarray = kernel_scale_array;
  ops->nvconstvectorarray = kernel_const_array;
  ops->nvwrmsnormvectorarray = kernel_wrms_norm_array;
  ops->nvwrmsnormmaskvectorarray = kernel_wrms_norm_mask_array;
  ops->nvscaleaddmultivectorarray = kernel_scale_add_multi_array;
  ops->nvlinearcombinationvectorarray = kernel_linear_combination_array;
  return true;
}

}  // namespace estimator
