#!/usr/bin/env bash
# Fits every shared benchmark problem with `fit --starts N --threads 2`,
# pinned to two cores, smallest first, each under a wall-time limit, and
# prints per problem: estimated parameters, the best llh, the nominal llh
# (evaluate at the table's nominal values), best minus nominal, the starts
# within 0.1 of the best, the wall seconds, and per finished start the
# mean iterations and seconds (from the progress lines). A fit stopped at its limit
# is reported from the starts it finished (its progress lines), marked
# "stopped", with their count; its best is then the best negative
# log-posterior's negative, which is the llh where the problem has no
# priors.
#   bench/petab_fits.sh [ESTIMATOR_STUDY] [BENCHMARK_DIR] [PROBLEM...]
# Environment: CORES (taskset list, default 0,1), LIMIT (seconds per
# problem, default 600), STARTS (default 100), KEEP (a folder to keep each
# fit's OUT and stderr in; default a temporary one).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
study=${1:-$here/../build/estimator-study}
collection=${2:-$here/../../shared/conformance/benchmark-models}
shift $(($# < 2 ? $# : 2))
cores=${CORES:-0,1}
limit=${LIMIT:-600}
starts=${STARTS:-100}
# Smallest first: by species, estimated parameters and measurements.
order=(Perelson_Science1996 Bertozzi_PNAS2020 Armistead_CellDeathDis2024 Bruno_JExpBot2016 Fiedler_BMCSystBiol2016
       Brannmark_JBC2010 Zhao_QuantBiol2020 Fujita_SciSignal2010 Blasi_CellSystems2016 Schwen_PONE2014 Zheng_PNAS2012
       Raia_CancerResearch2011 Giordano_Nature2020 Bachmann_MSB2011 Isensee_JCB2018 Beer_MolBioSystems2014
       Lucarelli_CellSystems2018 Alkan_SciSignal2018)
(($# > 0)) && order=("$@")
if [[ -n ${KEEP:-} ]]; then scratch=$KEEP; mkdir -p "$scratch"; else scratch=$(mktemp -d); trap 'rm -rf "$scratch"' EXIT; fi
printf '%-28s %4s %18s %18s %10s %14s %9s %8s %8s\n' problem est best_llh nominal_llh difference within_0.1 wall_s \
  it/start s/start
for problem in "${order[@]}"; do
  folder=$collection/$problem
  yaml=$folder/$problem.yaml
  [[ -f $yaml ]] || yaml=$(ls "$folder"/*.yaml | grep -v petab_test | head -1)
  parameters=$(dirname "$yaml")/$(sed -n 's/^parameter_file: *//p' "$yaml" | tr -d '\r')
  estimated=$(tr -d '\r' <"$parameters" |
    awk -F'\t' 'NR == 1 { for (i = 1; i <= NF; ++i) if ($i == "estimate") c = i } NR > 1 && $c == 1' | wc -l)
  nominal=$("$study" evaluate "$yaml" --out "$scratch/$problem.nominal" 2>/dev/null | sed -n 's/^llh = //p' || true)
  rm -rf "$scratch/$problem.fit"
  began=$(date +%s.%N)
  status=0
  timeout -s INT "$limit" taskset -c "$cores" "$study" fit "$yaml" --starts "$starts" --threads 2 \
    --out "$scratch/$problem.fit" >"$scratch/$problem.out" 2>"$scratch/$problem.err" || status=$?
  wall=$(awk -v a="$began" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
  if [[ $status -eq 0 ]]; then
    best=$(sed -n 's/^best llh = //p' "$scratch/$problem.out")
    within=$(sed -n 's/^\([0-9]* of [0-9]*\) starts within.*/\1/p' "$scratch/$problem.out")
  else
    # The finished starts' objectives from the progress lines.
    read -r best within < <(sed -n 's/.*(start [0-9]*: objective \([^,]*\),.*/\1/p' "$scratch/$problem.err" |
      awk -v total="$starts" '$1 + 0 == $1 { v[n++] = $1; if (n == 1 || $1 < m) m = $1 }
        END { if (n == 0) { print "- none"; exit } k = 0; for (i = 0; i < n; ++i) k += v[i] <= m + 0.1;
              printf "%.12g %d_of_%d_finished_stopped\n", -m, k, n }')
  fi
  read -r iterations per_start < <(sed -n 's/.*(start [0-9]*: objective [^,]*, \([0-9]*\) iterations, \([0-9.]*\) s,.*/\1 \2/p' \
    "$scratch/$problem.err" | awk '{ n++; i += $1; t += $2 } END { if (n) printf "%.0f %.2f\n", i / n, t / n; else print "- -" }')
  difference=$([[ -n $nominal && $best != - ]] && awk -v a="$best" -v b="$nominal" 'BEGIN { printf "%.3g", a - b }' || echo -)
  printf '%-28s %4s %18s %18s %10s %14s %9s %8s %8s\n' "$problem" "$estimated" "$best" "${nominal:--}" "$difference" \
    "${within// /_}" "$wall" "$iterations" "$per_start"
done
