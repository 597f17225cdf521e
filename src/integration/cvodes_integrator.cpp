/*
 * Integrates a model's ordinary differential equations, and optionally their forward
 * sensitivities, with CVODES' BDF method, and hands back the values at requested output times.
 * create() checks the settings and directions and builds the SUNDIALS objects once; each later run
 * re-initialises them at t = 0 with new parameters and initial values instead of allocating again.
 * During a run CVODES calls back into the functions here, which reach the model's evaluator, the
 * current parameters and the Jacobian buffers through one shared Solver. That shared state is
 * overwritten by each run, so runs on one integrator must follow one another. Failures come back
 * as text: from create() with a null pointer, from a run in its outcome.
 */
#include "integration/cvodes_integrator.h"

#include <cvodes/cvodes.h>
#include <nvector/nvector_serial.h>
#include <sunlinsol/sunlinsol_dense.h>
#include <sunlinsol/sunlinsol_klu.h>
#include <sunmatrix/sunmatrix_dense.h>
#include <sunmatrix/sunmatrix_sparse.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/message_text.h"
#include "integration/dense_solve_kernel.h"
#include "integration/serial_vector_kernels.h"
#include "integration/sparse_matrix_kernels.h"

namespace estimator {

// The SUNDIALS objects of one integrator and what its callbacks need.
// Invariant: the callbacks run only inside integrate(), on its thread, with
// `parameters` pointing at that call's parameters.
struct CvodesIntegrator::Solver {
  int states = 0;
  SUNContext context = nullptr;
  void* memory = nullptr;
  N_Vector state = nullptr;
  N_Vector* sensitivities = nullptr;
  int sensitivity_count = 0;
  // CVODES only borrows the matrix and the linear solver. Freeing its memory does not release
  // them, so they are destroyed separately in the destructor.
  SUNMatrix matrix = nullptr;
  SUNLinearSolver linear_solver = nullptr;
  int sensitivity_method = CV_STAGGERED;

  // Both point at members of the owning integrator, not at the objects the caller passed to
  // create().
  ModelEvaluator* evaluator = nullptr;
  const SensitivityDirections* directions = nullptr;
  const double* parameters = nullptr;
  // Kept apart from the sensitivities' copy below because the two callbacks may be asked at
  // different points; sharing one buffer would let a Newton Jacobian overwrite values still cached
  // for the sensitivities.
  std::vector<double> state_jacobian;      // nonzeros of df/dx, for the Newton iteration
  // The sensitivities' df/dx and df/dp and the (t, x) they were evaluated
  // at: the staggered corrector asks again at the same point.
  std::vector<double> sensitivity_state_jacobian, parameter_jacobian;
  // Together with the time below, the key of the cached sensitivity Jacobians. The parameters are
  // not part of the key, which is why run() clears the valid flag each time.
  std::vector<double> jacobians_state;
  double jacobians_time = 0.0;
  bool jacobians_valid = false;
  // The sparse solver's matrix holds df/dx's pattern with the diagonal
  // added (CVODES forms I - gamma J in place): where each nonzero goes.
  std::vector<sunindextype> solver_column_starts, solver_rows;
  // Entry k is the index in the solver matrix's value array that receives nonzero k of df/dx.
  // Added diagonal entries have no source, so nothing here refers to them.
  std::vector<int> solver_position;
  std::vector<double> scale;  // per direction, the magnitude its tolerances are scaled by
  long sensitivity_evaluations = 0;
  // Filled by the error handler and cleared at the start of a run, so a failure never quotes an
  // earlier run's message.
  std::string last_message;

