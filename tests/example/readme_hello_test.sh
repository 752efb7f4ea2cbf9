#!/usr/bin/env bash
# The README's quick start, taken from the README itself so it cannot drift
# from the tree: its C program, built with its compiler line in a directory
# laid out like the top of the tree (include/ and build/), run without
# LD_LIBRARY_PATH against the built server, must print the echo and nothing
# else. Runs in the sandbox: the server binds its fixed ports and path.
#   readme_hello_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
readme=$src/README.md

# The quick start's one C program and its one compiler line.
section=$(awk '/^## / { inside = ($0 == "## Quick start"); next } inside' "$readme")
program=$(awk '/^```c$/ { on = 1; next } on && /^```$/ { exit } on' <<< "$section")
compile=$(grep -E '^cc .* -o hello( |$)' <<< "$section" || true)
run=$(grep -E '(^| )\./hello$' <<< "$section" || true)
[[ -n "$program" ]] || { echo "no C program in the README's quick start"; exit 1; }
[[ $(grep -c . <<< "$compile") -eq 1 ]] || { echo "not one 'cc ... -o hello' line in the quick start: $compile"; exit 1; }
[[ $(grep -c . <<< "$run") -eq 1 ]] || { echo "not one line running ./hello in the quick start: $run"; exit 1; }

top=/tmp/readme-top
mkdir -p "$top"
ln -sfn "$src/include" "$top/include"
ln -sfn "$build" "$top/build"
printf '%s\n' "$program" > "$top/hello.c"
cd "$top"
echo "+ $compile"
eval "$compile"
# The line names the library through -rpath, not the environment.
unset LD_LIBRARY_PATH
# Held first: grep -q ends at its first match, and under pipefail the
# SIGPIPE that ldd may then get would fail the line.
libs=$(ldd ./hello)
grep -q "liblibryl.so.* => $top/build/" <<< "$libs" || { echo "hello does not find the built library:"; echo "$libs"; exit 1; }

# Without a server the program says nothing of an echo.
none=$(eval "$run" 2>&1 || true)
[[ "$none" != "hello" ]] || { echo "hello printed the echo with no server running"; exit 1; }

"$build/src/rylserver/rylserver" --config "$build/run-platform.ini" < /dev/null > /tmp/rylserver.log 2>&1 &
server=$!
listening() { ss -xlnH | awk '$5 == "/var/tmp/ryl/rylserver" { found = 1 } END { exit !found }'; }
for _ in $(seq 1 100); do listening && break; sleep 0.1; done
listening || { echo "the server did not listen"; cat /tmp/rylserver.log; exit 1; }
echo "+ $run"
out=$(eval "$run")
kill -INT "$server"
wait "$server" || { echo "the server did not stop cleanly"; cat /tmp/rylserver.log; exit 1; }
[[ "$out" == "hello" ]] || { echo "the quick start printed, instead of hello:"; printf '%s\n' "$out"; exit 1; }
echo "quick start: $out"
