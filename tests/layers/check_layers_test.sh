#!/usr/bin/env bash
# The layer check on small source trees built here: a clean tree passes; an
# upward include (quoted or in angle brackets) and a folder that the floors
# do not list each fail with status 1 and a line naming the file.
# Usage: check_layers_test.sh CHECK_LAYERS_SCRIPT
set -uo pipefail
check=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
failures=0

# A tree with two floors in order (common below study), plus what `make`
# adds to it.
tree() {
  local src=$root/$1
  mkdir -p "$src/common" "$src/study"
  printf '#include <vector>\n#include <sys/stat.h>\n#include "common/b.h"\n' >"$src/common/a.h"
  printf '#pragma once\n' >"$src/common/b.h"
  printf '#include "common/a.h"\n#include <common/b.h>\n' >"$src/study/s.cpp"
  echo "$src"
}

expect() {  # expect NAME STATUS PATTERN SRC
  local name=$1 want=$2 pattern=$3 src=$4 err status
  err=$(bash "$check" "$src" 2>&1 >/dev/null)
  status=$?
  if [ "$status" -ne "$want" ] || ! grep -q -- "$pattern" <<<"$err"; then
    echo "FAIL $name: status $status (want $want), stderr: $err"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

src=$(tree clean)
expect "a clean tree passes" 0 "" "$src"

src=$(tree quoted_upward)
printf '#include "study/s.h"\n' >>"$src/common/a.h"
expect "a quoted upward include fails" 1 "common/a.h:4: common includes study" "$src"

src=$(tree angle_upward)
printf '#include <study/s.h>\n' >>"$src/common/b.h"
expect "an upward include in angle brackets fails" 1 "common/b.h:2: common includes study" "$src"

src=$(tree unlisted_folder)
mkdir -p "$src/extra"
printf '#pragma once\n' >"$src/extra/x.h"
expect "a folder the floors do not list fails" 1 "extra/x.h: folder 'extra' is not in tools/layers.txt" "$src"

src=$(tree include_of_unlisted_folder)
mkdir -p "$src/extra"
printf '#include <extra/x.h>\n' >>"$src/study/s.cpp"
expect "an angle include of an unlisted folder of the tree fails" 1 "includes folder 'extra'" "$src"

[ "$failures" -eq 0 ]
