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

# One run under /usr/bin/time on cores 0 and 1: prints "SECONDS KILOBYTES"
# (or "stopped" past the limit).
run() {
  local cache="$1" model="$2" out="$work/out_$RANDOM"
  shift 2
  if XDG_CACHE_HOME="$cache" timeout "$limit" taskset -c 0,1 /usr/bin/time -f '%e %M' -o "$work/time.txt" \
      "$program" simulate "$model" "$@" --times "$work/times.txt" --sensitivities --out "$out" >/dev/null 2>"$work/err.txt"; then
    cat "$work/time.txt"
  else
    echo "stopped"
  fi
  rm -rf "$out"
}

# 2. Each model cold, then warm.
printf '%-22s %10s %10s %10s %10s %10s\n' model "cold s" "cold MB" "warm s" "warm MB" "compile s"
for name in example random_8x32x50 random_16x32x100 network_500x800; do
  cache="$work/cache_$name"
  mkdir -m 700 "$cache"
  extra=()
  [ "$name" = example ] && extra=("$root/examples/default")
  read -r cold_s cold_kb <<<"$(run "$cache" "$work/$name.toml" "${extra[@]}")" || true
  if [ "$cold_s" = stopped ]; then
    printf '%-22s %12s\n' "$name" "stopped after $limit s"
    continue
  fi
  read -r warm_s warm_kb <<<"$(run "$cache" "$work/$name.toml" "${extra[@]}")"
  printf '%-22s %10s %10d %10s %10d %10.2f\n' "$name" "$cold_s" $((cold_kb / 1024)) "$warm_s" $((warm_kb / 1024)) \
    "$(echo "$cold_s - $warm_s" | bc -l)"
  rm -rf "$cache"
done
