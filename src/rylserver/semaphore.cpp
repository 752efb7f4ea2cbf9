#include "rylserver/semaphore.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "rylcomm/socket/PortHolders.h"
#include "rylserver/Systemconf.h"
#include "utils/utils_log.h"

namespace {

union semun_arg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// The owner and mode of the set id, when this user may read it.
bool statSet(int id, unsigned* uid, unsigned* mode) {
  struct semid_ds ds;
  semun_arg arg;
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) return false;
  *uid = ds.sem_perm.uid;
  *mode = ds.sem_perm.mode & 0777;
  return true;
}

// The set under key and its owner: from IPC_STAT when this user may read the
// set, else from the kernel's table, which every user may read.
bool findOwner(key_t key, int* id, unsigned* uid, unsigned* mode) {
  int found = semget(key, 0, 0);  // asks for no right, so any user gets the id
  if (found >= 0 && statSet(found, uid, mode)) {
    *id = found;
    return true;
  }
  FILE* table = fopen("/proc/sysvipc/sem", "re");
  if (table == nullptr) return false;
  char line[256];
  bool ok = false;
  if (fgets(line, sizeof line, table) != nullptr) {  // the heading
    while (fgets(line, sizeof line, table) != nullptr) {
      long k = 0;
      int i = -1;
      unsigned perms = 0, nsems = 0, u = 0;
      if (sscanf(line, "%ld %d %o %u %u", &k, &i, &perms, &nsems, &u) == 5 && static_cast<key_t>(k) == key) {
        *id = i;
        *uid = u;
        *mode = perms & 0777;
        ok = true;
        break;
      }
    }
  }
  fclose(table);
  return ok;
}

const char* userName(unsigned uid) {
  const struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
  return pw ? pw->pw_name : "?";
}

// What became of the process that last operated on a taken set.
enum class Holder {
  kServer,   // a running copy of this executable: a server, perhaps still starting
  kNone,     // ended, or another program: it will never listen as this server
  kUnknown,  // cannot be told: might be a server still starting
  kRemoved,  // the set went away meanwhile
};

// The kernel keeps the pid of the last process that changed the set
// (GETPID). That process guards a server only while it runs this very
// executable. The executable is known by its inode, not by its path, since
// ftok keys the set on the inode too: a server started through another link
// or mount of the same file is the same program.
Holder holderOf(int id, int* pid, std::string* what) {
  *pid = semctl(id, 0, GETPID);
  if (*pid < 0) {
    const int error = errno;
    *what = std::string("whose number cannot be read (") + strerror(error) + ")";
    return error == EIDRM || error == EINVAL ? Holder::kRemoved : Holder::kUnknown;
  }
  if (*pid == 0) {
    // The kernel names no process of this pid namespace.
    *what = "which runs outside this pid namespace";
    return Holder::kUnknown;
  }
  if (*pid == getpid()) {
    // Our own take failed, so this was an earlier process with our number.
    *what = "which has ended";
    return Holder::kNone;
  }
  struct stat mine, theirs;
  if (stat("/proc/self/exe", &mine) != 0) {
    *what = std::string("whose program cannot be compared with ours: /proc/self/exe: ") + strerror(errno);
    return Holder::kUnknown;
  }
  const std::string exe = "/proc/" + std::to_string(*pid) + "/exe";
  if (stat(exe.c_str(), &theirs) != 0) {
    // ENOENT: no such process, a zombie or a kernel thread, none of them a
    // running server. Anything else (a process of another user, which an
    // unprivileged start may not look at) might be one.
    if (errno == ENOENT) {
      *what = "which has ended";
      return Holder::kNone;
    }
    char text[160];
    snprintf(text, sizeof text, "whose program uid %u may not look at (%s)", static_cast<unsigned>(geteuid()),
             strerror(errno));
    *what = text;
    return Holder::kUnknown;
  }
  const bool same = theirs.st_dev == mine.st_dev && theirs.st_ino == mine.st_ino;
  char link[1024];
  ssize_t n = readlink(exe.c_str(), link, sizeof link - 1);
  *what = "which runs " + (n > 0 ? std::string(link, static_cast<size_t>(n)) : std::string("another program"));
  return same ? Holder::kServer : Holder::kNone;
}

