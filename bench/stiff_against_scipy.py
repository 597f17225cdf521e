#!/usr/bin/python3
"""CVODES on the model's parsed trees beside scipy's solve_ivp(method="Radau").

Runs bench/integration_bench for Robertson (to t = 4e10), Van der Pol
(mu = 1000, to t = 3000) and predator-prey (to t = 30), then scipy's Radau
with the exact Jacobian on the same equations, output times and tolerances
(rtol 1e-8, atol 1e-12), and prints one table: CPU time per integration,
steps, right-hand-side and Jacobian evaluations.

    bench/stiff_against_scipy.py build/bench/integration_bench
"""
import json
import subprocess
import sys
import time

import numpy as np
from scipy.integrate import solve_ivp


def spaced(first, last, count, logarithmic):
    f = np.linspace(0.0, 1.0, count)
    t = first * (last / first) ** f if logarithmic else first + (last - first) * f
    t[-1] = last
    return t


def robertson(t, y):
    return [-0.04 * y[0] + 1e4 * y[1] * y[2], 0.04 * y[0] - 1e4 * y[1] * y[2] - 3e7 * y[1] ** 2, 3e7 * y[1] ** 2]


def robertson_jacobian(t, y):
    return [[-0.04, 1e4 * y[2], 1e4 * y[1]], [0.04, -1e4 * y[2] - 6e7 * y[1], -1e4 * y[1]], [0.0, 6e7 * y[1], 0.0]]


def van_der_pol(t, y):
    return [y[1], 1000.0 * (1 - y[0] ** 2) * y[1] - y[0]]


def van_der_pol_jacobian(t, y):
    return [[0.0, 1.0], [-2000.0 * y[0] * y[1] - 1.0, 1000.0 * (1 - y[0] ** 2)]]


def predator_prey(t, y):
    return [1.1 * y[0] - 0.4 * y[0] * y[1], 0.1 * y[0] * y[1] - 0.4 * y[1]]


def predator_prey_jacobian(t, y):
    return [[1.1 - 0.4 * y[1], -0.4 * y[0]], [0.1 * y[1], 0.1 * y[0] - 0.4]]


PROBLEMS = [
    ("Robertson", robertson, robertson_jacobian, [1.0, 0.0, 0.0], spaced(0.4, 4e10, 12, True)),
    ("VanDerPol", van_der_pol, van_der_pol_jacobian, [2.0, 0.0], spaced(100, 3000, 30, False)),
    ("PredatorPrey", predator_prey, predator_prey_jacobian, [10.0, 5.0], spaced(1, 30, 30, False)),
]


def radau(f, jacobian, y0, times):
    best = None
    for _ in range(3):
        start = time.process_time()
        solution = solve_ivp(f, (0.0, times[-1]), y0, method="Radau", jac=jacobian, rtol=1e-8, atol=1e-12, t_eval=times)
        cpu = time.process_time() - start
        best = cpu if best is None else min(best, cpu)
    steps = len(solve_ivp(f, (0.0, times[-1]), y0, method="Radau", jac=jacobian, rtol=1e-8, atol=1e-12).t) - 1
    return best, steps, solution.nfev, solution.njev


def main():
    bench = subprocess.run([sys.argv[1], "--benchmark_format=json", "--benchmark_min_time=0.5",
                            "--benchmark_filter=^(Robertson|VanDerPol|PredatorPrey)(Sensitivities)?$"],
                           check=True, capture_output=True, text=True, env={})
    ours = {b["name"]: b for b in json.loads(bench.stdout)["benchmarks"]}
    print("| model | solver | CPU per integration | steps | RHS evaluations | Jacobian evaluations | ratio |")
    print("|---|---|---|---|---|---|---|")
    for name, f, jacobian, y0, times in PROBLEMS:
        cpu, steps, nfev, njev = radau(f, jacobian, y0, times)
        for label, key in (("CVODES", name), ("CVODES + sensitivities", name + "Sensitivities")):
            b = ours[key]
            ours_cpu = b["cpu_time"] * {"us": 1e-6, "ms": 1e-3, "ns": 1e-9, "s": 1.0}[b["time_unit"]]
            print(f"| {name} | {label} | {ours_cpu * 1e3:.2f} ms | {b['steps']:.0f} | {b['rhs']:.0f}"
                  f" (+{b['sensitivity_rhs']:.0f} sensitivity) | {b['jacobians']:.0f} | {cpu / ours_cpu:.0f}x |")
        print(f"| {name} | scipy Radau | {cpu * 1e3:.1f} ms | {steps} | {nfev} | {njev} | 1x |")


if __name__ == "__main__":
    main()
