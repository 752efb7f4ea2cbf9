#!/usr/bin/env bash
# Installs the build into temporary prefixes (inside the sandbox), starts the
# installed server and file service, and builds tiny applications against
# the installed tree: C ones with pkg-config and with CMake's find_package,
# an embedded server, C++ ones, and a file-service client from the installed
# schema; each must work against the installed programs. Then the install
# itself: units that name the prefix they were installed into, DESTDIR, and
# what an install into the system does beyond copying.
#   install_test.sh BUILD_DIR
set -euo pipefail
build=$1
prefix=/tmp/ryl-prefix
# shellcheck source=tests/install/keep_install_records.sh
source "$(dirname "$0")/keep_install_records.sh"
keep_install_records "$build"

# Stand-ins that record being run: an install must say when it runs them,
# and none of these may reach the real system from the sandbox.
real_sysusers=$(command -v systemd-sysusers || true)
real_tmpfiles=$(command -v systemd-tmpfiles || true)
mkdir -p /tmp/standins
for tool in ldconfig systemctl systemd-sysusers systemd-tmpfiles; do
  printf '#!/bin/sh\necho "%s $*" >> /tmp/standins/calls\n' "$tool" > "/tmp/standins/$tool"
  chmod 755 "/tmp/standins/$tool"
done
export PATH=/tmp/standins:$PATH
: > /tmp/standins/calls

cmake --install "$build" --prefix "$prefix" > /tmp/install.log
# Not a system prefix: the example configuration only under it.
test -f "$prefix/share/ryl/libryl.ini" || { echo "no example configuration in $prefix/share/ryl"; exit 1; }
test ! -e /opt/ryl/libryl.ini || { echo "an install under $prefix wrote /opt/ryl/libryl.ini"; exit 1; }
test ! -s /tmp/standins/calls || { echo "an install under $prefix ran:"; cat /tmp/standins/calls; exit 1; }
for f in lib/liblibryl.so lib/liblibrylserver.so include/ryl/libryl.h include/ryl/librylserver.h \
         lib/pkgconfig/libryl.pc lib/pkgconfig/librylserver.pc lib/cmake/ryl/rylConfig.cmake \
         lib/systemd/system/rylserver.service lib/systemd/system/nimbrel_service.service bin/rylserver \
         bin/nimbrel_service share/ryl/proto/fileio.proto share/ryl/proto/fileio_common.proto \
         share/ryl/proto/fileio_dir.proto share/ryl/proto/fileio_file.proto; do
  test -e "$prefix/$f" || { echo "missing after install: $f"; exit 1; }
done
# Held first: grep -q stops reading at its match, and under pipefail a
# SIGPIPE in the writer would fail the line.
dynamic=$(readelf -d "$prefix/lib/liblibryl.so")
grep -q 'SONAME.*liblibryl.so.0.2' <<< "$dynamic" || { echo "no soname"; exit 1; }

# The units run as the platform's own user, made from the installed sysusers file.
test -f "$prefix/lib/sysusers.d/ryl.conf" || { echo "missing after install: lib/sysusers.d/ryl.conf"; exit 1; }
for unit in rylserver nimbrel_service; do
  grep -q '^User=ryl$' "$prefix/lib/systemd/system/$unit.service" || { echo "$unit.service runs as root"; exit 1; }
done
# The user and group come from the installed sysusers file, made here in a
# root of their own.
if [[ -n "$real_sysusers" ]]; then
  mkdir -p /tmp/sysroot/etc
  "$real_sysusers" --root=/tmp/sysroot "$prefix/lib/sysusers.d/ryl.conf" > /tmp/sysusers.log 2>&1 ||
    { echo "systemd-sysusers failed"; cat /tmp/sysusers.log; exit 1; }
  grep -Eq '^ryl:x:[0-9]+:[0-9]+:[^:]*:[^:]*:[^:]*nologin$' /tmp/sysroot/etc/passwd ||
    { echo "no system user ryl"; cat /tmp/sysroot/etc/passwd; exit 1; }
  grep -Eq '^ryl:x:[0-9]+:' /tmp/sysroot/etc/group || { echo "no group ryl"; exit 1; }
  uid=$(awk -F: '$1 == "ryl" { print $3 }' /tmp/sysroot/etc/passwd)
  (( uid > 0 && uid < 1000 )) || { echo "ryl is no system user: uid $uid"; exit 1; }