// The set as the holder check saw it: removed only while nothing has
// changed it since, so that a set another start has just taken is kept.
struct Seen {
  time_t otime = 0;
  time_t ctime = 0;
  int pid = 0;
};

bool look(int id, Seen* seen) {
  struct semid_ds ds;
  semun_arg arg;
  arg.buf = &ds;
  if (semctl(id, 0, IPC_STAT, arg) != 0) return false;
  seen->otime = ds.sem_otime;
  seen->ctime = ds.sem_ctime;
  seen->pid = semctl(id, 0, GETPID);
  return seen->pid >= 0 && semctl(id, 0, GETVAL) == 0;
}

bool unchangedSince(int id, const Seen& before) {
  Seen now;
  return look(id, &now) && now.otime == before.otime && now.ctime == before.ctime && now.pid == before.pid;
}

}  // namespace

std::string Semaphore::describeUnusable(key_t key, std::string* removal) {
  char text[256];
  int id = -1;
  unsigned uid = 0, mode = 0;
  if (!findOwner(key, &id, &uid, &mode)) {
    snprintf(text, sizeof text, "semaphore key %x, whose owner is unknown,", static_cast<unsigned>(key));
    *removal = "find it with ipcs -s and remove it with ipcrm -s ID";
  } else {
    snprintf(text, sizeof text, "semaphore key %x (id %d, mode %o) belongs to uid %u (%s), and",
             static_cast<unsigned>(key), id, mode, uid, userName(uid));
    *removal = "remove it as uid " + std::to_string(uid) + " or root: ipcrm -s " + std::to_string(id);
  }
  return text;
}

