#!/usr/bin/env bash
# The compile time and memory of generated rk4 models' modules, on two cores:
# for each model, `estimator-study simulate MODEL --times FILE
# --sensitivities` with an empty module cache (compile, then simulate), then
# again with the module cached (simulate alone). The compile's wall time is
# the difference; the peak resident memory of the first run is the
# compiler's where it exceeds the second's.
#
#   bench/module_compile_bench.sh [ESTIMATOR_STUDY] [SECONDS]
#
# ESTIMATOR_STUDY defaults to build/estimator-study; a run taking longer
# than SECONDS (default 1200) is stopped and reported as such.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$(realpath "${1:-$root/build/estimator-study}")"
limit="${2:-1200}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# 1. The models: the example model file, the random models of 8 states, 32
#    parameters and 50 operations per equation and of 16 x 32 x 100, and a
#    mass-action network of 500 species and 800 reactions over 50 rates.
cp "$root/examples/models/example.toml" "$work/example.toml"
python3 "$root/bench/generated_models.py" random 8 32 50 "$work/random_8x32x50.toml"
python3 "$root/bench/generated_models.py" random 16 32 100 "$work/random_16x32x100.toml"
python3 "$root/bench/generated_models.py" network 500 800 50 "$work/network_500x800.toml"
printf '0.1\n0.5\n1\n' > "$work/times.txt"

# One run under /usr/bin/time on cores 0 and 1 (or $CORES): prints "SECONDS
# KILOBYTES", "stopped" past the limit, or "failed" with the program's line.
run() {
  local cache="$1" model="$2" out="$work/out_$RANDOM" status=0
  shift 2
  XDG_CACHE_HOME="$cache" timeout "$limit" taskset -c "${CORES:-0,1}" /usr/bin/time -f '%e %M' -o "$work/time.txt" \
    "$program" simulate "$model" "$@" --times "$work/times.txt" --sensitivities --out "$out" >/dev/null \
    2>"$work/err.txt" || status=$?
  rm -rf "$out"
  if [ "$status" -eq 0 ]; then
    tail -n 1 "$work/time.txt"
  elif [ "$status" -eq 124 ]; then
    echo "stopped"
  else
    echo "failed: $(grep -v 'Command exited' "$work/err.txt" | head -n 1)"
  fi
}

# 2. Each model cold, then warm.
printf '%-22s %10s %10s %10s %10s %10s\n' model "cold s" "cold MB" "warm s" "warm MB" "compile s"
for name in example random_8x32x50 random_16x32x100 network_500x800; do
  cache="$work/cache_$name"
  mkdir -m 700 "$cache"
  extra=()
  [ "$name" = example ] && extra=("$root/examples/default")
  cold="$(run "$cache" "$work/$name.toml" "${extra[@]}")"
  if [ "${cold%% *}" = stopped ] || [ "${cold%% *}" = failed: ]; then
    printf '%-22s %s\n' "$name" "${cold/stopped/stopped after $limit s}"
    rm -rf "$cache"
    continue
  fi
  read -r cold_s cold_kb <<<"$cold"
  read -r warm_s warm_kb <<<"$(run "$cache" "$work/$name.toml" "${extra[@]}")"
  printf '%-22s %10s %10d %10s %10d %10.2f\n' "$name" "$cold_s" $((cold_kb / 1024)) "$warm_s" $((warm_kb / 1024)) \
    "$(echo "$cold_s - $warm_s" | bc -l)"
  rm -rf "$cache"
done

# 3. The network's RK4 trajectory and sensitivities (1000 steps) beside
#    CVODES on the same parsed trees at rtol 1e-11, atol 1e-14.
adaptive='final_time = 1.0\nintegrator = "cvodes"\nrelative_tolerance = 1e-11\nabsolute_tolerance = 1e-14'
grep -v '^steps' "$work/network_500x800.toml" | sed "s/^final_time = 1.0\$/$adaptive/" > "$work/network_cvodes.toml"
for name in network_500x800 network_cvodes; do
  XDG_CACHE_HOME="$work" "$program" simulate "$work/$name.toml" --times "$work/times.txt" --sensitivities \
    --out "$work/$name.out" >/dev/null
done
python3 - "$work/network_500x800.out" "$work/network_cvodes.out" <<'PYTHON'
import csv, sys
def values(directory):
    sims = [row[1:] for row in csv.reader(open(directory + "/simulation.csv"))][1:]
    sens = {tuple(r[:3]): float(r[3]) for r in csv.reader(open(directory + "/sensitivities.csv")) if r[0] != "time"}
    return [float(x) for row in sims for x in row], sens
(rk4_states, rk4_sens), (bdf_states, bdf_sens) = values(sys.argv[1]), values(sys.argv[2])
state_gap = max(abs(a - b) for a, b in zip(rk4_states, bdf_states))
sensitivity_gap = max(abs(rk4_sens[k] - v) for k, v in bdf_sens.items())
print("network, RK4 against CVODES: states differ by at most %.2g (largest %.3g), "
      "sensitivities by at most %.2g (largest %.3g)"
      % (state_gap, max(map(abs, bdf_states)), sensitivity_gap, max(map(abs, bdf_sens.values()))))
PYTHON