else
  echo "skipped: systemd-sysusers is not installed, the user is not made"
fi
# Their socket directory, made at boot from the installed tmpfiles.d entry:
# here in that root of their own, once fresh and once after another user made
# it first (it is given to ryl), each time owned by ryl, mode 0755, and never
# aged (so never cleaned).
entry=$prefix/lib/tmpfiles.d/ryl.conf
test -f "$entry" || { echo "missing after install: lib/tmpfiles.d/ryl.conf"; exit 1; }
grep -Eqx 'd /var/tmp/ryl 0755 ryl ryl -' "$entry" || { echo "$entry does not make /var/tmp/ryl for ryl:"; cat "$entry"; exit 1; }
if [[ -n "$real_sysusers" && -n "$real_tmpfiles" ]]; then
  mkdir -p /tmp/sysroot/var/tmp
  chmod 1777 /tmp/sysroot/var/tmp
  for before in none other-user; do
    rm -rf /tmp/sysroot/var/tmp/ryl
    if [[ $before == other-user ]]; then
      setpriv --reuid=65534 --regid=65534 --clear-groups mkdir -m 0777 /tmp/sysroot/var/tmp/ryl
    fi
    "$real_tmpfiles" --create --root=/tmp/sysroot "$entry" > /tmp/tmpfiles.log 2>&1 ||
      { echo "systemd-tmpfiles failed ($before)"; cat /tmp/tmpfiles.log; exit 1; }
    made=$(stat -c '%u:%g %a %F' /tmp/sysroot/var/tmp/ryl)
    gid=$(awk -F: '$1 == "ryl" { print $3 }' /tmp/sysroot/etc/group)
    [[ $made == "$uid:$gid 755 directory" ]] || { echo "/var/tmp/ryl made at boot ($before): $made"; exit 1; }
  done
else
  echo "skipped: systemd-tmpfiles is not installed, the socket directory is not made"
fi

"$prefix/bin/rylserver" < /dev/null > /tmp/server.log 2>&1 &
server=$!
for _ in $(seq 1 100); do [[ -S /var/tmp/ryl/rylserver ]] && break; sleep 0.1; done

cat > /tmp/app.c <<'C'
#include <stdio.h>
#include <ryl/libryl.h>
#include <ryl/ryl_errors.h>
int main(void) {
  libryl_init();
  void* h = libryl_createInstance(NULL, LIBRYL_CONN_UNIX_DOMAIN);
  if (libryl_sync_send(h, 100, 0, 0, "hello", 5, 1000) <= 0) return 2;
  char reply[16];
  int n = libryl_sync_recv(h, NULL, reply, sizeof reply, 2000);
  if (n != 5) return 3;
  printf("echo:%.*s\n", n, reply);
  if (libryl_releaseInstance(h) != RYL_NO_ERROR) return 4;
  return 0;
}
C
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror /tmp/app.c -o /tmp/app-pkgconfig $(pkg-config --cflags --libs libryl) -Wl,-rpath,"$prefix/lib"
RYL_LOGLEVEL=critical /tmp/app-pkgconfig | grep -q '^echo:hello$' || { echo "the pkg-config application did not echo"; exit 1; }

