#!/usr/bin/env bash
#SBATCH --job-name=study-merge
#SBATCH --cpus-per-task=1
# Merges the shard databases of an array job into merged.db and prints the
# summary. Submit it with --dependency=afterok:ARRAY_JOB_ID from the same
# directory: every shard then exists and is complete. Listing the shards by
# number, rather than by a glob, makes a missing one an error.
# Usage: sbatch --dependency=afterok:ID merge.sbatch N
set -euo pipefail
if [[ $# -ne 1 || ! $1 =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: sbatch --dependency=afterok:ID merge.sbatch SHARD_COUNT" >&2
  exit 2
fi
shards=()
for ((i = 0; i < $1; i++)); do
  shards+=("shards/shard_$i.db")
done
study=${ESTIMATOR_STUDY:-estimator-study}
"$study" merge --db merged.db "${shards[@]}"
"$study" summary merged.db
