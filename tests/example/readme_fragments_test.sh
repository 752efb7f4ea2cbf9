#!/usr/bin/env bash
# Every C fragment of the README, taken from the README itself: each is a
# whole program and must compile and link, as given, against the build tree
# (the embedded server's fragment against liblibrylserver.so, the others
# against liblibryl.so). The publish/subscribe fragment, which calls no init,
# is then run with RYL_LOGLEVEL=off and no server: not one line of the
# library's log may come out. The upload fragment is run against a real
# server at the device address it names (the sandbox's adapter): with its
# source absent it must fail, with the source there it must upload it and
# succeed. Runs in the sandbox (a fresh /tmp, /home a fresh tmpfs here).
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
upload=""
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
  grep -q 'RylFileTransfer(' "$f" && upload=${f%.c}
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

[[ -n "$upload" ]] || { echo "no upload fragment in the README"; exit 1; }
source=$(grep -o 'RylFileTransfer([^;]*' "$upload.c" | grep -o '"/[^"]*"' | head -1 | tr -d '"')
target=$(grep -o 'RylFileTransfer([^;]*' "$upload.c" | grep -o '"/[^"]*"' | sed -n 2p | tr -d '"')
[[ -n "$source" && -n "$target" ]] || { echo "the upload fragment names no source and target directory"; exit 1; }
# The sandbox keeps the host's /home: the source's directory is made private here.
mount -t tmpfs tmpfs /home
mkdir -p "$target"
printf '[rylserver]\nbind = 192.168.1.20\nloglevel = info\n' > "$dir/server.ini"
"$build/src/rylserver/rylserver" --config "$dir/server.ini" < /dev/null > "$dir/server.log" 2>&1 &
server=$!
listening() { ss -tlnH | awk '$4 == "192.168.1.20:9999" { found = 1 } END { exit !found }'; }
for _ in $(seq 1 100); do listening && break; sleep 0.1; done
listening || { echo "the server did not listen"; cat "$dir/server.log"; exit 1; }

# A source that does not open: only the status 0 call, with 12289, and the
# fragment says it failed.
status=0
out=$("$upload" < /dev/null 2>&1) || status=$?
[[ $status -ne 0 ]] || { echo "the upload fragment exits 0 for a missing $source:"; printf '%s\n' "$out"; exit 1; }
grep -q '^upload 0: 0% status 0 error 12289$' <<< "$out" ||
  { echo "the upload fragment's missing source did not report 12289:"; printf '%s\n' "$out"; exit 1; }
echo "the upload fragment fails for a missing source ($status)"

# The source there: it arrives whole, then Enter ends the fragment with 0.
mkdir -p "$(dirname "$source")"
head -c 20000 /dev/urandom > "$source"
arrived="$target/$(basename "$source")"
mkfifo "$dir/enter"
"$upload" < "$dir/enter" > "$dir/upload.log" 2>&1 &
fragment=$!
exec 3> "$dir/enter"
for _ in $(seq 1 200); do cmp -s "$source" "$arrived" && break; sleep 0.1; done
echo >&3
exec 3>&-
status=0
wait "$fragment" || status=$?
cmp -s "$source" "$arrived" || { echo "the upload fragment did not upload $source:"; cat "$dir/upload.log" "$dir/server.log"; exit 1; }
[[ $status -eq 0 ]] || { echo "the upload fragment exits $status after uploading $source:"; cat "$dir/upload.log"; exit 1; }
kill -INT "$server"
wait "$server" || { echo "the server did not stop cleanly"; cat "$dir/server.log"; exit 1; }
echo "the upload fragment uploads an existing source and exits 0"
