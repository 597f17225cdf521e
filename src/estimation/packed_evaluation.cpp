#include "estimation/packed_evaluation.h"

namespace estimator {

// Compiled once here for every user of the built-in model's group.
template class PackedGroup<BuiltinPacking>;

}  // namespace estimator
