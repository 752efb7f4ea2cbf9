#include "rylserver/semaphore.h"

#include <errno.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include <chrono>
#include <thread>

#include "utils/utils_log.h"

namespace {

union semun_arg {
  int val;
  struct semid_ds* buf;
  unsigned short* array;
};

}  // namespace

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
    RYL_ERROR("semget %s fail key %x fail,error %s", path, static_cast<unsigned>(key), strerror(errno));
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