  // Tolerates a half-built solver, since create() may give up after any step: whatever was not
  // made is still null. The context goes last because the other objects were created in it, and
  // the solver memory goes before the linear solver and matrix it refers to.
  ~Solver() {
    if (sensitivities != nullptr) N_VDestroyVectorArray(sensitivities, sensitivity_count);
    if (memory != nullptr) CVodeFree(&memory);
    if (linear_solver != nullptr) SUNLinSolFree(linear_solver);
    if (matrix != nullptr) SUNMatDestroy(matrix);
    if (state != nullptr) N_VDestroy(state);
    if (context != nullptr) SUNContext_Free(&context);
  }
};

namespace {

using Solver = CvodesIntegrator::Solver;

bool all_finite(const double* values, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// A vector's values, read directly: every vector here is serial, and the
// module's accessor is a call of its own in the callbacks' hot loops.
double* serial_values(N_Vector v) { return NV_DATA_S(v); }

// A non-finite value is a recoverable failure: CVODES retries with a
// smaller step and gives up with its own reason when that does not help.
constexpr int recoverable = 1;

// Evaluates dx/dt into CVODES' own vector without a copy. The slopes are checked afterwards, so an
// overflow or a NaN from a trial state asks for a smaller step rather than entering the solution.
int cvodes_right_hand_side(sunrealtype t, N_Vector y, N_Vector ydot, void* data) {
  Solver& s = *static_cast<Solver*>(data);
  s.evaluator->right_hand_side(t, serial_values(y), s.parameters, serial_values(ydot));
  return all_finite(serial_values(ydot), static_cast<size_t>(s.states)) ? 0 : recoverable;
}

// Fills the Newton iteration's df/dx in whichever storage create() chose. The evaluator delivers
// the nonzeros column by column in its pattern's order, and they are checked before the matrix is
// touched.
int cvodes_jacobian(sunrealtype t, N_Vector y, N_Vector, SUNMatrix jacobian, void* data, N_Vector, N_Vector, N_Vector) {
  Solver& s = *static_cast<Solver*>(data);
  s.evaluator->state_jacobian(t, serial_values(y), s.parameters, s.state_jacobian.data());
  if (!all_finite(s.state_jacobian.data(), s.state_jacobian.size())) return recoverable;
  const SparsityPattern& pattern = s.evaluator->state_jacobian_pattern();
  if (SUNMatGetID(jacobian) == SUNMATRIX_SPARSE) {
    // 1. The pattern with its diagonal, then the values in their places.
    std::copy(s.solver_column_starts.begin(), s.solver_column_starts.end(), SUNSparseMatrix_IndexPointers(jacobian));
    std::copy(s.solver_rows.begin(), s.solver_rows.end(), SUNSparseMatrix_IndexValues(jacobian));
    double* values = SUNSparseMatrix_Data(jacobian);
    // Diagonal entries that were added to the pattern get no value from the loop below, so they
    // must be zeroed here. For a 2 by 2 model with nonzeros a at (1, 0) and b at (0, 1), the
    // positions are {1, 2} and the values become {0, a, b, 0}.
    std::fill(values, values + s.solver_rows.size(), 0.0);
    for (size_t k = 0; k < s.state_jacobian.size(); ++k) values[s.solver_position[k]] = s.state_jacobian[k];
    return 0;
  }
  // Only the pattern's entries are assigned below, so all others must be cleared first.
  SUNMatZero(jacobian);
  for (int c = 0; c < pattern.columns; ++c) {
    double* column = SUNDenseMatrix_Column(jacobian, c);
    for (int k = pattern.column_starts[c]; k < pattern.column_starts[c + 1]; ++k) {
      column[pattern.row_indices[k]] = s.state_jacobian[static_cast<size_t>(k)];
    }
  }
  return 0;
}

// d(s_k)/dt = df/dx s_k + df/dp_j (the last for a parameter's direction).
int cvodes_sensitivity_right_hand_side(int count, sunrealtype t, N_Vector y, N_Vector, N_Vector* yS, N_Vector* ySdot,
                                       void* data, N_Vector, N_Vector) {
  // Computes the slopes of all directions in one call, which is why the Jacobians are needed once
  // per point and not once per direction. The directions come in the order parameters first, then
  // initial states.
  Solver& s = *static_cast<Solver*>(data);
  ++s.sensitivity_evaluations;
  const double* x = serial_values(y);
  const size_t state_bytes = static_cast<size_t>(s.states) * sizeof(double);
  // The state is compared bit for bit. Any difference, even 0.0 against -0.0, merely costs a new
  // evaluation, while a tolerance here could reuse Jacobians from a neighbouring point.
  if (!s.jacobians_valid || t != s.jacobians_time || std::memcmp(x, s.jacobians_state.data(), state_bytes) != 0) {
    s.evaluator->state_and_parameter_jacobians(t, x, s.parameters, s.sensitivity_state_jacobian.data(), s.parameter_jacobian.data());
    std::memcpy(s.jacobians_state.data(), x, state_bytes);
    s.jacobians_time = t;
    s.jacobians_valid = true;
  }
  const std::vector<double>& state_jacobian = s.sensitivity_state_jacobian;
  const SparsityPattern& jx = s.evaluator->state_jacobian_pattern();
  const SparsityPattern& jp = s.evaluator->parameter_jacobian_pattern();
  const int parameter_directions = static_cast<int>(s.directions->parameters.size());
  for (int k = 0; k < count; ++k) {
    const double* sensitivity = serial_values(yS[k]);
    double* slope = serial_values(ySdot[k]);
    // The products below accumulate with +=, so the slope has to start from zero.
    std::fill(slope, slope + s.states, 0.0);
    for (int c = 0; c < jx.columns; ++c) {
      for (int e = jx.column_starts[c]; e < jx.column_starts[c + 1]; ++e) {
        slope[jx.row_indices[e]] += state_jacobian[static_cast<size_t>(e)] * sensitivity[c];
      }
    }
    // Directions after the parameters belong to initial values. These do not appear in the
    // right-hand side, so the df/dp term is absent and their slope is df/dx s_k alone.
    if (k < parameter_directions) {
      const int j = s.directions->parameters[static_cast<size_t>(k)];
      for (int e = jp.column_starts[j]; e < jp.column_starts[j + 1]; ++e) {
        slope[jp.row_indices[e]] += s.parameter_jacobian[static_cast<size_t>(e)];
      }
    }
    if (!all_finite(slope, static_cast<size_t>(s.states))) return recoverable;
  }
  return 0;
}

// Keeps CVODES' text for the failure line that run() composes, in place of CVODES' default
// printing. A later message replaces an earlier one.
void cvodes_error_handler(int, const char*, const char*, char* message, void* data) {
  static_cast<Solver*>(data)->last_message = message;
}

// Seventeen significant digits are enough to read a double back exactly, so the reported time
// identifies the very point at which the solver stopped.
std::string number_text(double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

// The flag's name, as CVODES spells it (it hands out a string to free).
std::string flag_name(int flag) {
  char* name = CVodeGetReturnFlagName(flag);
  if (name == nullptr) return "flag " + std::to_string(flag);
  std::string text = name;
  std::free(name);
  return text;
}

// "" when `flag` is success, else a line naming the step and the flag.
std::string setup_problem(int flag, const char* step) {
  // CVODES uses negative flags for errors and positive ones for warnings, so a warning does not
  // stop the setup.
  if (flag >= 0) return "";
  return std::string("cvodes setup failed at ") + step + ": " + flag_name(flag);
}

// The sparse solver's pattern: df/dx's with every diagonal entry.
void add_diagonal(const SparsityPattern& pattern, Solver& s) {
  // Walks each column once and inserts row c before the first row that is not smaller, so rows
  // must ascend within a column. For two columns with rows {1} and {0}, the result is column
  // starts {0, 2, 4}, rows {0, 1, 0, 1} and positions {1, 2}.
  s.solver_column_starts.assign(1, 0);
  s.solver_rows.clear();
  s.solver_position.assign(static_cast<size_t>(pattern.nonzeros()), 0);
  for (int c = 0; c < pattern.columns; ++c) {
    bool diagonal_done = false;
    for (int k = pattern.column_starts[c]; k <= pattern.column_starts[c + 1]; ++k) {
      const bool at_end = k == pattern.column_starts[c + 1];
      // One extra turn per column uses the column count as a row beyond the last. It is larger
      // than any c, so a column that is empty or ends above its diagonal still gets the diagonal
      // entry.
      const int row = at_end ? pattern.columns : pattern.row_indices[k];
      if (!diagonal_done && row >= c) {
        if (row != c) s.solver_rows.push_back(c);
        diagonal_done = true;
      }
      if (at_end) break;
      // The position is taken before the row is appended, and after a possible diagonal insertion,
      // so it is the index the row is about to occupy.
      s.solver_position[static_cast<size_t>(k)] = static_cast<int>(s.solver_rows.size());
      s.solver_rows.push_back(row);
    }
    s.solver_column_starts.push_back(static_cast<sunindextype>(s.solver_rows.size()));
  }
}

}  // namespace

// Returns the first broken rule, or an empty string. The finiteness tests also turn away NaN and
// infinity, and create() calls this before it builds anything.
std::string CvodesSettings::problem() const {
  if (!std::isfinite(relative_tolerance) || !(relative_tolerance > 0.0)) return "the relative tolerance must be positive and finite";
  if (!std::isfinite(absolute_tolerance) || !(absolute_tolerance > 0.0)) return "the absolute tolerance must be positive and finite";
  if (max_steps_per_output < 1) return "the step limit must be at least 1";
  if (sparse_from_states < 1) return "the sparse solver's threshold must be at least 1 state";
  return "";
}

// Writes the sensitivities at t = 0, one block of n values per direction, parameters first. A
// parameter's block is its column of the initial state's Jacobian; an initial value's block is a
// unit vector. With n = 3, one parameter and initial state 2, s0 has 6 values and s0[1 * 3 + 2] =
// s0[5] is 1. The caller provides directions.count() * n values.
void initial_sensitivities(ModelEvaluator& evaluator, const double* p, const SensitivityDirections& directions,
                           std::vector<double>& scratch, double* s0) {
  const int n = evaluator.state_count();
  const SparsityPattern& pattern = evaluator.initial_state_pattern();
  scratch.resize(static_cast<size_t>(pattern.nonzeros()));
  evaluator.initial_state_jacobian(p, scratch.data());
  // Needed because the pattern lists only the nonzeros, and a unit vector sets only one entry.
  std::fill(s0, s0 + static_cast<size_t>(directions.count()) * n, 0.0);
  size_t s = 0;
  for (const int j : directions.parameters) {
    for (int k = pattern.column_starts[j]; k < pattern.column_starts[j + 1]; ++k) {
      s0[s * n + pattern.row_indices[k]] = scratch[static_cast<size_t>(k)];
    }
    ++s;
  }
  for (const int i : directions.initial_states) s0[s++ * n + i] = 1.0;
}

CvodesIntegrator::CvodesIntegrator(const ModelEvaluator& evaluator, const SensitivityDirections& directions)
    : evaluator_(evaluator), directions_(directions), solver_(std::make_unique<Solver>()) {}

// Defined here, where Solver is a complete type, as destroying the unique_ptr to it requires.
CvodesIntegrator::~CvodesIntegrator() = default;

// Builds an integrator that can be run repeatedly, or returns null with the reason in `problem`.
// The early returns use the comma operator to set the reason and yield null in one statement; the
// partly built integrator is then destroyed and releases what it already holds.
std::unique_ptr<CvodesIntegrator> CvodesIntegrator::create(const ModelEvaluator& evaluator, const CvodesSettings& settings,
                                                           const SensitivityDirections& directions, std::string& problem) {
  if (problem = settings.problem(); !problem.empty()) return nullptr;
  for (const int j : directions.parameters) {
    // Direction indices are checked here once because the callbacks and run() use them as array
    // subscripts without further tests.
    if (j < 0 || j >= evaluator.parameter_count()) return problem = "a sensitivity of no parameter", nullptr;
  }
  for (const int i : directions.initial_states) {
    if (i < 0 || i >= evaluator.state_count()) return problem = "a sensitivity of no state's initial value", nullptr;
  }
  std::unique_ptr<CvodesIntegrator> integrator(new CvodesIntegrator(evaluator, directions));
  Solver& s = *integrator->solver_;
  const int n = evaluator.state_count();
  s.states = n;
  // These addresses stay valid because the integrator lives on the heap and only the unique_ptr to
  // it moves.
  s.evaluator = &integrator->evaluator_;
  s.directions = &integrator->directions_;
  s.state_jacobian.resize(static_cast<size_t>(evaluator.state_jacobian_pattern().nonzeros()));
  s.parameter_jacobian.resize(static_cast<size_t>(evaluator.parameter_jacobian_pattern().nonzeros()));
  s.sensitivity_state_jacobian.resize(s.state_jacobian.size());
  s.jacobians_state.resize(static_cast<size_t>(n));
  s.sensitivity_method = settings.sensitivity_method == CvodesSettings::SensitivityMethod::staggered ? CV_STAGGERED : CV_SIMULTANEOUS;
  // An explicit choice wins; automatic switches at the threshold itself. With sparse_from_states =
  // 30, a model of 29 states is solved dense and one of 30 sparse.
  integrator->sparse_ = settings.linear_solver == CvodesSettings::LinearSolver::sparse ||
                        (settings.linear_solver == CvodesSettings::LinearSolver::automatic && n >= settings.sparse_from_states);
  // 1. The context, the state vector and the BDF memory with its error handler.
  if (SUNContext_Create(nullptr, &s.context) != 0) return problem = "cvodes setup failed: no SUNDIALS context", nullptr;
  s.state = N_VNew_Serial(n, s.context);
  if (s.state == nullptr) return problem = "cvodes setup failed: no state vector", nullptr;
  // Fused vector operations: one pass over the states for what CVODES
  // would do in several (measured 8 to 14 % faster with sensitivities).
  if (N_VEnableFusedOps_Serial(s.state, SUNTRUE) != 0) return problem = "cvodes setup failed: no fused vector operations", nullptr;
  // Every vector CVODES clones from this one inherits the compiled kernels.
  if (!use_compiled_serial_kernels(s.state)) return problem = "cvodes setup failed: not a serial vector", nullptr;
  // A placeholder that gives CVodeInit defined values; each run replaces it with the caller's x0
  // and re-initialises.
  N_VConst(0.0, s.state);
  s.memory = CVodeCreate(CV_BDF, s.context);
  if (s.memory == nullptr) return problem = "cvodes setup failed: no solver memory", nullptr;
  const auto check = [&problem](int flag, const char* step) { return (problem = setup_problem(flag, step)).empty(); };
  // The order matters: the error handler comes first so that messages from the later steps are
  // captured, and CVodeInit must precede the tolerances. The && chain stops at the first failure,
  // which leaves that step's reason in `problem`.
  if (!check(CVodeSetErrHandlerFn(s.memory, cvodes_error_handler, &s), "CVodeSetErrHandlerFn") ||
      !check(CVodeInit(s.memory, cvodes_right_hand_side, 0.0, s.state), "CVodeInit") ||
      !check(CVodeSStolerances(s.memory, settings.relative_tolerance, settings.absolute_tolerance), "CVodeSStolerances") ||
      !check(CVodeSetUserData(s.memory, &s), "CVodeSetUserData") ||
      !check(CVodeSetMaxNumSteps(s.memory, settings.max_steps_per_output), "CVodeSetMaxNumSteps")) {
    return nullptr;
  }
  // 2. The Newton iteration's linear solver with the symbolic Jacobian.
  if (integrator->sparse_) {
    // Must run before the matrix is created, whose capacity is the number of rows collected here.
    // The Jacobian callback later copies the same pattern into it.
    add_diagonal(evaluator.state_jacobian_pattern(), s);
    s.matrix = SUNSparseMatrix(n, n, static_cast<sunindextype>(s.solver_rows.size()), CSC_MAT, s.context);
    if (s.matrix != nullptr && !use_compiled_sparse_kernels(s.matrix)) return problem = "cvodes setup failed: no sparse kernels", nullptr;
    if (s.matrix != nullptr) s.linear_solver = SUNLinSol_KLU(s.state, s.matrix, s.context);
  } else {
    s.matrix = SUNDenseMatrix(n, n, s.context);
    if (s.matrix != nullptr) s.linear_solver = SUNLinSol_Dense(s.state, s.matrix, s.context);
    if (s.linear_solver != nullptr && !use_compiled_dense_solve(s.linear_solver)) return problem = "cvodes setup failed: no dense solve", nullptr;
  }
  if (s.matrix == nullptr || s.linear_solver == nullptr) return problem = "cvodes setup failed: no linear solver", nullptr;
  // CVODES accepts a Jacobian function only once a linear solver is attached.
  if (!check(CVodeSetLinearSolver(s.memory, s.linear_solver, s.matrix), "CVodeSetLinearSolver") ||
      !check(CVodeSetJacFn(s.memory, cvodes_jacobian), "CVodeSetJacFn")) {
    return nullptr;
  }
  // 3. Forward sensitivities, in the error test.
  s.sensitivity_count = directions.count();
  if (s.sensitivity_count > 0) {
    // Cloned only now, after the state vector received its fused operations and compiled kernels,
    // so the sensitivity vectors have them too.
    s.sensitivities = N_VCloneVectorArray(s.sensitivity_count, s.state);
    if (s.sensitivities == nullptr) return problem = "cvodes setup failed: no sensitivity vectors", nullptr;
    for (int k = 0; k < s.sensitivity_count; ++k) N_VConst(0.0, s.sensitivities[k]);
    // Neutral scales until the first run computes them from its own parameters and initial values.
    s.scale.assign(static_cast<size_t>(s.sensitivity_count), 1.0);
    // CVodeSensInit has to come first, as the two calls after it configure the memory it
    // allocates. The EE tolerances are derived from the state tolerances and the scales that run()
    // supplies.
    if (!check(CVodeSensInit(s.memory, s.sensitivity_count, s.sensitivity_method, cvodes_sensitivity_right_hand_side,
                             s.sensitivities), "CVodeSensInit") ||
        !check(CVodeSensEEtolerances(s.memory), "CVodeSensEEtolerances") ||
        !check(CVodeSetSensErrCon(s.memory, SUNTRUE), "CVodeSetSensErrCon")) {
      return nullptr;
    }
  }
  return integrator;
}

// Stores every output time: `states` needs times.size() * n values and `sensitivities` needs that
// many times the number of directions.
IntegrationOutcome CvodesIntegrator::integrate(const double* p, const double* x0, const double* s0,
                                               const std::vector<double>& times, double* states, double* sensitivities) {
  return run(p, x0, s0, times, states, sensitivities, nullptr, nullptr);
}

// Tests the state at each output time and ends at the first one accepted. `x` and `s` hold a
// single point, overwritten at each time, and `stopped_at` is times.size() when no time was
// accepted.
IntegrationOutcome CvodesIntegrator::integrate_until(const double* p, const double* x0, const double* s0,
                                                     const std::vector<double>& times, const Reached& reached, double* x,
                                                     double* s, size_t& stopped_at) {
  return run(p, x0, s0, times, x, s, &reached, &stopped_at);
}

// The common body of both entry points. A null `reached_test` means that every time is stored;
// otherwise `stopped_at` must be given as well. On a failure midway, the rows of the times already
// reached have been written.
IntegrationOutcome CvodesIntegrator::run(const double* p, const double* x0, const double* s0, const std::vector<double>& times,
                                         double* states, double* sensitivities, const Reached* reached_test,
                                         size_t* stopped_at) {
  Solver& s = *solver_;
  const int n = s.states, count = s.sensitivity_count;
  IntegrationOutcome outcome;
  const auto fail = [&outcome](const std::string& why) {
    outcome.failure = one_line(why);
    return outcome;
  };
  for (size_t k = 0; k < times.size(); ++k) {
    // Equal neighbours are allowed, as is a first time of 0. An empty list passes too and yields
    // no rows.
    if (!std::isfinite(times[k]) || times[k] < 0.0 || (k > 0 && times[k] < times[k - 1])) {
      return fail("the output times must be finite and ascending from 0");
    }
  }
  // 1. Back to t = 0 at x0 (and s0), tolerances of the sensitivities scaled
  //    by their parameter's or initial value's magnitude.
  s.parameters = p;
  s.jacobians_valid = false;  // the parameters may have changed
  s.sensitivity_evaluations = 0;
  s.last_message.clear();
  std::copy(x0, x0 + n, N_VGetArrayPointer(s.state));
  if (const std::string why = setup_problem(CVodeReInit(s.memory, 0.0, s.state), "CVodeReInit"); !why.empty()) return fail(why);
  if (count > 0) {
    // Without directions, s0 is not read. Its blocks have the layout that initial_sensitivities()
    // writes.
    for (int k = 0; k < count; ++k) std::copy(s0 + k * n, s0 + (k + 1) * n, N_VGetArrayPointer(s.sensitivities[k]));
    size_t k = 0;
    // CVODES rejects a zero scale, so zero and non-finite values fall back to 1. A parameter of
    // -250 gives 250, one of 0 gives 1. The scales follow the order of the directions: parameters,
    // then initial values.
    for (const int j : directions_.parameters) s.scale[k++] = std::isfinite(p[j]) && p[j] != 0.0 ? std::fabs(p[j]) : 1.0;
    for (const int i : directions_.initial_states) s.scale[k++] = std::isfinite(x0[i]) && x0[i] != 0.0 ? std::fabs(x0[i]) : 1.0;
    if (const std::string why = setup_problem(CVodeSensReInit(s.memory, s.sensitivity_method, s.sensitivities), "CVodeSensReInit");
        !why.empty()) {
      return fail(why);
    }
    // Only the scales are passed. The parameter array and list stay null because the sensitivity
    // right-hand side is supplied here, so CVODES need not perturb parameters itself.
    if (const std::string why = setup_problem(CVodeSetSensParams(s.memory, nullptr, s.scale.data(), nullptr), "CVodeSetSensParams");
        !why.empty()) {
      return fail(why);
    }
  }
  // 2. Each output time in turn (t = 0 is the initial state itself).
  double reached = 0.0;
  if (stopped_at != nullptr) *stopped_at = times.size();
  for (size_t k = 0; k < times.size(); ++k) {
    // CVODES is asked only to move forward. For times {0, 2, 2} it is called once: the first row
    // is the initial state, and the third copies the second without another step.
    if (times[k] > reached) {
      // CV_NORMAL steps internally until the output time is reached or passed and interpolates
      // back to it, so the model may be evaluated somewhat beyond the last requested time.
      const int flag = CVode(s.memory, times[k], s.state, &reached, CV_NORMAL);
      if (flag < 0) {
        // Asks for the internal time, since the failure happened between output times and
        // `reached` does not say how far the steps got.
        CVodeGetCurrentTime(s.memory, &outcome.reached_time);
        return fail("cvodes stopped at t = " + number_text(outcome.reached_time) + " (" + flag_name(flag) +
                    "): " + (s.last_message.empty() ? "no reason given" : s.last_message));
      }
      if (count > 0) {
        // CVode returns only the state; the sensitivities at the same time have to be fetched
        // separately before they are copied out.
        if (const std::string why = setup_problem(CVodeGetSens(s.memory, &reached, s.sensitivities), "CVodeGetSens");
            !why.empty()) {
          return fail(why);
        }
      }
    }
    const size_t row = reached_test != nullptr ? 0 : k;
    std::copy(N_VGetArrayPointer(s.state), N_VGetArrayPointer(s.state) + n, states + row * n);
    for (int d = 0; d < count; ++d) {
      const double* sensitivity = N_VGetArrayPointer(s.sensitivities[d]);
      // Values are ordered by time, then direction, then state. With n = 3 and two directions,
      // direction 1 at row 1 starts at (1 * 2 + 1) * 3 = 9.
      std::copy(sensitivity, sensitivity + n, sensitivities + (row * count + d) * n);
    }
    if (reached_test != nullptr) {
      *stopped_at = k;
      // The point has already been copied out, so on acceptance `x` and `s` hold exactly the
      // tested time. The index k set just before survives the break; otherwise it is reset to mean
      // that no time was accepted.
      if ((*reached_test)(reached, N_VGetArrayPointer(s.state))) break;
      *stopped_at = times.size();
    }
  }

  // 3. The work done.
  IntegrationStatistics& w = outcome.statistics;
  long evaluations = 0, jacobians = 0;
  // The counters cover this run alone, because re-initialising sets them back to zero. If they
  // cannot be read, the run counts as failed even though its rows are written.
  if (CVodeGetNumSteps(s.memory, &w.steps) < 0 || CVodeGetNumRhsEvals(s.memory, &evaluations) < 0 ||
      CVodeGetNumJacEvals(s.memory, &jacobians) < 0 || CVodeGetNumErrTestFails(s.memory, &w.error_test_failures) < 0 ||
      CVodeGetNumNonlinSolvConvFails(s.memory, &w.convergence_failures) < 0) {
    return fail("cvodes could not report its work");
  }
  w.right_hand_side_evaluations = evaluations;
  w.jacobian_evaluations = jacobians;
  // Counted by the callback itself, one per call, however many directions that call covered.
  w.sensitivity_evaluations = s.sensitivity_evaluations;
  outcome.succeeded = true;
  outcome.reached_time = reached;
  return outcome;
}

}  // namespace estimator
