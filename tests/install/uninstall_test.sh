#!/usr/bin/env bash
# make uninstall after make install, inside the sandbox: staged (DESTDIR)
# for the system and uninstalled with the same DESTDIR, every file the
# install wrote is gone again, with every directory it made (the staged
# root and the prefix too), while those that were there before stay, empty
# or not; the example configuration goes only while it is
# unchanged, and the output says whether it went. Into the system itself, in
# the sandbox's own copy of /etc, the system user ryl that the install made
# goes too, unless somebody was added to its group.
#   uninstall_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2
manifest=$build/install_manifest.txt
# shellcheck source=tests/install/keep_install_records.sh
source "$(dirname "$0")/keep_install_records.sh"
keep_install_records "$build"

mkdir -p /tmp/standins
for tool in ldconfig systemctl; do
  printf '#!/bin/sh\necho "%s $*" >> /tmp/standins/calls\n' "$tool" > "/tmp/standins/$tool"
  chmod 755 "/tmp/standins/$tool"
done
export PATH=/tmp/standins:$PATH
: > /tmp/standins/calls

uninstall() { make -s -C "$src" uninstall BUILD_DIR="$build" "$@" 2>&1 | tee /tmp/uninstall.log; }
# Every file of the manifest (under DESTDIR $1) gone but those named.
all_gone() {
  local f root=$1
  shift
  while IFS= read -r f || [[ -n "$f" ]]; do
    f=$root$f
    [[ " $* " == *" $f "* ]] && continue
    [[ ! -e "$f" && ! -L "$f" ]] || { echo "left after make uninstall: $f"; exit 1; }
  done < "$manifest"
}

# What is in a tree, one path a line.
tree() { find "$1" | sort; }

# Staged for the system, into a root that has part of the prefix already:
# an empty share and a lib with a file of its own.
mkdir -p /tmp/stage/usr/local/share /tmp/stage/usr/local/lib
echo mine > /tmp/stage/usr/local/lib/own.txt
before=$(tree /tmp/stage)
DESTDIR=/tmp/stage cmake --install "$build" --prefix /usr/local > /tmp/install.log
madeDirs=$(comm -13 <(echo "$before") <(find /tmp/stage -type d | sort) | grep -c .)
wrote=$(grep -c . "$manifest")
(( wrote > 30 )) || { echo "the manifest lists only $wrote files"; exit 1; }
grep -qx /opt/ryl/libryl.ini "$manifest" || { echo "the manifest lacks the configuration"; exit 1; }
uninstall DESTDIR=/tmp/stage
all_gone /tmp/stage
grep -qx "uninstall: removed /tmp/stage/opt/ryl/libryl.ini: unchanged since the install" /tmp/uninstall.log ||
  { echo "make uninstall did not say it removed the unchanged configuration"; exit 1; }
grep -qx "uninstall: removed $wrote of the $wrote files in $manifest" /tmp/uninstall.log ||
  { echo "make uninstall did not count what it removed"; exit 1; }
for d in /tmp/stage/opt/ryl /tmp/stage/usr/local/include/ryl /tmp/stage/usr/local/share/ryl \
         /tmp/stage/usr/local/lib/cmake/ryl; do
  test ! -e "$d" || { echo "left after make uninstall: the directory $d"; exit 1; }
done
after=$(tree /tmp/stage)
[[ "$after" == "$before" ]] ||
  { echo "make uninstall did not leave the staged root as it was before the install:"; diff <(echo "$before") <(echo "$after"); exit 1; }
grep -qx "uninstall: removed $madeDirs of the $madeDirs directories the install made" /tmp/uninstall.log ||
  { echo "make uninstall did not count the directories the install made"; exit 1; }
test ! -s /tmp/standins/calls || { echo "a staged uninstall ran:"; cat /tmp/standins/calls; exit 1; }
rm -rf /tmp/stage

