#!/usr/bin/env bash
#SBATCH --job-name=study-shards
#SBATCH --cpus-per-task=1
# One array task per shard; estimator-study derives K and N from the array
# variables, so the array must be submitted as --array=0-(N-1) from the output
# directory (submit.sh does that). A task cut off by its time limit keeps the
# replicates it committed: resubmitting resumes it.
# Usage: sbatch --array=0-(N-1) shards.sbatch STUDY.toml
set -euo pipefail
if [[ $# -ne 1 || -z ${SLURM_ARRAY_TASK_ID-} ]]; then
  echo "usage: sbatch --array=0-(N-1) shards.sbatch STUDY.toml" >&2
  exit 2
fi
mkdir -p shards
exec "${ESTIMATOR_STUDY:-estimator-study}" run "$1" \
  --db "shards/shard_${SLURM_ARRAY_TASK_ID}.db" --shard slurm \
  --threads "${SLURM_CPUS_PER_TASK:-1}"
