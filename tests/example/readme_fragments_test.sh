#!/usr/bin/env bash
# Every C fragment of the README, taken from the README itself: each is a
# whole program and must compile and link, as given, against the build tree
# (the embedded server's fragment against liblibrylserver.so, the others
# against liblibryl.so). The publish/subscribe fragment, which calls no init,
# is then run with RYL_LOGLEVEL=off and no server: not one line of the
# library's log may come out. Runs in the sandbox (a fresh /tmp).
#   readme_fragments_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
readme=$src/README.md
dir=/tmp/readme-fragments
mkdir -p "$dir"

# One file per fragment, numbered in the README's order.
awk -v dir="$dir" '
  /^```c$/ { on = 1; n++; file = sprintf("%s/fragment%02d.c", dir, n); printf "" > file; next }
  on && /^```$/ { on = 0; close(file); next }
  on { print > file }
' "$readme"
shopt -s nullglob
fragments=("$dir"/fragment*.c)
[[ ${#fragments[@]} -ge 8 ]] || { echo "only ${#fragments[@]} C fragments found in the README"; exit 1; }

failed=0
pubsub=""
for f in "${fragments[@]}"; do
  if grep -q '^#include <ryl/librylserver.h>' "$f"; then
    lib=$build/src/rylserver/embedded
    libs=(-L"$lib" -llibrylserver "-Wl,-rpath,$lib")
  else
    lib=$build/src/libryl
    libs=(-L"$lib" -llibryl "-Wl,-rpath,$lib")
  fi
  # Unused variables and parameters are a fragment's right: it shows a call.
  if ! cc -std=c99 -Wall -Wno-unused -Werror -I"$src/include" "$f" -o "${f%.c}" "${libs[@]}" 2> "${f%.c}.log"; then
    echo "README fragment $(basename "$f") does not compile as given:"
    cat "$f"
    cat "${f%.c}.log"
    failed=1
  fi
  grep -q 'libryl_subscribe(h, "news"' "$f" && pubsub=${f%.c}
done
[[ $failed -eq 0 ]] || exit 1
echo "${#fragments[@]} README fragments compile"

[[ -n "$pubsub" ]] || { echo "no publish/subscribe fragment in the README"; exit 1; }
out=$(RYL_LOGLEVEL=off "$pubsub" < /dev/null 2>&1 || true)
[[ -z "$out" ]] || { echo "RYL_LOGLEVEL=off, yet the publish/subscribe fragment printed:"; printf '%s\n' "$out"; exit 1; }
# The same program does log without it: the silence above is the variable's.
loud=$("$pubsub" < /dev/null 2>&1 || true)
grep -q '\[libryl,' <<< "$loud" || { echo "the publish/subscribe fragment logs nothing even without RYL_LOGLEVEL"; exit 1; }
echo "RYL_LOGLEVEL=off holds before any init"
