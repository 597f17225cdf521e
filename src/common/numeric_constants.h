#pragma once

#include <limits>

namespace estimator {

// Positive infinity: where an unusable criterion, error or bound stands.
inline constexpr double infinity = std::numeric_limits<double>::infinity();

}  // namespace estimator
