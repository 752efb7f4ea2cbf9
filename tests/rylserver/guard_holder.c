// Preloaded into the server program by its tests: takes the program's
// single-instance guard as a start would (the set keyed on the executable,
// taken with undo) and then waits for ever, so that main is never reached.
#include <limits.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

__attribute__((constructor)) static void holdTheGuard(void) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return;
  exe[n] = '\0';
  key_t key = ftok(exe, 1);
  if (key == -1) return;
  int id = semget(key, 1, IPC_CREAT | IPC_EXCL | 0640);
  if (id >= 0) {
    union {
      int val;
      void* unused;
    } one = {1};
    semctl(id, 0, SETVAL, one);
  } else {
    id = semget(key, 1, 0640);
  }
  struct sembuf take = {0, -1, SEM_UNDO | IPC_NOWAIT};
  if (id < 0 || semop(id, &take, 1) != 0) return;
  for (;;) pause();
}
