#!/usr/bin/env bash
# make help names every target of the top Makefile, each on one line with
# what it does, and plain make's own line first; it builds nothing.
#   make_help_test.sh SOURCE_DIR
set -euo pipefail
src=$1
# Run from a make (make asan runs the suite from make test), the outer make's
# flags would make this one print the directories it enters.
out=$(env -u MAKEFLAGS -u MFLAGS -u MAKELEVEL make -s --no-print-directory -C "$src" help)
first=$(head -1 <<< "$out")
[[ "$first" =~ ^make\ +[a-z] ]] || { echo "make help does not start with plain make's line:"; echo "$out"; exit 1; }
mapfile -t targets < <(sed -n 's/^\([a-z][a-z-]*\):.*/\1/p' "$src/Makefile" | sort -u)
(( ${#targets[@]} >= 10 )) || { echo "only ${#targets[@]} targets found in the Makefile"; exit 1; }
for t in "${targets[@]}"; do
  [[ $(grep -cE "^make $t +[^ ]" <<< "$out") -eq 1 ]] || { echo "make help has no one line for $t:"; echo "$out"; exit 1; }
done
echo "make help: ${#targets[@]} targets"
