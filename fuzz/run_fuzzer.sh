#!/usr/bin/env bash
# Builds the input-reader fuzz target with clang's libFuzzer and runs it for
# the given number of seconds (default 60) on a copy of the seed corpus.
set -euo pipefail
seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}
mkdir -p "$out/corpus"
clang++-14 -std=c++20 -O1 -g -ffp-contract=off -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
  -I"$root/src" "$here/input_reader_fuzzer.cpp" "$root/src/runfiles/input_files.cpp" "$root/src/runfiles/number_reader.cpp" \
  -o "$out/input_reader_fuzzer"
cp -n "$here"/corpus/* "$out/corpus/" 2>/dev/null || true
cd "$out"
./input_reader_fuzzer -max_total_time="$seconds" -max_len=4096 -timeout=10 -rss_limit_mb=2048 corpus
