#pragma once

namespace estimator {

// The fixed parts of every generated module: the per-lane and derivative
// forms of the functions before the model's code, and the integrator and the
// exported entry points after it.
extern const char* const module_prelude_head;
extern const char* const module_prelude_tail;
// The RK4 integrator over `slope`, for any type: before either form's tail.
extern const char* const module_prelude_rk4;
// After either form's tail: the entry points of the interface version,
// identity and sizes; then the form's other entry points.
extern const char* const module_prelude_identity;
extern const char* const module_prelude_entry_points;
extern const char* const plain_module_entry_points;
// The same for the plain form: the functions on double alone and the local
// derivatives before the model's code; the integrators, the tangent stages
// and the same entry points after it.
extern const char* const plain_module_prelude_head;
extern const char* const plain_module_prelude_tail;

}  // namespace estimator