mkdir -p /tmp/app-cmake
cp /tmp/app.c /tmp/app-cmake/app.c
cat > /tmp/app-cmake/CMakeLists.txt <<'CM'
cmake_minimum_required(VERSION 3.22)
project(app C)
find_package(ryl 0.2 REQUIRED)
add_executable(app app.c)
target_link_libraries(app PRIVATE ryl::ryl)
CM
cmake -S /tmp/app-cmake -B /tmp/app-cmake/build -DCMAKE_PREFIX_PATH="$prefix" > /tmp/app-cmake.log
cmake --build /tmp/app-cmake/build >> /tmp/app-cmake.log
RYL_LOGLEVEL=critical /tmp/app-cmake/build/app | grep -q '^echo:hello$' || { echo "the find_package application did not echo"; exit 1; }
# A file-service client built from the installed schema alone, as the README
# shows: the installed file service answers it through the installed server.
"$prefix/bin/nimbrel_service" < /dev/null > /tmp/nimbrel.log 2>&1 &
service=$!
for _ in $(seq 1 100); do grep -q "Service ready to run" /tmp/nimbrel.log && break; sleep 0.1; done
mkdir -p /tmp/fileio-gen
protoc -I "$prefix/share/ryl/proto" --cpp_out=/tmp/fileio-gen \
  fileio.proto fileio_common.proto fileio_dir.proto fileio_file.proto
