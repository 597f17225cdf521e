#!/usr/bin/env bash
# Runs a tiny study through the shipped Slurm scripts (examples/study/slurm)
# on a single-node Slurm started here, and checks that the merged rows equal
# those of the same study run in one process.
#
# Usage: slurm_array_test.sh ESTIMATOR_STUDY_BINARY SLURM_SCRIPT_DIR
#
# Exits 77 (skipped) when not root or when Slurm or MUNGE is not installed.
# The daemons run from a scratch directory with their own configuration, key,
# socket and ports, so that nothing of the machine's own setup is used or
# changed; they are stopped by their pid files on every exit.
set -euo pipefail
export PATH="$PATH:/usr/sbin:/sbin"

if [[ $# -ne 2 ]]; then
  echo "usage: $0 ESTIMATOR_STUDY_BINARY SLURM_SCRIPT_DIR" >&2
  exit 2
fi
study_bin=$1
script_dir=$2

skip() {
  echo "skipped: $*"
  exit 77
}
[[ $(id -u) -eq 0 ]] || skip "starting slurmd needs root"
for tool in munged slurmctld slurmd sbatch sinfo squeue scancel; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

scratch=$(mktemp -d /tmp/slurm-test.XXXXXX)
failed=1

log_tail() {
  local f
  for f in "$scratch"/munge/munged.log "$scratch"/slurmctld.log \
           "$scratch"/slurmd.log "$scratch"/out*/logs/*; do
    [[ -f $f ]] || continue
    echo "----- $f"
    tail -n 60 -- "$f"
  done
}

# Sends SIGTERM to the daemons named by the given pid files, waits up to 10 s
# for them to exit (together: each takes a second or two), then kills the rest.
stop_daemons() {
  local pidfile pid pids=() i
  for pidfile in "$@"; do
    [[ -s $pidfile ]] || continue
    pid=$(<"$pidfile")
    [[ $pid =~ ^[0-9]+$ ]] && kill -TERM "$pid" 2>/dev/null && pids+=("$pid")
  done
  for ((i = 0; i < 100; i++)); do
    for pid in "${pids[@]}"; do
      kill -0 "$pid" 2>/dev/null && break
      pid=
    done
    [[ -z ${pid-} ]] && return 0
    sleep 0.1
  done
  for pid in "${pids[@]}"; do
    kill -0 "$pid" 2>/dev/null || continue
    echo "pid $pid ignored SIGTERM; killing it" >&2
    kill -KILL "$pid" 2>/dev/null
  done
}

cleanup() {
  local status=$?
  trap - EXIT INT TERM
  set +e
  if [[ $status -ne 0 || $failed -ne 0 ]]; then
    echo "FAILED (status $status); daemon and job logs:" >&2
    log_tail >&2
  fi
  # Cancel what is left, and let the job steps end while their daemons still
  # run: a step that cannot report its end to slurmctld lingers.
  if [[ -s $scratch/slurmctld.pid ]]; then
    timeout 10 scancel --quiet --user=root
    wait_for 15 no_jobs
  fi
  stop_daemons "$scratch/slurmd.pid" "$scratch/slurmctld.pid" \
    "$scratch/munge/munged.pid"
  rm -rf -- "$scratch"
  [[ $status -ne 0 ]] && exit "$status"
  exit "$failed"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

no_jobs() {
  [[ -z $(timeout 5 squeue --noheader 2>/dev/null) ]]
}

fail() {
  echo "$*" >&2
  exit 1
}

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local seconds=$1 i
  shift
  for ((i = 0; i < seconds * 5; i++)); do
    "$@" && return 0
    sleep 0.2
  done
  return 1
}

# A port nothing listens on, away from the well-known Slurm ports, so that a
# Slurm already running on this host is not disturbed.
free_port() {
  local port i
  for ((i = 0; i < 100; i++)); do
    port=$((20000 + RANDOM % 20000))
    [[ $port -eq ${1:-0} ]] && continue
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
      echo "$port"
      return 0
    fi
  done
  return 1
}

# MUNGE with a key, socket and logs of its own.
mkdir -m 755 "$scratch/munge"
if command -v mungekey >/dev/null; then
  mungekey --create --keyfile="$scratch/munge/munge.key"
else
  dd if=/dev/urandom of="$scratch/munge/munge.key" bs=1024 count=1 status=none
fi
chmod 400 "$scratch/munge/munge.key"
munged --force --socket="$scratch/munge/munge.socket" \
  --key-file="$scratch/munge/munge.key" \
  --pid-file="$scratch/munge/munged.pid" \
  --log-file="$scratch/munge/munged.log" \
  --seed-file="$scratch/munge/munged.seed"
wait_for 10 test -S "$scratch/munge/munge.socket" || fail "munged did not start"

node=$(hostname -s)
mkdir "$scratch/state" "$scratch/spool" "$scratch/out"
export SLURM_CONF="$scratch/slurm.conf"

# Writes slurm.conf for two ports that were free when probed.
write_slurm_conf() {
  ctld_port=$(free_port)
  slurmd_port=$(free_port "$ctld_port")
# MinJobAge below 5 s keeps sbatch --wait polling every 2 s instead of backing
# off to 8 and 32 s, and the scheduler starts jobs as soon as CPUs are free
# rather than every few seconds. Every address is the loopback one.
cat >"$scratch/slurm.conf" <<CONF
ClusterName=estimatortest
SlurmctldHost=$node(127.0.0.1)
SlurmctldPort=$ctld_port
SlurmdPort=$slurmd_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$scratch/munge/munge.socket
StateSaveLocation=$scratch/state
SlurmdSpoolDir=$scratch/spool
SlurmctldPidFile=$scratch/slurmctld.pid
SlurmdPidFile=$scratch/slurmd.pid
SlurmctldLogFile=$scratch/slurmctld.log
SlurmdLogFile=$scratch/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SelectType=select/cons_tres
SelectTypeParameters=CR_Core
MpiDefault=none
ReturnToService=2
MinJobAge=4
SchedulerParameters=batch_sched_delay=0,sched_min_interval=0
MailProg=/bin/true
NodeName=$node NodeAddr=127.0.0.1 CPUs=$(nproc) State=UNKNOWN
PartitionName=test Nodes=$node Default=YES MaxTime=INFINITE State=UP
CONF
}

# The daemon of pid file $1 is running and listens on port $2.
listening() {
  [[ -s $1 ]] && kill -0 "$(cat "$1")" 2>/dev/null && (exec 3<>"/dev/tcp/127.0.0.1/$2") 2>/dev/null
}

# A probed port may be taken by another process before a daemon binds it:
# then both daemons stop and start again on two newly probed ports.
stop_daemons() {
  local f
  for f in "$scratch/slurmd.pid" "$scratch/slurmctld.pid"; do
    [[ -s $f ]] && kill "$(cat "$f")" 2>/dev/null
    rm -f "$f"
  done
  sleep 0.5
}
started=0
for attempt in 1 2 3 4 5; do
  write_slurm_conf
  slurmctld -f "$SLURM_CONF"
  if wait_for 10 listening "$scratch/slurmctld.pid" "$ctld_port"; then
    slurmd -f "$SLURM_CONF"
    if wait_for 10 listening "$scratch/slurmd.pid" "$slurmd_port"; then
      started=1
      break
    fi
  fi
  echo "slurm did not come up on ports $ctld_port/$slurmd_port (attempt $attempt); trying two others" >&2
  stop_daemons
done
[[ $started == 1 ]] || fail "slurmctld and slurmd did not start"
node_idle() {
  [[ $(sinfo --noheader --nodes="$node" --format=%t 2>/dev/null) == idle ]]
}
wait_for 30 node_idle || fail "node $node did not become idle"
echo "slurm up after ${SECONDS}s"

# The test checks the scripts and the study engine, not an estimator: two
# keys of multistart with two starts (a fraction of a second each, where a
# genetic replicate takes many seconds) keep it short. They share their
# replicate's noise table, scaled per level, though different shards make it.
# Three shards leave one empty, as a study with fewer keys than shards does;
# its database must merge all the same.
cat >"$scratch/study.toml" <<'STUDY'
initial_state = [500, 1.5, 5, 0.02, 30, 0.02]
exact_parameters = [0.1, 0.3198, 0.8, 0.1]
noise_levels = [10, 15]
measurement_counts = [8]
replicates = 1
base_seed = 2026
noise = "generated"
estimators = ["multistart"]
starts = 2
STUDY
timeout 300 "$study_bin" run "$scratch/study.toml" --db "$scratch/one.db" --threads 2
"$study_bin" export "$scratch/one.db" >"$scratch/one.csv"
[[ $(wc -l <"$scratch/one.csv") -eq 3 ]] || fail "expected a header and two rows in the one-process export"
echo "one process done after ${SECONDS}s"

# The output directory's blank and % check that paths reach Slurm quoted and
# unexpanded (Slurm would read %j in a log path as the job id).
ESTIMATOR_STUDY=$study_bin timeout 300 \
  "$script_dir/submit.sh" --wait "$scratch/study.toml" "$scratch/out %j" 3 --time=10 \
  || fail "the Slurm jobs failed"
echo "slurm jobs done after ${SECONDS}s"
"$study_bin" export "$scratch/out %j/merged.db" >"$scratch/merged.csv"
diff "$scratch/one.csv" "$scratch/merged.csv" \
  || fail "the merged rows of the Slurm jobs differ from the one-process rows"

# A shard that fails cancels the merge job, and submit.sh --wait says so.
sed 's/^replicates = 1$/replicates = 0/' "$scratch/study.toml" >"$scratch/bad.toml"
if ESTIMATOR_STUDY=$study_bin timeout 60 \
  "$script_dir/submit.sh" --wait "$scratch/bad.toml" "$scratch/bad" 2; then
  fail "submit.sh --wait succeeded although every shard failed"
fi
[[ ! -e $scratch/bad/merged.db ]] || fail "the merge job ran after failed shards"
echo "failed shards reported after ${SECONDS}s"
failed=0
echo "passed in ${SECONDS}s"
