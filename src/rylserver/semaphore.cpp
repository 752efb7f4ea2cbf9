#include "rylserver/semaphore.h"

#include <errno.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "utils/utils_log.h"

namespace {

union semun_arg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

// The set under key and its owner: from IPC_STAT when this user may read the
// set, else from the kernel's table, which every user may read.
bool findOwner(key_t key, int* id, unsigned* uid, unsigned* mode) {
  int found = semget(key, 0, 0);  // asks for no right, so any user gets the id
  if (found >= 0) {
    struct semid_ds ds;
    semun_arg arg;
    arg.buf = &ds;
    if (semctl(found, 0, IPC_STAT, arg) == 0) {
      *id = found;
      *uid = ds.sem_perm.uid;
      *mode = ds.sem_perm.mode & 0777;
      return true;
    }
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

}  // namespace

std::string Semaphore::accessAdvice(key_t key) {
  char text[512];
  int id = -1;
  unsigned uid = 0, mode = 0;
  if (!findOwner(key, &id, &uid, &mode)) {
    snprintf(text, sizeof text,
             "semaphore key %x cannot be used by uid %u and its owner is unknown: if no server runs, find it "
             "with ipcs -s and remove it with ipcrm -s ID",
             static_cast<unsigned>(key), static_cast<unsigned>(geteuid()));
    return text;
  }
  const struct passwd* pw = getpwuid(static_cast<uid_t>(uid));
  snprintf(text, sizeof text,
           "semaphore key %x (id %d, mode %o) belongs to uid %u (%s), left by a server run as that user; uid %u "
           "may not use it. If no server runs, remove it: ipcrm -s %d",
           static_cast<unsigned>(key), id, mode, uid, pw ? pw->pw_name : "?", static_cast<unsigned>(geteuid()), id);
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
    if (error == EACCES) RYL_ERROR("%s", accessAdvice(key).c_str());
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

void Semaphore::destory() {
  if (m_semId >= 0) semctl(m_semId, 0, IPC_RMID);
  m_semId = -1;
}
