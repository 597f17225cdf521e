#!/usr/bin/env bash
# Fails (status 1) when a file under src/ includes a header of a folder on a
# higher floor than its own, or of a folder that tools/layers.txt does not
# list, whether written "x/y.h" or <x/y.h> (an angle include counts when x
# is a folder of the source root; <sys/stat.h> and the like do not).
# Usage: tools/check_layers.sh [SOURCE_ROOT]   (default: the repository's src)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=${1:-$(dirname "$here")/src}
declare -A floor
n=0
while read -r name; do
  case "$name" in ''|'#'*) continue ;; esac
  floor[$name]=$n
  n=$((n + 1))
done <"$here/layers.txt"

# "x/..." and <x/...>: the regular expression in a variable, since < and
# > may not stand bare inside [[ ]].
angle_include='^[[:space:]]*#[[:space:]]*include[[:space:]]*<([^>/]+)/'
status=0
while IFS= read -r file; do
  relative=${file#"$src"/}
  folder=${relative%%/*}
  if [ "$folder" = "$relative" ] || [ -z "${floor[$folder]+x}" ]; then
    echo "$file: folder '$folder' is not in tools/layers.txt" >&2
    status=1
    continue
  fi
  own=${floor[$folder]}
  line_number=0
  while IFS= read -r line; do
    line_number=$((line_number + 1))
    if [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*\"([^\"/]+)/ ]]; then
      included=${BASH_REMATCH[1]}
    elif [[ $line =~ $angle_include ]] &&
      { [ -n "${floor[${BASH_REMATCH[1]}]+x}" ] || [ -d "$src/${BASH_REMATCH[1]}" ]; }; then
      included=${BASH_REMATCH[1]}
    else
      continue
    fi
    if [ -z "${floor[$included]+x}" ]; then
      echo "$file:$line_number: includes folder '$included', which tools/layers.txt does not list" >&2
      status=1
    elif [ "${floor[$included]}" -gt "$own" ]; then
      echo "$file:$line_number: $folder includes $included, a floor above it" >&2
      status=1
    fi
  done <"$file"
done < <(find "$src" -type f \( -name '*.h' -o -name '*.cpp' \) | sort)
[ $status -eq 0 ] && echo "layers: every include points down or sideways within its folder"
exit $status