cat > /tmp/sizeof.cpp <<'CPP'
#include <cstdio>
#include <string>
#include <vector>
#include <ryl/libryl.h>
#include "fileio.pb.h"
int main(int argc, char** argv) {
  if (argc != 2) return 1;
  libryl_init();
  void* h = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  fileio::FileServiceProtocol req;
  req.mutable_file_request()->mutable_file_get_size()->set_filename(argv[1]);
  std::string out = req.SerializeAsString();
  if (libryl_sync_send(h, 506, 1026, 13, out.data(), static_cast<int>(out.size()), 1000) <= 0) return 2;
  std::vector<char> buf(1 << 16);
  int n = libryl_sync_recv(h, nullptr, buf.data(), static_cast<int>(buf.size()), 5000);
  fileio::FileServiceProtocolResponse resp;
  if (n <= 0 || !resp.ParseFromArray(buf.data(), n)) return 3;
  std::printf("size:%llu\n", static_cast<unsigned long long>(resp.file_response().file_get_size().size()));
  libryl_releaseInstance(h);
  return 0;
}
CPP
# shellcheck disable=SC2046
c++ -std=c++17 -Wall /tmp/sizeof.cpp /tmp/fileio-gen/*.pb.cc -I/tmp/fileio-gen -o /tmp/sizeof \
  $(pkg-config --cflags --libs libryl protobuf) -Wl,-rpath,"$prefix/lib"
head -c 1234 /dev/zero > /tmp/sized
RYL_LOGLEVEL=critical /tmp/sizeof /tmp/sized | grep -q '^size:1234$' \
  || { echo "the file-service client from the installed schema got no size"; cat /tmp/nimbrel.log; exit 1; }
kill -INT "$service"
wait "$service" 2>/dev/null || true
kill "$server"
wait "$server" 2>/dev/null || true

cat > /tmp/embed.c <<'C'
#include <stddef.h>
#include <ryl/librylserver.h>
int main(void) {
  if (librylserver_init(NULL) != 0) return 2;
  void* s = librylserver_create(NULL, NULL, NULL);
  if (s == NULL || librylserver_start(s) != 0) return 3;
  if (librylserver_stop(s) != 0 || librylserver_finit() != 0) return 4;
  return 0;
}
C
# shellcheck disable=SC2046
cc -std=c99 -Wall -Werror /tmp/embed.c -o /tmp/embed $(pkg-config --cflags --libs librylserver) -Wl,-rpath,"$prefix/lib"
/tmp/embed > /tmp/embed.log 2>&1 || { echo "the embedded server application failed"; cat /tmp/embed.log; exit 1; }

# The export mark of the installed headers: each C interface header gives
# the one mark, RYL_EXPORT, and the name older programs use for it. In a
# library built with hidden visibility what either marks is visible, what
# neither marks is not.
for pair in libryl:LIBRYL_API librylCmp:LIBRYLCMP_API librylserver:LIBRYLSERVER_API; do
  header=${pair%%:*}
  alias=${pair#*:}
  cat > "/tmp/marks_$header.c" <<C
#include <ryl/$header.h>
RYL_EXPORT int ${header}_one(void) { return 1; }
$alias int ${header}_old(void) { return 2; }
int ${header}_none(void) { return 3; }
C
  # shellcheck disable=SC2046
  cc -std=c99 -Wall -Werror -fPIC -shared -fvisibility=hidden "/tmp/marks_$header.c" -o "/tmp/libmarks_$header.so" \
    $(pkg-config --cflags libryl librylserver) || { echo "ryl/$header.h gives no RYL_EXPORT or $alias"; exit 1; }
  marks=$(nm -D --defined-only "/tmp/libmarks_$header.so")
  for name in "${header}_one" "${header}_old"; do
    grep -qw "$name" <<< "$marks" || { echo "$name is not exported:"; echo "$marks"; exit 1; }
  done
  if grep -qw "${header}_none" <<< "$marks"; then echo "${header}_none is exported without a mark"; exit 1; fi
done

# The C++ task server from the installed headers: it listens, takes a frame
# and stops; its port must be free, as the message server is not running.
cat > /tmp/tcpserver.cpp <<'CPP'
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <ryl/server/CTcpServer.h>
int main() {
  libryl::server::CTcpServer server;
  server.listen("127.0.0.1", 39111);
  server.set_threads(2);
  if (!server.start()) return 2;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(39111);
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 3;
  const char frame[11] = {0, 0, 100, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
  if (send(fd, frame, sizeof frame, 0) != sizeof frame) return 4;
  close(fd);
  server.stop();
  return 0;
}
CPP
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Werror /tmp/tcpserver.cpp -o /tmp/tcpserver $(pkg-config --cflags --libs librylserver) -Wl,-rpath,"$prefix/lib"
/tmp/tcpserver > /tmp/tcpserver.log 2>&1 || { echo "the task server application failed"; cat /tmp/tcpserver.log; exit 1; }

# The client library carries the thread library: a task runs on its workers.
cat > /tmp/threads.cpp <<'CPP'
#include <atomic>
#include <chrono>
#include <thread>
#include <ryl/thread/TaskDispatcher.h>
std::atomic<int> ran{0};
struct Count : libryl::thread::Task {
  void run() override { ++ran; }
  void destroy() override { delete this; }
};
int main() {
  libryl::thread::TaskDispatcher& d = libryl::thread::TaskDispatcher::instance();
  d.init(2);
  for (int i = 0; i < 10; ++i) d.assign(new Count);
  for (int i = 0; i < 500 && ran < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return ran == 10 ? 0 : 2;
}
CPP
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Werror /tmp/threads.cpp -o /tmp/threads $(pkg-config --cflags --libs libryl) -Wl,-rpath,"$prefix/lib"
/tmp/threads > /tmp/threads.log 2>&1 || { echo "the thread library application failed"; cat /tmp/threads.log; exit 1; }

# A plugin built from the installed plugin headers alone, and an application
# that runs a workflow of it through the installed server library.
mkdir -p /tmp/wf/plugin
chmod 755 /tmp/wf /tmp/wf/plugin
cat > /tmp/wf/shout.cpp <<'CPP'
#include <ryl/engine/Context.h>
#include <ryl/engine/Plugin.h>
namespace {
struct Shout : libryl::engine::Plugin {
  bool run(libryl::engine::Context& c) override {
    c.strings()["output"] = c.strings()["input"] + "!";
    return true;
  }
};
}  // namespace
libryl::engine::Plugin* create() { return new Shout; }
void destroy(libryl::engine::Plugin* p) { delete p; }
CPP
c++ -std=c++17 -Wall -Werror -fPIC -shared -Wl,--no-undefined -I"$prefix/include" /tmp/wf/shout.cpp -o /tmp/wf/plugin/shout.so
chmod 644 /tmp/wf/plugin/shout.so
cat > /tmp/wf/flow.xml <<'XML'
<flows><work name="w" switch="on"><plugin name="shout.so" switch="on"/></work></flows>
XML
cat > /tmp/wf/app.cpp <<'CPP'
#include <cstdio>
#include <string>
#include <ryl/engine/Workflow.h>
int main() {
  libryl::engine::Workflow flow;
  if (!flow.load("/tmp/wf/flow.xml")) return 2;
  std::string out;
  if (!flow.run("w", "hello", out)) return 3;
  std::printf("workflow:%s\n", out.c_str());
  return 0;
}
CPP
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Werror /tmp/wf/app.cpp -o /tmp/wf/app $(pkg-config --cflags --libs librylserver) -Wl,-rpath,"$prefix/lib"
RYL_LOGLEVEL=critical /tmp/wf/app | grep -q '^workflow:hello!$' || { echo "the workflow application did not run its plugin"; /tmp/wf/app; exit 1; }
# The units name the programs where this install put them, not the prefix
# the build was configured with; systemd accepts them.
analyze=$(command -v systemd-analyze || true)
# It needs no running manager, and reports a bad value or an unknown key only
# as a warning: any line naming a unit fails too.
verify() {
  [[ -n "$analyze" ]] || { echo "skipped: systemd-analyze is not installed, the units are not verified"; return 0; }
  "$analyze" verify "$@" > /tmp/verify.log 2>&1 || { echo "systemd-analyze verify $*:"; cat /tmp/verify.log; exit 1; }
  if grep -E 'rylserver\.service|nimbrel_service\.service' /tmp/verify.log; then
    echo "systemd-analyze verify warns about the units"
    exit 1
  fi
}
units_name() {  # unit-dir bindir
  local unit
  for unit in rylserver nimbrel_service; do
    grep -qx "ExecStart=$2/$unit" "$1/$unit.service" \
      || { echo "$1/$unit.service does not start $2/$unit:"; grep ExecStart "$1/$unit.service"; exit 1; }
  done
}
units_name "$prefix/lib/systemd/system" "$prefix/bin"
verify "$prefix/lib/systemd/system/rylserver.service" "$prefix/lib/systemd/system/nimbrel_service.service"

# Staged (DESTDIR): every file under DESTDIR, the units naming the prefix
# without it, nothing outside DESTDIR, nothing run.
DESTDIR=/tmp/stage cmake --install "$build" --prefix /tmp/ryl-staged > /tmp/install-staged.log
test -x /tmp/stage/tmp/ryl-staged/bin/rylserver || { echo "DESTDIR: no rylserver under it"; exit 1; }
test ! -e /tmp/ryl-staged || { echo "DESTDIR: files outside it"; exit 1; }
units_name /tmp/stage/tmp/ryl-staged/lib/systemd/system /tmp/ryl-staged/bin
test ! -e /tmp/stage/opt/ryl || { echo "DESTDIR with a prefix of its own: an example configuration in /opt/ryl"; exit 1; }
# Staged for the system: the example configuration goes with it, and one
# that is there is kept.
DESTDIR=/tmp/stage-sys cmake --install "$build" --prefix /usr/local > /tmp/install-stage-sys.log
units_name /tmp/stage-sys/usr/local/lib/systemd/system /usr/local/bin
grep -qx 'bind = 127.0.0.1' /tmp/stage-sys/opt/ryl/libryl.ini || { echo "DESTDIR for the system: no loopback-only configuration"; exit 1; }
for shipped in /tmp/stage-sys/opt/ryl/libryl.ini "$prefix/share/ryl/libryl.ini"; do
  grep -qx 'loglevel = error' "$shipped" || { echo "$shipped: not quiet (loglevel = error)"; exit 1; }
done
# Under those settings, on this host of loopback alone, the installed server
# starts without an error, and a connection served to its end adds only its
# set-up (NOTICE) and close (ERROR) lines, none of its DEBUG and INFO ones.
"$prefix/bin/rylserver" --config /tmp/stage-sys/opt/ryl/libryl.ini < /dev/null > /tmp/server-quiet.log 2>&1 &
server=$!
for _ in $(seq 1 100); do [[ -S /var/tmp/ryl/rylserver ]] && break; sleep 0.1; done
sleep 1
started=$(wc -l < /tmp/server-quiet.log)
RYL_LOGLEVEL=off /tmp/app-pkgconfig | grep -q '^echo:hello$' || { echo "the quiet server did not echo"; exit 1; }
sleep 0.5
added=$(tail -n +"$((started + 1))" /tmp/server-quiet.log | grep -v -e 'create net connection succ' -e 'peer client closed!' || true)
kill "$server"
wait "$server" 2>/dev/null || true
if [[ -n "$added" ]] || head -n "$started" /tmp/server-quiet.log | grep -q ',ERROR,'; then
  echo "the installed settings are not quiet:"; cat /tmp/server-quiet.log; exit 1
fi
echo '; the operator'"'"'s own' > /tmp/stage-sys/opt/ryl/libryl.ini
DESTDIR=/tmp/stage-sys cmake --install "$build" --prefix /usr/local > /tmp/install-stage-sys.log
grep -q 'operator' /tmp/stage-sys/opt/ryl/libryl.ini || { echo "DESTDIR for the system: the configuration there was replaced"; exit 1; }
test ! -e /opt/ryl/libryl.ini || { echo "DESTDIR: /opt/ryl/libryl.ini written outside it"; exit 1; }
test ! -s /tmp/standins/calls || { echo "a staged install ran:"; cat /tmp/standins/calls; exit 1; }

# Into the system itself: /usr/local (and /run, where systemd would say it
# runs) are fresh in this sandbox's own mounts, so the host's stay untouched.
if [[ $(command -v cmake) == /usr/local/* || $(command -v systemd-analyze || true) == /usr/local/* ]]; then
  echo "install into /usr/local not tried: this machine's cmake or systemd-analyze lives there"
else
  mount -t tmpfs tmpfs /usr/local
  mount -t tmpfs tmpfs /run
  mkdir -p /run/systemd/system
  cmake --install "$build" --prefix /usr/local > /tmp/install-sys.log
  umount /run
  grep -qx 'bind = 127.0.0.1' /opt/ryl/libryl.ini || { echo "no loopback-only /opt/ryl/libryl.ini"; exit 1; }
  grep -qx 'ldconfig ' /tmp/standins/calls || { echo "ldconfig did not run"; cat /tmp/standins/calls; exit 1; }
  grep -qx 'systemctl daemon-reload' /tmp/standins/calls || { echo "systemd was not told"; cat /tmp/standins/calls; exit 1; }
  grep -qx 'systemd-sysusers /usr/local/lib/sysusers.d/ryl.conf' /tmp/standins/calls ||
    { echo "the units' user was not made"; cat /tmp/standins/calls; exit 1; }
  # After the user: the directory is made for it.
  grep -A1 -x 'systemd-sysusers /usr/local/lib/sysusers.d/ryl.conf' /tmp/standins/calls |
    grep -qx 'systemd-tmpfiles --create /usr/local/lib/tmpfiles.d/ryl.conf' ||
    { echo "the socket directory was not made after the user"; cat /tmp/standins/calls; exit 1; }
  units_name /usr/local/lib/systemd/system /usr/local/bin
  verify /usr/local/lib/systemd/system/rylserver.service /usr/local/lib/systemd/system/nimbrel_service.service
fi
echo "install tree ok"
