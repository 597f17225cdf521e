#pragma once

// Three stiff test problems as model files, shared by the integrator's
// tests, the simulate command's tests and bench/integration_bench:
// Robertson's chemical kinetics, Van der Pol's oscillator at mu = 1000 and
// the Oregonator (Field and Noyes' model of the Belousov-Zhabotinsky
// reaction), each with its own initial values and parameter values.

namespace stiff_models {

inline const char* robertson_model = R"model(
integrator = "cvodes"
states = ["y1", "y2", "y3"]
parameters = ["k1", "k2", "k3"]
final_time = 4e10
[initial_values]
y1 = 1
y2 = 0
y3 = 0
[parameter_values]
k1 = 0.04
k2 = 3e7
k3 = 1e4
[equations]
y1 = "-k1 * y1 + k3 * y2 * y3"
y2 = "k1 * y1 - k3 * y2 * y3 - k2 * y2 ^ 2"
y3 = "k2 * y2 ^ 2"
[measurements]
components = ["y1", "y2", "y3"]
observables = ["y1", "y2", "y3"]
)model";

inline const char* van_der_pol_model = R"model(
integrator = "cvodes"
states = ["u", "v"]
parameters = ["mu"]
final_time = 3000
[initial_values]
u = 2
v = 0
[parameter_values]
mu = 1000
[equations]
u = "v"
v = "mu * (1 - u * u) * v - u"
[measurements]
components = ["u"]
observables = ["u"]
)model";

inline const char* oregonator_model = R"model(
integrator = "cvodes"
states = ["y1", "y2", "y3"]
parameters = ["s", "q", "w"]
final_time = 360
[initial_values]
y1 = 1
y2 = 2
y3 = 3
[parameter_values]
s = 77.27
q = 8.375e-6
w = 0.161
[equations]
y1 = "s * (y2 + y1 * (1 - q * y1 - y2))"
y2 = "(y3 - (1 + y1) * y2) / s"
y3 = "w * (y1 - y3)"
[measurements]
components = ["y1", "y2", "y3"]
observables = ["y1", "y2", "y3"]
)model";

}  // namespace stiff_models