# A changed configuration stays, and the output says so; of the directories
# the install made (from the staged root on) only those that hold it stay.
DESTDIR=/tmp/stage cmake --install "$build" --prefix /usr/local > /tmp/install.log
sed -i 's/^bind = 127.0.0.1$/bind = 10.1.2.3/' /tmp/stage/opt/ryl/libryl.ini
uninstall DESTDIR=/tmp/stage
all_gone /tmp/stage /tmp/stage/opt/ryl/libryl.ini
grep -qx 'bind = 10.1.2.3' /tmp/stage/opt/ryl/libryl.ini || { echo "make uninstall removed a changed configuration"; exit 1; }
grep -qx "uninstall: kept /tmp/stage/opt/ryl/libryl.ini: it differs from the example configuration the install wrote" \
  /tmp/uninstall.log || { echo "make uninstall did not say it kept the changed configuration"; exit 1; }
left=$(tree /tmp/stage)
[[ "$left" == $'/tmp/stage\n/tmp/stage/opt\n/tmp/stage/opt/ryl\n/tmp/stage/opt/ryl/libryl.ini' ]] ||
  { echo "make uninstall left more than the changed configuration:"; echo "$left"; exit 1; }
rm -rf /tmp/stage

# Into a prefix of its own, not there before, twice (the second install
# finds what the first made): nothing of it is left.
mkdir -p /tmp/prefixes
cmake --install "$build" --prefix /tmp/prefixes/ryl/0.2 > /tmp/install.log
cmake --install "$build" --prefix /tmp/prefixes/ryl/0.2 > /tmp/install.log
uninstall
[[ -z $(ls -A /tmp/prefixes) ]] || { echo "make uninstall left of the prefix:"; tree /tmp/prefixes; exit 1; }

# Into the system itself: /usr/local, /run and /etc are the sandbox's own
# here (a fresh tmpfs, a copy), so the host's stay untouched.
if [[ $(command -v cmake) == /usr/local/* ]] || ! command -v systemd-sysusers > /dev/null; then
  echo "uninstall from the system not tried: cmake lives in /usr/local, or systemd-sysusers is missing"
  exit 0
fi
getent passwd ryl > /dev/null && { echo "this host has a user ryl: not tried"; exit 0; }
cp -a /etc /tmp/etc
mount --bind /tmp/etc /etc
mount -t tmpfs tmpfs /usr/local
mount -t tmpfs tmpfs /run
mkdir -p /run/systemd/system
for changed in no yes; do
  : > /tmp/standins/calls
  cmake --install "$build" --prefix /usr/local > /tmp/install-sys.log
  getent passwd ryl > /dev/null || { echo "the install made no user ryl"; exit 1; }
  if [[ $changed == yes ]]; then
    sed -i 's/^\(ryl:[^:]*:[^:]*:\)$/\1nobody/' /etc/group
    getent group ryl | grep -q ':nobody$' || { echo "nobody was not added to group ryl"; exit 1; }
  fi
  : > /tmp/standins/calls
  uninstall
  all_gone ""
  if [[ $changed == no ]]; then
    ! getent passwd ryl > /dev/null || { echo "make uninstall left the user ryl"; exit 1; }
    ! getent group ryl > /dev/null || { echo "make uninstall left the group ryl"; exit 1; }
    grep -qx "uninstall: removed the system user and group ryl: unchanged since the install" /tmp/uninstall.log ||
      { echo "make uninstall did not say it removed the user"; exit 1; }
  else
    getent passwd ryl > /dev/null || { echo "make uninstall removed a user whose group has a member"; exit 1; }
    grep -qx "uninstall: kept the system user ryl: group ryl has members (nobody) (userdel ryl removes it)" \
      /tmp/uninstall.log || { echo "make uninstall did not say it kept the user"; exit 1; }
  fi
  test ! -e /opt/ryl/libryl.ini || { echo "make uninstall left the unchanged /opt/ryl/libryl.ini"; exit 1; }
  [[ -z $(ls -A /usr/local) ]] || { echo "make uninstall left in /usr/local:"; tree /usr/local; exit 1; }
  test -d /opt/ryl || { echo "make uninstall removed /opt/ryl, which was there before the install"; exit 1; }
  grep -qx 'ldconfig ' /tmp/standins/calls || { echo "ldconfig did not run"; cat /tmp/standins/calls; exit 1; }
  grep -qx 'systemctl daemon-reload' /tmp/standins/calls || { echo "systemd was not told"; exit 1; }
done
echo "uninstall ok"
