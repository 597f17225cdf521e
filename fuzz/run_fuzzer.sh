#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for the given
# number of seconds (default 60) on a copy of its seed corpus:
#   input_reader  the six run-directory files
#   study_file    a study file's text
#   stored_row    the columns of a stored replicate row
#   model_file    a model file's text
# A second argument names one target to run alone.
set -euo pipefail
seconds=${1:-60}
only=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
flags=(-std=c++20 -O1 -g -ffp-contract=off -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all -I"$root/src")
mkdir -p "$out"

build() {
  local name=$1
  shift
  clang++-14 "${flags[@]}" "$here/${name}_fuzzer.cpp" "$@" -o "$out/${name}_fuzzer"
}
build input_reader "$root/src/runfiles/input_files.cpp" "$root/src/runfiles/number_reader.cpp"
# The TOML parser compiled into the target, so that it is instrumented too.
build study_file -DTOML_HEADER_ONLY=1 "$root/src/study/study_definition.cpp" "$root/src/study/study_text_depth.cpp" \
  "$root/src/study/study_plan.cpp" "$root/src/random/seed_mixing.cpp" "$root/src/runfiles/input_files.cpp" \
  "$root/src/runfiles/number_reader.cpp" "$root/src/common/message_text.cpp" "$root/src/common/number_text.cpp" "$root/src/experiment/estimator_choice.cpp" \
  "$root/src/measurements/sampling_plan.cpp"
build stored_row "$root/src/study/stored_row_codec.cpp" "$root/src/common/message_text.cpp" "$root/src/common/number_text.cpp" \
  "$root/src/experiment/estimator_choice.cpp"

build model_file -DTOML_HEADER_ONLY=1 "$root/src/usermodel/model_definition.cpp" "$root/src/usermodel/expression.cpp" \
  "$root/src/usermodel/model_text_screen.cpp" "$root/src/usermodel/code_generation.cpp" \
  "$root/src/usermodel/module_prelude.cpp" "$root/src/common/message_text.cpp" "$root/src/common/number_text.cpp"

run() {
  local name=$1 seeds=$2
  mkdir -p "$out/corpus_$name"
  cp -n "$seeds"/* "$out/corpus_$name/" 2>/dev/null || true
  (cd "$out" && "./${name}_fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 "corpus_$name")
}
for target in input_reader study_file stored_row model_file; do
  if [[ -z "$only" || "$only" == "$target" ]]; then
    seeds="$here/corpus"
    [[ "$target" != input_reader ]] && seeds="$here/corpus_$target"
    run "$target" "$seeds"
  fi
done
