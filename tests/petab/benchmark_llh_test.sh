#!/usr/bin/env bash
# The benchmark problems whose CI time allows, evaluated at their nominal
# parameters: llh against the table of reference values in the shared
# collection's README (|difference| <= 1e-3 + 1e-6 |llh|). Skipped (77)
# without the shared folder.
#   benchmark_llh_test.sh ESTIMATOR_STUDY BENCHMARK_DIR SCRATCH_DIR
set -euo pipefail
study=$1 collection=$2 scratch=$3
if [[ ! -d $collection ]]; then
  echo "no benchmark collection at $collection: skipped"
  exit 77
fi
readme=$(dirname "$collection")/README.md
problems=(Bachmann_MSB2011 Beer_MolBioSystems2014 Brannmark_JBC2010 Bruno_JExpBot2016 Fiedler_BMCSystBiol2016
          Fujita_SciSignal2010 Isensee_JCB2018 Lucarelli_CellSystems2018 Schwen_PONE2014 Zheng_PNAS2012)
failed=0
for problem in "${problems[@]}"; do
  reference=$(awk -F'|' -v p="$problem" '$2 ~ "^ *" p " *$" { split($3, v, " "); print v[1] }' "$readme")
  printed=$("$study" evaluate "$collection/$problem/$problem.yaml" --out "$scratch/$problem" 2>&1) || {
    echo "$problem fail: $printed"; failed=1; continue; }
  llh=$(sed -n 's/^llh = //p' <<<"$printed")
  if awk -v a="$llh" -v b="$reference" 'BEGIN { d = a - b; if (d < 0) d = -d; m = b < 0 ? -b : b; exit !(d <= 1e-3 + 1e-6 * m) }'; then
    echo "$problem pass: llh $llh (reference $reference)"
  else
    echo "$problem fail: llh $llh against $reference"
    failed=1
  fi
done
exit $failed
