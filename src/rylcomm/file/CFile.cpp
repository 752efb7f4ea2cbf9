#include "rylcomm/file/CFile.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "rylcomm/ErrorCode.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace {

// The replacement's name: hidden, beside the target, and never one an
// upload may name (IsTempName): the prefix, the process, a counter, the
// target's name.
constexpr char kTempPrefix[] = ".ryl-upload.";
// Of the target's name, this much goes into the replacement's, so that both
// fit a directory entry.
constexpr size_t kTempNameKeeps = 128;
constexpr int kTempAttempts = 16;
std::atomic<uint64_t> g_tempSerial{0};

// Why the open descriptor cannot be used as a file to stream (st filled),
// or null.
const char* NotARegularFile(int fd, struct stat* st) {
  if (fstat(fd, st) != 0) return strerror(errno);
  return S_ISREG(st->st_mode) ? nullptr : "not a regular file";
}

// The process and the counter make it unique among this process's; O_EXCL
// and EEXIST guard against anything else that took it.
std::string TempName(const std::string& base) {
  return kTempPrefix + std::to_string(getpid()) + "." + std::to_string(g_tempSerial.fetch_add(1)) + "." +
         base.substr(0, kTempNameKeeps);
}

// Whether a name is of the replacement form: the prefix, digits, '.',
// digits, '.', a name.
bool IsLeftoverName(const char* name) {
  if (strncmp(name, kTempPrefix, sizeof kTempPrefix - 1) != 0) return false;
  const char* p = name + sizeof kTempPrefix - 1;
  for (int field = 0; field < 2; ++field) {
    const char* digits = p;
    while (*p >= '0' && *p <= '9') ++p;
    if (p == digits || *p != '.') return false;
    ++p;
  }
  return *p != '\0';
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A lock of the whole file on its open file description, never waited
// for: true when taken. Unlike a process's record locks it is told apart
// between two descriptors of one process (two loops, or the embedding
// application) and no close of another descriptor drops it; and other
// programs' record locks see it.
bool LockWhole(int fd, short type) {
  struct flock fl = {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  return fcntl(fd, F_OFD_SETLK, &fl) == 0;
}
// Why a lock was not taken: someone holds one (not a file system that
// keeps no locks).
bool HeldByAnother() { return errno == EAGAIN || errno == EACCES; }

// Whether the name in the directory is still the file open as fd.
bool StillNamed(int dirFd, const std::string& name, int fd) {
  struct stat mine = {}, there = {};
  return fstat(fd, &mine) == 0 && fstatat(dirFd, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
         SameFile(mine, there);
}

// Gives the unnamed file open as fd a name in the directory: 0, or -1 with
// errno.
int LinkUnnamed(int fd, int dirFd, const std::string& name) {
  if (linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // Without the right to link a descriptor: through its entry in /proc.
  if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  return linkat(AT_FDCWD, proc.c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW);
}

// Where the sweep of a directory too large for one sweep stopped, for a few
// directories (the oldest is forgotten first).
struct SweepCursor {
  dev_t dev;
  ino_t ino;
  off_t next;
};
constexpr size_t kSweepCursors = 16;
struct SweepCursors {
  utility::Mutex mutex;
  std::vector<SweepCursor> at RYL_GUARDED_BY(mutex);
};
SweepCursors& cursors() {
  static SweepCursors* c = new SweepCursors;  // never freed: loops may sweep while the process exits
  return *c;
}

off_t CursorOf(const struct stat& dir) {
  SweepCursors& c = cursors();
  utility::LockGuard lock(c.mutex);
  for (const SweepCursor& s : c.at) {
    if (s.dev == dir.st_dev && s.ino == dir.st_ino) return s.next;
  }
  return 0;
}

// next 0: the next sweep starts at the top.
void KeepCursor(const struct stat& dir, off_t next) {
  SweepCursors& c = cursors();
  utility::LockGuard lock(c.mutex);
  for (auto it = c.at.begin(); it != c.at.end(); ++it) {
    if (it->dev == dir.st_dev && it->ino == dir.st_ino) {
      c.at.erase(it);
      break;
    }
  }
  if (next == 0) return;
  if (c.at.size() >= kSweepCursors) c.at.erase(c.at.begin());
  c.at.push_back(SweepCursor{dir.st_dev, dir.st_ino, next});
}

// Removes the name when it is a regular file of this user that no writer
// holds: a writer locks its file before anything else and until it is
// renamed or removed. The read lock taken here makes a writer that has
// just created the file and not locked it yet give it up.
bool RemoveIfLeftover(int dirFd, const char* name) {
  struct stat st = {};
  if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    return false;
  }
  // Never through a link; O_NONBLOCK: a lease on the file would hold the
  // thread.
  const int fd = openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat now = {};
  const bool gone = fstat(fd, &now) == 0 && SameFile(st, now) && now.st_uid == geteuid() && LockWhole(fd, F_RDLCK) &&
                    StillNamed(dirFd, name, fd) && unlinkat(dirFd, name, 0) == 0;
  close(fd);
  return gone;
}

}  // namespace

CFile::CFile(const char* path) {
  m_path = path ? path : "";
  if (m_path.size() > kMaxPath) m_path.resize(kMaxPath);
}

CFile::~CFile() { DiscardFile(); }

int CFile::OpenFile() {
  DiscardFile();
  m_open = false;
  m_eof = false;
  auto fail = [this](const char* why) {
    RYL_ERROR("fopen file:%s fail,error:%s", m_path.c_str(), why);
    tlsErrno = RYL_OPEN_FILE_FAIL;
    return RYL_OPEN_FILE_FAIL;
  };
  // Without O_NONBLOCK a FIFO would hold the caller until a writer came.
  int fd = open(m_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(strerror(errno));
  struct stat st = {};
  const char* refused = NotARegularFile(fd, &st);
  if (refused == nullptr && st.st_size >= (int64_t{1} << 32)) {
    refused = "4 GiB or more";  // sizes travel as 32-bit numbers
  }
  if (refused != nullptr) {
    close(fd);
    return fail(refused);
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  m_stream = fdopen(fd, "r");
  if (m_stream == nullptr) {
    const int e = errno;
    close(fd);
    return fail(strerror(e));
  }
  m_size = static_cast<uint32_t>(st.st_size);
  m_open = true;
  RYL_DEBUG("open File:%s Success,file Size:%d", m_path.c_str(), static_cast<int>(m_size));
  return 0;
}

bool CFile::IsTempName(const std::string& name) { return name.compare(0, sizeof kTempPrefix - 1, kTempPrefix) == 0; }

int CFile::CreateNewFile() {
  DiscardFile();
  m_open = false;
  m_eof = false;
  auto fail = [this](const char* why) {
    RYL_ERROR("fopen file fail,error:%s", why);
    DiscardFile();
    tlsErrno = RYL_CREATE_FILE_FAIL;
    return RYL_CREATE_FILE_FAIL;
  };
  const size_t slash = m_path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string("./") : m_path.substr(0, slash + 1);
  m_base = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
  if (m_base.empty()) return fail("no file name");
  // Everything from here on happens in this directory, wherever its path
  // leads later.
  m_dirFd = open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (m_dirFd < 0) return fail(strerror(errno));
  // Only looked at, never opened: opening a FIFO or a device may wait or act.
  struct stat target = {};
  if (fstatat(m_dirFd, m_base.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISREG(target.st_mode)) {
      m_replaces = true;
    } else if (!S_ISLNK(target.st_mode)) {
      return fail("not a regular file");
    }
  } else if (errno != ENOENT) {
    return fail(strerror(errno));
  }
  const char* why = nullptr;
  const int fd = openForWriting(m_replaces ? &target : nullptr, &why);
  if (fd < 0) return fail(why);
  m_stream = fdopen(fd, "w");
  if (m_stream == nullptr) {
    const int e = errno;
    DiscardFile();  // its name first, while it is still held
    close(fd);
    return fail(strerror(e));
  }
  m_open = true;
  if (m_write != Write::InPlace) SweepLeftovers(m_dirFd, dir);
  return 0;
}

int CFile::openForWriting(const struct stat* target, const char** why) {
  int fd = openat(m_dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    m_write = Write::Unnamed;
    // Nobody can open it by a name yet; the lock matters once it has one.
    LockWhole(fd, F_WRLCK);
  } else if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
    fd = openHidden(&err);  // a file system or kernel without unnamed files
  }
  if (fd >= 0) {
    struct stat st = {};
    const char* refused = NotARegularFile(fd, &st);
    if (refused != nullptr) {
      DiscardFile();
      close(fd);
      *why = refused;
      return -1;
    }
    if (target != nullptr) {
      m_mode = target->st_mode & 0777;  // not set-id or sticky bits: the content is someone else's now
      m_uid = target->st_uid;
      m_gid = target->st_gid;
      // A second name of a file is no sign that its owner wants this
      // content: a user may link another's file that they may read and
      // write into a directory of their own and upload over that name. The
      // owner is kept only where the name can be theirs: the file's only
      // name, or a name in a directory they own. The link count and the
      // owner come from the one look at the target, so both are one file's.
      struct stat dir = {};
      m_keepsOwner = target->st_nlink == 1 || (fstat(m_dirFd, &dir) == 0 && dir.st_uid == target->st_uid);
    } else {
      m_mode = st.st_mode & 0777;  // what the umask gives a new file
    }
    // Until it is complete a hidden file is its writer's alone (and so
    // always readable by a sweep of its user once the writer is gone).
    if (m_write == Write::Hidden) fchmod(fd, S_IRUSR | S_IWUSR);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
  }
  // No new file may be made here: a regular file there that may be written
  // is written in place.
  if ((err == EACCES || err == EPERM) && target != nullptr) return openInPlace(*target, why);
  *why = strerror(err);
  return -1;
}

int CFile::openHidden(int* err) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    std::string name = TempName(m_base);
    const int fd =
        openat(m_dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
      *err = errno;
      if (errno == EEXIST) continue;
      return -1;
    }
    // Locked before anything is written. A sweep that found it unlocked in
    // between is removing it: it is given up for another name.
    if ((!LockWhole(fd, F_WRLCK) && HeldByAnother()) || !StillNamed(m_dirFd, name, fd)) {
      if (StillNamed(m_dirFd, name, fd)) unlinkat(m_dirFd, name.c_str(), 0);
      close(fd);
      *err = EBUSY;
      continue;
    }
    m_write = Write::Hidden;
    m_tempName = std::move(name);
    return fd;
  }
  return -1;
}

int CFile::openInPlace(const struct stat& target, const char** why) {
  const int fd = openat(m_dirFd, m_base.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    *why = strerror(errno);
    return -1;
  }
  struct stat st = {};
  const char* refused = NotARegularFile(fd, &st);
  if (refused == nullptr && !SameFile(st, target)) refused = "the file was replaced meanwhile";
  // Two uploads must not write one file at once.
  if (refused == nullptr && !LockWhole(fd, F_WRLCK) && HeldByAnother()) refused = "the file is in use";
  if (refused != nullptr) {
    close(fd);
    *why = refused;
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  m_write = Write::InPlace;
  m_uncut = true;
  RYL_INFO("file:%s is written in place: its directory may not be written", m_path.c_str());
  return fd;
}

void CFile::takeOver(int fd) {
  if (m_keepsOwner) {
    // Owner and group where this process may set them, else the group
    // alone (one of its own). Otherwise the new file is this process's.
    if (fchown(fd, m_uid, m_gid) != 0) (void)fchown(fd, static_cast<uid_t>(-1), m_gid);
  }
  fchmod(fd, m_mode);
}

int CFile::commitReplacement(int fd, const char** why) {
  if (m_write == Write::Hidden && !StillNamed(m_dirFd, m_tempName, fd)) {
    m_tempName.clear();  // what carries the name now is not ours to remove
    *why = "the new file was moved away";
    return -1;
  }
  takeOver(fd);
  if (m_write == Write::Unnamed) {
    // A link cannot replace a file: a hidden name first, then the rename.
    int err = EEXIST;
    for (int attempt = 0; err == EEXIST && attempt < kTempAttempts; ++attempt) {
      std::string name = TempName(m_base);
      if (LinkUnnamed(fd, m_dirFd, name) == 0) {
        m_tempName = std::move(name);
        err = 0;
      } else {
        err = errno;
      }
    }
    if (err != 0) {
      *why = strerror(err);
      return -1;
    }
  }
  struct stat there = {};
  if (fstatat(m_dirFd, m_base.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(there.st_mode) &&
      !S_ISLNK(there.st_mode)) {
    *why = "not a regular file";
    return -1;
  }
  if (renameat(m_dirFd, m_tempName.c_str(), m_dirFd, m_base.c_str()) != 0) {
    *why = strerror(errno);
    return -1;
  }
  m_tempName.clear();
  return 0;
}

int CFile::CommitFile() {
  const bool inPlace = m_write == Write::InPlace;
  auto fail = [this, inPlace](const char* why) {
    if (inPlace) {
      RYL_ERROR("file:%s not written whole:%s", m_path.c_str(), why);
    } else {
      RYL_ERROR("file:%s not replaced:%s", m_path.c_str(), why);
    }
    DiscardFile();
    tlsErrno = RYL_WRITE_FILE_FAIL;
    return RYL_WRITE_FILE_FAIL;
  };
  if (m_write == Write::None) return fail("nothing was written");
  // A failed write closed the stream: what is there is not the whole file.
  if (m_stream == nullptr) return fail("a write failed");
  // Flushed, not closed: closing would drop the lock while the file still
  // has a hidden name.
  if (fflush(m_stream) != 0) return fail("its end could not be written");
  const int fd = fileno(m_stream);
  const char* why = nullptr;
  if (inPlace) {
    if (m_uncut && ftruncate(fd, 0) != 0) return fail(strerror(errno));  // the new content is empty
    m_uncut = false;
  } else if (commitReplacement(fd, &why) != 0) {
    return fail(why);
  }
  if (CloseFile() != 0) return fail("its end could not be written");
  DiscardFile();
  return 0;
}

void CFile::DiscardFile() {
  // Removed while its lock is still held, so no sweep takes it for a
  // leftover; an unnamed file goes with its descriptor.
  if (!m_tempName.empty()) {
    unlinkat(m_dirFd, m_tempName.c_str(), 0);
    m_tempName.clear();
  }
  if (m_stream != nullptr) {
    fclose(m_stream);
    m_stream = nullptr;
  }
  if (m_dirFd >= 0) {
    close(m_dirFd);
    m_dirFd = -1;
  }
  m_write = Write::None;
  m_replaces = false;
  m_keepsOwner = false;
  m_uncut = false;
}

void CFile::SweepLeftovers(int dirFd, const std::string& dir) {
  const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st = {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return;
  }
  off_t next = CursorOf(st);
  if (next != 0 && lseek(fd, next, SEEK_SET) < 0) {
    next = 0;
    lseek(fd, 0, SEEK_SET);
  }
  alignas(struct dirent64) char buf[8192];
  int seen = 0, removed = 0;
  bool end = false;
  while (!end && seen < kSweepEntries && removed < kSweepRemovals) {
    const ssize_t n = getdents64(fd, buf, sizeof buf);
    if (n <= 0) {
      end = true;  // a failed read too: the next sweep starts at the top
      break;
    }
    for (ssize_t at = 0; at < n && seen < kSweepEntries && removed < kSweepRemovals;) {
      const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
      at += e->d_reclen;
      ++seen;
      next = e->d_off;
      if ((e->d_type == DT_REG || e->d_type == DT_UNKNOWN) && IsLeftoverName(e->d_name) &&
          RemoveIfLeftover(fd, e->d_name)) {
        ++removed;
        RYL_INFO("removed %s%s: an unfinished upload whose writer is gone", dir.c_str(), e->d_name);
      }
    }
  }
  KeepCursor(st, end ? 0 : next);
  close(fd);
}

int CFile::ReadFileToBuffer(char* buf, int len) {
  if (m_stream == nullptr) {
    tlsErrno = RYL_INVALID_FILE_HANDLER;
    return 0;
  }
  if (buf == nullptr || len <= 0) return 0;
  size_t got = fread(buf, 1, static_cast<size_t>(len), m_stream);
  if (got == static_cast<size_t>(len)) return len;
  m_eof = true;
  if (ferror(m_stream)) {
    RYL_ERROR("file read size:%d error:%s", static_cast<int>(got), strerror(errno));
    tlsErrno = RYL_READ_FILE_FAIL;
    CloseFile();
    return 0;
  }
  RYL_DEBUG("file read EOF end,buff Size:%d,read Size:%d", len, static_cast<int>(got));
  CloseFile();
  return static_cast<int>(got);
}

int CFile::WriteBufferToFile(const char* data, int len) {
  if (m_stream == nullptr) {
    tlsErrno = RYL_INVALID_FILE_HANDLER;
    return 0;
  }
  if (data == nullptr || len <= 0) return 0;
  size_t put = 0;
  // Written in place, the old content goes only when new content comes.
  if (!m_uncut || ftruncate(fileno(m_stream), 0) == 0) {
    m_uncut = false;
    put = fwrite(data, 1, static_cast<size_t>(len), m_stream);
  }
  if (put != static_cast<size_t>(len)) {
    RYL_ERROR("file read error:%s", strerror(errno));
    tlsErrno = RYL_WRITE_FILE_FAIL;
    fclose(m_stream);
    m_stream = nullptr;
  }
  return static_cast<int>(put);
}

int CFile::CloseFile() {
  if (m_stream == nullptr) return 0;
  const int rc = fclose(m_stream);
  m_stream = nullptr;
  if (rc != 0) {
    RYL_ERROR("file:%s close error:%s", m_path.c_str(), strerror(errno));
    tlsErrno = RYL_WRITE_FILE_FAIL;
    return RYL_WRITE_FILE_FAIL;
  }
  return 0;
}

std::string CFile::GetFileName() {
  if (!m_nameKnown) {
    size_t slash = m_path.rfind('/');
    m_name = slash == std::string::npos ? std::string() : m_path.substr(slash + 1);
    m_nameKnown = true;
    RYL_DEBUG("fileName:%s", m_name.c_str());
  }
  return m_name;
}
