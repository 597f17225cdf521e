#!/usr/bin/env bash
# Runs two builds of petab_speed_bench (say, before and after a change) one
# problem at a time, in turn, ROUNDS times over, and prints per problem the
# smaller of each build's figures: simulation and gradient CPU seconds.
# Taking turns keeps a busy machine's slow stretches from favouring either.
#   bench/petab_speed_side_by_side.sh BEFORE_BENCH AFTER_BENCH [ROUNDS] [BENCHMARK_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
before=$1
after=$2
rounds=${3:-2}
collection=${4:-$here/../../shared/conformance/benchmark-models}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# 1. Each problem alone in a folder of its own, as the bench reads folders.
for folder in "$collection"/*/; do
  problem=$(basename "$folder")
  mkdir -p "$scratch/$problem"
  ln -s "$(cd "$folder" && pwd)" "$scratch/$problem/$problem"
done
# 2. The rounds: before, then after, problem by problem.
for ((round = 1; round <= rounds; ++round)); do
  for folder in "$scratch"/*/; do
    for build in before after; do
      bench=$([[ $build == before ]] && echo "$before" || echo "$after")
      "$bench" "$folder" | tail -n 1 | sed "s/^/$build /" >>"$scratch/rows"
    done
  done
done
# 3. The smaller figure of each build per problem.
echo "| problem | simulation before | after | gradient before | after |"
echo "|---|---|---|---|---|"
awk -F'|' '
  NF >= 7 {
    split($1, b, " "); build = b[1]; name = $2; gsub(/ /, "", name)
    simulation = $4 + 0; gradient = $6 + 0; seen[name] = 1
    key = build SUBSEP name
    if (!(key in s) || simulation < s[key]) s[key] = simulation
    if (!(key in g) || gradient < g[key]) g[key] = gradient
  }
  END {
    for (p in seen) {
      printf "| %s | %.6f | %.6f | %.6f | %.6f |\n", p, s["before" SUBSEP p], s["after" SUBSEP p], g["before" SUBSEP p], g["after" SUBSEP p]
    }
  }' "$scratch/rows" | sort
