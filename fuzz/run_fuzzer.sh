#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for the given
# number of seconds (default 60) on a copy of its seed corpus:
#   input_reader  the six run-directory files
#   study_file    a study file's text
#   stored_row    the columns of a stored replicate row
#   model_file    a model file's text
#   sbml_file     an SBML file's text, seeded from a few of the shared SBML
#                 Test Suite's models (../shared/conformance, read in place)
#   petab_tables  a PEtab YAML file or table (the first byte chooses which),
#                 seeded from the shared PEtab test suite and benchmark problems
# A second argument names one target to run alone. Targets build and run as
# many at once as there are cores; a failing one's log is printed. SECONDS 0
# only builds; FUZZ_PREBUILT=1 runs what an earlier call built.
set -euo pipefail
seconds=${1:-60}
only=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
flags=(-std=c++20 -O1 -gline-tables-only -ffp-contract=off -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root/src")
mkdir -p "$out"

targets=(input_reader study_file stored_row model_file sbml_file petab_tables)
if [[ -n "$only" ]]; then targets=("$only"); fi
jobs=$(nproc)

# A PEtab problem's readers, which a study on a problem leans on too.
petab_reader_sources() {
  echo "$root/src/petab/petab_table.cpp $root/src/petab/petab_cells.cpp $root/src/petab/petab_yaml.cpp" \
    "$root/src/petab/petab_parameters.cpp $root/src/petab/petab_conditions.cpp" \
    "$root/src/petab/petab_observables.cpp $root/src/petab/petab_measurements.cpp" \
    "$root/src/petab/petab_problem.cpp $root/src/petab/petab_likelihood.cpp"
}

# A model file's reader, which studies and stored rows lean on too.
model_sources() {
  echo "$root/src/usermodel/model_definition.cpp $root/src/usermodel/expression.cpp" \
    "$root/src/usermodel/model_text_screen.cpp $root/src/usermodel/model_integration_keys.cpp" \
    "$root/src/usermodel/model_column_names.cpp" \
    "$root/src/usermodel/sbml_math.cpp $root/src/usermodel/sbml_names.cpp $root/src/usermodel/sbml_import.cpp" \
    "$root/src/usermodel/sbml_document.cpp $root/src/usermodel/sbml_model_file.cpp"
}

sources() {
  case $1 in
    input_reader) echo "$root/src/runfiles/input_files.cpp $root/src/runfiles/number_reader.cpp $root/src/common/message_text.cpp" ;;
    study_file) echo "$root/src/study/study_definition.cpp $root/src/study/study_text_depth.cpp \
      $root/src/study/study_plan.cpp $root/src/random/seed_mixing.cpp $root/src/runfiles/input_files.cpp \
      $root/src/runfiles/number_reader.cpp $root/src/common/message_text.cpp $root/src/common/number_text.cpp \
      $root/src/experiment/estimator_choice.cpp $root/src/measurements/sampling_plan.cpp \
      $root/src/measurements/even_plan.cpp $root/src/study/study_shape.cpp $root/src/study/study_row.cpp \
      $root/src/usermodel/model_evaluator.cpp $root/src/usermodel/expression_program.cpp $(model_sources) \
      $root/src/study/petab_study_file.cpp $root/src/study/petab_study_problem.cpp $(petab_reader_sources) \
      $root/src/petab/petab_binding.cpp" ;;
    stored_row) echo "$root/src/study/stored_row_codec.cpp $root/src/common/message_text.cpp \
      $root/src/common/number_text.cpp $root/src/experiment/estimator_choice.cpp $root/src/study/study_shape.cpp \
      $root/src/study/study_row.cpp $(model_sources)" ;;
    model_file) echo "$(model_sources) $root/src/usermodel/code_generation.cpp \
      $root/src/usermodel/module_prelude.cpp $root/src/usermodel/plain_module_prelude.cpp \
      $root/src/usermodel/statement_emitter.cpp $root/src/usermodel/adjoint_emitter.cpp \
      $root/src/usermodel/plain_code_generation.cpp $root/src/common/message_text.cpp \
      $root/src/common/number_text.cpp" ;;
    sbml_file) echo "$(model_sources) $root/src/common/message_text.cpp $root/src/common/number_text.cpp" ;;
    petab_tables) echo "$(model_sources) $root/src/common/message_text.cpp $root/src/common/number_text.cpp \
      $(petab_reader_sources)" ;;
    *) echo "unknown fuzz target: $1" >&2; return 1 ;;
  esac
}

