#pragma once

namespace estimator {

// The fixed parts of every generated module: the per-lane and derivative
// forms of the functions before the model's code, and the integrator and the
// exported entry points after it.
extern const char* const module_prelude_head;
extern const char* const module_prelude_tail;
// The same for the plain form: the functions on double alone and the local
// derivatives before the model's code; the integrators, the tangent stages
// and the same entry points after it.
extern const char* const plain_module_prelude_head;
extern const char* const plain_module_prelude_tail;

}  // namespace estimator
