#!/usr/bin/env bash
# Installs with apt-get whatever this machine lacks to build the programs
# (with "--tests": also to run the whole test suite), and nothing that is
# already there. Needs root when something is missing.
set -euo pipefail

need=()
command -v cmake >/dev/null || need+=(cmake)
command -v g++ >/dev/null || need+=(g++)
# Ninja starts a target's compiling before the libraries below it are archived.
command -v ninja >/dev/null || need+=(ninja-build)
# The study tool: command line, study files, results; gnuplot draws the pictures.
[ -f /usr/include/CLI/CLI.hpp ] || need+=(libcli11-dev)
[ -f /usr/include/toml++/toml.h ] || need+=(libtomlplusplus-dev)
[ -f /usr/include/sqlite3.h ] || need+=(libsqlite3-dev)
# The bounded least-squares estimators (with Eigen).
[ -f /usr/include/ceres/ceres.h ] || need+=(libceres-dev)
command -v gnuplot >/dev/null || need+=(gnuplot-nox)
# Adaptive integration of model files: CVODES with the KLU sparse solver.
[ -f /usr/include/cvodes/cvodes.h ] || need+=(libsundials-dev)
[ -f /usr/include/suitesparse/klu.h ] || need+=(libsuitesparse-dev)
# The digest that keys the cache of compiled model files.
[ -f /usr/include/nettle/sha2.h ] || need+=(nettle-dev)
[ -f /usr/include/sbml/SBMLTypes.h ] || need+=(libsbml5-dev)
# PEtab problems name their tables in a YAML file.
[ -f /usr/include/yaml-cpp/yaml.h ] || need+=(libyaml-cpp-dev)
if [ "${1:-}" = "--tests" ]; then
  [ -f /usr/lib/x86_64-linux-gnu/cmake/GTest/GTestConfig.cmake ] || [ -d /usr/src/googletest ] || need+=(libgtest-dev)
  [ -d /usr/lib/x86_64-linux-gnu/cmake/benchmark ] || need+=(libbenchmark-dev)
  # bench/stiff_against_scipy.py compares the adaptive integrator with scipy's Radau.
  /usr/bin/python3 -c 'import scipy' 2>/dev/null || need+=(python3-scipy)
  # One end-to-end test runs the estimator at a fixed calendar time.
  command -v faketime >/dev/null || need+=(faketime)
  # A real single-node Slurm for the array-job test.
  [ -x /usr/sbin/slurmctld ] && [ -x /usr/sbin/slurmd ] && [ -x /usr/sbin/munged ] || need+=(slurm-wlm munge)
  # Chromium renders the report page; zlib decodes the pictures in tests.
  command -v chromium >/dev/null || need+=(chromium)
  [ -f /usr/include/zlib.h ] || need+=(zlib1g-dev)
fi
if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${need[@]}" || { apt-get update && apt-get install -y --no-install-recommends "${need[@]}"; }
fi
