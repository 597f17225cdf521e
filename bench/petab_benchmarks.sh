#!/usr/bin/env bash
# Evaluates every shared benchmark problem at its nominal parameters and
# prints, per problem, llh, the collection's reference llh where its README
# has one and the difference, and the CPU seconds of the whole evaluate
# (reading, SBML import, simulation, tables and pictures).
#   bench/petab_benchmarks.sh [ESTIMATOR_STUDY] [BENCHMARK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
study=${1:-$here/../build/estimator-study}
collection=${2:-$here/../../shared/conformance/benchmark-models}
readme=$(dirname "$collection")/README.md
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf '%-28s %22s %22s %10s %8s\n' problem llh reference difference cpu_s
for folder in "$collection"/*/; do
  problem=$(basename "$folder")
  yaml="$folder/$problem.yaml"
  [[ -f $yaml ]] || yaml=$(ls "$folder"/*.yaml | grep -v petab_test | head -1)
  reference=$(awk -F'|' -v p="$problem" '$2 ~ "^ *" p " *$" { split($3, v, " "); print v[1] }' "$readme")
  TIMEFORMAT='%U %S'
  { time "$study" evaluate "$yaml" --out "$scratch/$problem" >"$scratch/$problem.out" 2>&1; } 2>"$scratch/$problem.time" || true
  cpu=$(awk '{ printf "%.2f", $1 + $2 }' "$scratch/$problem.time")
  llh=$(sed -n 's/^llh = //p' "$scratch/$problem.out")
  if [[ -z $llh ]]; then
    printf '%-28s failed: %s\n' "$problem" "$(head -c 200 "$scratch/$problem.out")"
    continue
  fi
  difference=$([[ -n $reference ]] && awk -v a="$llh" -v b="$reference" 'BEGIN { printf "%.2g", a - b }' || echo "")
  printf '%-28s %22s %22s %10s %8s\n' "$problem" "$llh" "${reference:--}" "${difference:--}" "$cpu"
done
