#pragma once

#include <cmath>
#include <cstdint>
#include <string>

#include "common/checked_toml.h"

namespace estimator {

// Reads a TOML integer or float as a finite double into `value`. Returns
// "" when it did, else what is wrong: "is not a finite number" or "must be
// a number" (to which a caller may add what it found instead).
inline std::string read_finite_number(const toml::node& node, double& value) {
  if (auto i = node.value_exact<int64_t>()) {
    value = static_cast<double>(*i);
    return "";
  }
  if (auto f = node.value_exact<double>()) {
    if (!std::isfinite(*f)) return "is not a finite number";
    value = *f;
    return "";
  }
  return "must be a number";
}

}  // namespace estimator