# Every distinct source is compiled once, as many at once as there are
# cores, and each target links its objects: the readers share most of them.
object_of() {
  local source=$1 stem
  stem=${source#"$root"/}
  echo "$out/objects/${stem//\//_}.o"
}

# TOML's parser is compiled header-only into the objects that read TOML, so
# that it is instrumented too.
compile() {
  local source=$1 object
  object=$(object_of "$source")
  rm -f "$object"
  clang++-14 "${flags[@]}" -DTOML_HEADER_ONLY=1 -c "$source" -o "$object" >"$object.log" 2>&1 ||
    { cat "$object.log" >&2; echo "fuzz compile failed: $source" >&2; return 1; }
}

compile_all() {
  local all=() unique=() name file failed=0
  for name in "${targets[@]}"; do
    for file in "$here/${name}_fuzzer.cpp" $(sources "$name"); do all+=("$file"); done
  done
  mapfile -t unique < <(printf '%s\n' "${all[@]}" | sort -u)
  mkdir -p "$out/objects"
  for file in "${unique[@]}"; do
    while (( $(jobs -rp | wc -l) >= jobs )); do wait -n || true; done
    compile "$file" &
  done
  wait
  # A failed compile has printed its log and left no object.
  for file in "${unique[@]}"; do [[ -s $(object_of "$file") ]] || failed=1; done
  return $failed
}

build() {
  local name=$1 objects=() file
  for file in "$here/${name}_fuzzer.cpp" $(sources "$name"); do objects+=("$(object_of "$file")"); done
  # libSBML (not instrumented) reads SBML inside every model-file reader.
  clang++-14 "${flags[@]}" "${objects[@]}" -lsbml -lyaml-cpp -o "$out/${name}_fuzzer" >"$out/${name}_build.log" 2>&1
}

# The SBML seeds: a few shared cases (rules, assignments, piecewise, local
# parameters, functions), read where they lie; none when the folder is absent.
sbml_cases="$root/../shared/conformance/sbml-test-suite/cases"
sbml_seeds() {
  local number file
  for number in 00001 00010 00026 00041 00150 00200 00300 00950 01100 01200; do
    for file in "$sbml_cases/$number"/*.xml; do
      if [[ -f $file ]]; then echo "$file"; fi
      break
    done
  done
}

# The PEtab seeds: each shared problem file behind its chooser byte (0 the
# YAML, 1 parameters, 2 conditions, 3 observables, 4 measurements), written
# into the build's corpus; none when the folder is absent.
petab_seeds() {
  local corpus=$1 file byte
  for file in "$root"/../shared/conformance/petab-test-suite/v1.0.0/sbml/000[1-9]/_* \
              "$root"/../shared/conformance/benchmark-models/*/*; do
    case $(basename "$file") in
      _0*.yaml|[!_]*.yaml) byte='\x00' ;; *parameters*.tsv) byte='\x01' ;; *onditions*.tsv|experimentalCondition*) byte='\x02' ;;
      *observables*.tsv) byte='\x03' ;; *measurement*.tsv) byte='\x04' ;; *) continue ;;
    esac
    [[ $(basename "$file") == *solution* ]] && continue
    [[ -f $file && $(stat -c %s "$file") -le 4095 ]] || continue
    { printf "$byte"; cat "$file"; } >"$corpus/seed_$(echo "$file" | md5sum | cut -c1-16)"
  done
}

run() {
  local name=$1 seeds="$here/corpus"
  [[ "$name" != input_reader ]] && seeds="$here/corpus_$name"
  mkdir -p "$out/corpus_$name"
  if [[ "$name" == sbml_file ]]; then
    local seed
    for seed in $(sbml_seeds); do cp -n "$seed" "$out/corpus_$name/" || true; done
  elif [[ "$name" == petab_tables ]]; then
    petab_seeds "$out/corpus_$name"
  else
    cp -n "$seeds"/* "$out/corpus_$name/" 2>/dev/null || true
  fi
  (cd "$out" && "./${name}_fuzzer" -max_total_time="$seconds" -max_len="$([[ $name == sbml_file ]] && echo 65536 || echo 4096)" -timeout=10 -rss_limit_mb=2048 \
    "corpus_$name") >"$out/${name}_run.log" 2>&1
}

# Runs "$1 TARGET" for every target, as many at once as there are cores;
# prints the log of each that fails and fails if any did.
each_target() {
  local step=$1 failed=0 pids=() names=() i
  for name in "${targets[@]}"; do
    "$step" "$name" &
    pids+=($!)
    names+=("$name")
    if (( ${#pids[@]} >= jobs )); then
      wait "${pids[0]}" || { failed=1; cat "$out/${names[0]}_$step.log" >&2; echo "fuzz $step failed: ${names[0]}" >&2; }
      pids=("${pids[@]:1}")
      names=("${names[@]:1}")
    fi
  done
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || { failed=1; cat "$out/${names[$i]}_$step.log" >&2; echo "fuzz $step failed: ${names[$i]}" >&2; }
  done
  return $failed
}

if [[ "${FUZZ_PREBUILT:-}" != 1 ]]; then
  compile_all
  each_target build
fi
if (( seconds == 0 )); then exit 0; fi
each_target run
for name in "${targets[@]}"; do
  tail -n 2 "$out/${name}_run.log" | sed "s/^/$name: /"
done
