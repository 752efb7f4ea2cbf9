#!/usr/bin/env bash
# make check-format in a checkout judges the project's tracked sources only:
# a program of one's own saved at the top of the tree (the README's hello.c)
# leaves it passing, while a tracked source out of format still fails it.
#   check_format_test.sh SOURCE_DIR
set -euo pipefail
src=$1
tree=/tmp/format-tree
rm -rf "$tree"
mkdir -p "$tree/scripts" "$tree/src"
cp "$src/scripts/check-format" "$tree/scripts/"
cp "$src/.clang-format" "$tree/"
printf 'int one(void) { return 1; }\n' > "$tree/src/one.c"
git -C "$tree" init -q
git -C "$tree" add .
git -C "$tree" -c user.name=test -c user.email=test@localhost commit -qm tree
# Out of format, and not tracked.
printf '#include <stdio.h>\nint main(void){puts("hello");\n  return 0;}\n' > "$tree/hello.c"
"$tree/scripts/check-format" || { echo "check-format failed on an untracked hello.c"; exit 1; }
# Tracked and out of format: still found.
cp "$tree/hello.c" "$tree/src/two.c"
git -C "$tree" add src/two.c
if out=$("$tree/scripts/check-format" 2>&1); then
  echo "check-format passed a tracked source out of format:"; echo "$out"; exit 1
fi
grep -q 'src/two.c differs' <<< "$out" || { echo "check-format did not name src/two.c:"; echo "$out"; exit 1; }
! grep -q 'hello.c' <<< "$out" || { echo "check-format named the untracked hello.c:"; echo "$out"; exit 1; }
echo "check-format: tracked sources only"
