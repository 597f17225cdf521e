#!/usr/bin/env bash
# Submits a study to Slurm: an array job with one task per shard, and a merge
# job that starts once every task has succeeded and prints the summary.
#
# Usage: submit.sh [--wait] STUDY.toml OUTDIR SHARDS [SBATCH_OPTION...]
#
# OUTDIR receives shards/shard_K.db, merged.db and the job logs in logs/.
# SBATCH_OPTIONs (e.g. --partition=P --time=2:00:00) go to both jobs.
# With --wait the script returns when the merge job has ended, with its exit
# status, and prints its output. The estimator-study binary is taken from
# $ESTIMATOR_STUDY, else from PATH on the compute node; the jobs inherit the
# environment, so do not pass --export=NONE.
set -euo pipefail

usage() {
  echo "usage: $0 [--wait] STUDY.toml OUTDIR SHARDS [SBATCH_OPTION...]" >&2
  exit 2
}

here=$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")" && pwd)
wait=()
if [[ ${1-} == --wait ]]; then
  wait=(--wait)
  shift
fi
[[ $# -ge 3 ]] || usage
study=$1 out=$2 shards=$3
shift 3
if [[ ! $shards =~ ^[1-9][0-9]*$ ]]; then
  echo "$0: SHARDS must be a positive whole number, not '$shards'" >&2
  exit 2
fi
if [[ ! -f $study ]]; then
  echo "$0: study file '$study' not found" >&2
  exit 2
fi

if [[ $out == *\\* ]]; then
  # Slurm turns off its %-patterns in a log file name that holds a backslash.
  echo "$0: OUTDIR must not contain a backslash" >&2
  exit 2
fi

# The jobs run in OUTDIR, so every path they get must be absolute.
study=$(realpath -- "$study")
mkdir -p -- "$out/shards" "$out/logs"
out=$(realpath -- "$out")
# Slurm expands %-patterns in the log file names, including the directory
# part: a % of OUTDIR is written %%.
logs=${out//%/%%}/logs
if [[ ${ESTIMATOR_STUDY-} == */* ]]; then
  ESTIMATOR_STUDY=$(realpath -- "$ESTIMATOR_STUDY")
  export ESTIMATOR_STUDY
fi

array_job=$(sbatch --parsable --array="0-$((shards - 1))" --chdir="$out" \
  --output="$logs/shard_%A_%a.out" "$@" -- "$here/shards.sbatch" "$study")
array_job=${array_job%%;*}
echo "shards: job $array_job (array 0-$((shards - 1)))"

# A failed shard makes the dependency unsatisfiable: cancel the merge job
# instead of leaving it pending forever.
set +e
merge_job=$(sbatch --parsable "${wait[@]}" --dependency="afterok:$array_job" \
  --kill-on-invalid-dep=yes --chdir="$out" --output="$logs/merge_%j.out" \
  "$@" -- "$here/merge.sbatch" "$shards")
status=$?
set -e
merge_job=${merge_job%%;*}
[[ -n $merge_job ]] || exit "$status"
echo "merge: job $merge_job, after job $array_job"
if [[ ${#wait[@]} -gt 0 ]]; then
  # sbatch --wait reports 0 for a job cancelled before it started, as the
  # merge job is when a shard fails: a merge job that ran has left its log.
  log="$out/logs/merge_$merge_job.out"
  if [[ ! -f $log ]]; then
    echo "$0: the merge job did not run; a shard failed (see $out/logs)" >&2
    exit 1
  fi
  cat -- "$log"
  exit "$status"
fi
echo "results: $out/merged.db; summary: $out/logs/merge_$merge_job.out"
