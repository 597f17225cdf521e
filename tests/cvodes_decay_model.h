#pragma once

// A decay whose initial value is a parameter and whose observable carries
// an offset, x' = -k x, x(0) = m0, observed as x + s (x(t) = m0 exp(-k t)),
// integrated by CVODES; it gives every value itself, so that a run
// directory may be empty. Shared by the model route's and the design's
// tests.

namespace test_models {

inline const char* const cvodes_decay_model = R"(integrator = "cvodes"
states = ["x"]
parameters = ["k", "m0", "s"]
final_time = 4.0
relative_tolerance = 1e-11
absolute_tolerance = 1e-14

[initial_values]
x = "m0"

[parameter_values]
k = 0.7
m0 = 2.0
s = 0.25

[equations]
x = "-k * x"

[measurements]
components = ["x"]
observables = ["x + s"]
)";

}  // namespace test_models