int Semaphore::init(const char* path, int count) {
  key_t key = ftok(path, 1);
  if (key == -1) {
    RYL_ERROR("ftok %s to key error,%s", path, strerror(errno));
    return 0;
  }
  int id = semget(key, count, IPC_CREAT | IPC_EXCL | 0640);
  if (id >= 0) {
    m_semId = id;
    semun_arg arg;
    arg.val = 1;
    if (semctl(id, 0, SETVAL, arg) == -1) {
      RYL_ERROR("semctl semid %d fail,error %s", id, strerror(errno));
      return 0;
    }
    RYL_TRACE("semget get semid %d", id);
    return 1;
  }
  if (errno != EEXIST) {
    RYL_ERROR("semget %s fail key %x fail,error %s", path, static_cast<unsigned>(key), strerror(errno));
    return 0;
  }
  id = semget(key, count, 0640);
  if (id < 0) {
    const int error = errno;
    RYL_ERROR("semget %s fail key %x fail,error %s", path, static_cast<unsigned>(key), strerror(error));
    errno = error;
    return 0;
  }
  m_semId = id;
  RYL_TRACE("semget semId:%d  %s key %x exist ", id, path, static_cast<unsigned>(key));
  // A set nobody has ever operated on may belong to a creator that died
  // between creating it and giving it its value. Give the creator a moment,
  // then initialise it ourselves rather than stay locked out for ever.
  struct semid_ds ds;
  semun_arg arg;
  arg.buf = &ds;
  for (int i = 0; i < 20; ++i) {
    if (semctl(id, 0, IPC_STAT, arg) == -1 || ds.sem_otime != 0) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (semctl(id, 0, GETVAL) == 0) {
    semun_arg one;
    one.val = 1;
    semctl(id, 0, SETVAL, one);
  }
  return 1;
}

namespace {

constexpr const char* kSecondStart = "a second start finds this server accepting there and stops";

// Asks probe until something accepts or the grace has run out; true when
// something did. holderLeft, when given, ends the wait early once it says
// the guard has become free.
bool listenerWithinGrace(const Semaphore::Probe& probe, std::string* where, const std::function<bool()>& holderLeft) {
  const auto end = std::chrono::steady_clock::now() + Semaphore::kListenGrace;
  for (;;) {
    if (probe(where)) return true;
    if (holderLeft && holderLeft()) return false;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

std::string nothingAccepts(const std::string& where, bool waited) {
  return waited ? "nothing accepted connections at " + where + " within " +
                      std::to_string(Semaphore::kListenGrace.count()) + " s"
                : "nothing accepts connections at " + where;
}

}  // namespace

Semaphore::Take Semaphore::take(const char* path, const Probe& probe) {
  // Each round that finds the set changed or gone (removed by another start,
  // or by this one as stale) opens or makes it anew; a set that keeps
  // changing means other starts are under way, one of which will listen.
  constexpr int kRounds = 4;
  std::string where;
  for (int round = 0;; ++round) {
    const bool opened = init(path, 1) != 0;
    const int openError = errno;
    if (opened && acquire()) return Take::kTaken;
    const int error = opened ? errno : openError;
    // However the guard stands, a server that accepts where this one would
    // listen runs: a second one would only take its sockets.
    if (probe(&where)) return Take::kRunning;
    bool took = false;
    auto takeIfLeft = [this, &took] { return took = acquire(); };
    if (!opened || round == kRounds) {
      // Nothing to learn from a set this user may not open (another user's,
      // made to keep this one out, or a server's that is starting), nor from
      // one that keeps changing: only the sockets tell.
      if (listenerWithinGrace(probe, &where, opened ? std::function<bool()>(takeIfLeft) : nullptr)) {
        return Take::kRunning;
      }
      if (took) return Take::kTaken;
      const key_t key = ftok(path, 1);
      std::string set, removal = "ipcs -s names it";
      if (opened) {
        char text[64];
        snprintf(text, sizeof text, "semaphore key %x keeps changing, and", static_cast<unsigned>(key));
        set = text;
      } else if (key != -1 && error == EACCES) {
        set = describeUnusable(key, &removal) + " uid " + std::to_string(geteuid()) + " may not use it;";
      } else {
        set = "the guard cannot be used (see above), and";
      }
      RYL_WARN_ALWAYS("%s %s: started without it (%s); %s", set.c_str(), nothingAccepts(where, true).c_str(),
                      removal.c_str(), kSecondStart);
      m_semId = -1;
      return Take::kUnguarded;
    }
    if (error == EIDRM || error == EINVAL) continue;
    Seen seen;
    if (!look(m_semId, &seen)) continue;  // gone, or given back meanwhile
    int pid = 0;
    std::string what;
    const Holder holder = holderOf(m_semId, &pid, &what);
    if (holder == Holder::kRemoved) continue;
    const int id = m_semId;
    const bool waited = holder == Holder::kServer || holder == Holder::kUnknown;
    if (waited) {
      // Alive, and perhaps a server on its way to its sockets. One that lets
      // go of the guard meanwhile (it ended) leaves it to this start.
      if (listenerWithinGrace(probe, &where, takeIfLeft)) return Take::kRunning;
      if (took) return Take::kTaken;
    }
    if (pid != seen.pid || !unchangedSince(id, seen)) continue;  // taken again meanwhile
    unsigned uid = 0, mode = 0;
    statSet(id, &uid, &mode);  // opened for reading and writing, so readable
    char set[160];
    snprintf(set, sizeof set, "semaphore key %x (id %d, mode %o) of uid %u (%s)", static_cast<unsigned>(ftok(path, 1)),
             id, mode, uid, userName(uid));
    const std::string accepts = nothingAccepts(where, waited);
    if (destory()) {
      RYL_NOTICE("%s was last taken by pid %d, %s, and %s: no server holds it, removed", set, pid, what.c_str(),
                 accepts.c_str());
      continue;
    }
    if (errno == EIDRM || errno == EINVAL) continue;  // another start removed it first
    RYL_WARN_ALWAYS(
        "%s was last taken by pid %d, %s, and %s: no server holds it, but uid %u may not remove it (as uid %u or "
        "root: ipcrm -s %d); started without it; %s",
        set, pid, what.c_str(), accepts.c_str(), static_cast<unsigned>(geteuid()), uid, id, kSecondStart);
    return Take::kUnguarded;
  }
}

int Semaphore::getSemaphoreNum() {
  if (m_semId < 0) return 0;
  int v = semctl(m_semId, 0, GETVAL);
  return v < 0 ? 0 : v;
}

bool Semaphore::acquire() {
  if (m_semId < 0) return false;
  struct sembuf op = {0, -1, IPC_NOWAIT | SEM_UNDO};
  while (semop(m_semId, &op, 1) == -1) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool Semaphore::release() {
  if (m_semId < 0) return true;
  struct sembuf op = {0, 1, SEM_UNDO};
  return semop(m_semId, &op, 1) == 0;
}

bool Semaphore::destory() {
  if (m_semId < 0) return true;
  const bool removed = semctl(m_semId, 0, IPC_RMID) == 0;
  m_semId = -1;
  return removed;
}

namespace {

// The effective uid of process pid, from its status file.
bool effectiveUid(const std::string& pid, uid_t* uid) {
  FILE* status = fopen(("/proc/" + pid + "/status").c_str(), "re");
  if (status == nullptr) return false;
  char line[256];
  bool found = false;
  while (!found && fgets(line, sizeof line, status) != nullptr) {
    unsigned real = 0, effective = 0;
    if (sscanf(line, "Uid: %u %u", &real, &effective) == 2) {
      *uid = static_cast<uid_t>(effective);
      found = true;
    }
  }
  fclose(status);
  return found;
}

// Whether process pid runs this executable (known by its inode, as the
// guard's key is) as root, as this process's user or as the platform's user.
bool serverWeDeferTo(const std::string& pid, const struct stat& mine) {
  struct stat theirs;
  if (stat(("/proc/" + pid + "/exe").c_str(), &theirs) != 0) return false;  // ended, or not ours to look at
  if (theirs.st_dev != mine.st_dev || theirs.st_ino != mine.st_ino) return false;
  uid_t uid = 0;
  if (!effectiveUid(pid, &uid)) return false;
  if (uid == 0 || uid == geteuid()) return true;
  const struct passwd* platform = getpwnam(Systemconf::kServiceUser);  // may not exist here
  return platform != nullptr && platform->pw_uid == uid;
}

// Whether a process that has one of the sockets open is a server this start
// defers to (a TCP listener only where a connection to 127.0.0.1 reaches
// it). Another user's descriptors are hidden from a start that is not root:
// such a holder is not found, and does not count.
bool heldByServerWeDeferTo(const std::vector<libryl::net::PortHolder>& holders) {
  struct stat mine;
  if (holders.empty() || stat("/proc/self/exe", &mine) != 0) return false;
  for (const libryl::net::PortHolder& holder : holders) {
    if (!holder.fromLoopback) continue;
    for (int pid : holder.pids) {
      if (serverWeDeferTo(std::to_string(pid), mine)) return true;
    }
  }
  return false;
}

}  // namespace

bool Semaphore::serverListensAt(uint16_t tcpPort) {
  return heldByServerWeDeferTo(libryl::net::FindPortHolders(libryl::net::PortProtocol::Tcp, tcpPort));
}

bool Semaphore::serverListensAt(const std::string& unixPath) {
  return heldByServerWeDeferTo(libryl::net::FindUnixListeners(unixPath));
}

std::string Semaphore::usersDeferredTo() {
  const uid_t self = geteuid();
  return std::string("root") + (self != 0 ? ", uid " + std::to_string(self) : std::string()) + " or " +
         Systemconf::kServiceUser;
}
