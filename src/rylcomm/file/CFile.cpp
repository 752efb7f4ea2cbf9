#include "rylcomm/file/CFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "rylcomm/ErrorCode.h"
#include "utils/utils_log.h"

namespace {

// The replacement's name: hidden, beside the target, and never one an
// upload may name (IsTempName).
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

bool CFile::IsTempName(const std::string& name) {
  return name.compare(0, sizeof kTempPrefix - 1, kTempPrefix) == 0;
}

int CFile::CreateNewFile() {
  DiscardFile();
  m_open = false;
  m_eof = false;
  auto fail = [](const char* why) {
    RYL_ERROR("fopen file fail,error:%s", why);
    tlsErrno = RYL_CREATE_FILE_FAIL;
    return RYL_CREATE_FILE_FAIL;
  };
  // Only looked at, never opened: opening a FIFO or a device may wait or act.
  struct stat target = {};
  bool existing = false;
  if (lstat(m_path.c_str(), &target) == 0) {
    if (S_ISREG(target.st_mode)) {
      existing = true;
    } else if (!S_ISLNK(target.st_mode)) {
      return fail("not a regular file");
    }
  } else if (errno != ENOENT) {
    return fail(strerror(errno));
  }
  const size_t slash = m_path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : m_path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? m_path : m_path.substr(slash + 1);
  // The process and a counter make the name unique among uploads; O_EXCL
  // guards against anything else that took it meanwhile.
  int fd = -1;
  int err = EEXIST;
  for (int attempt = 0; fd < 0 && err == EEXIST && attempt < kTempAttempts; ++attempt) {
    std::string temp = dir + kTempPrefix + std::to_string(getpid()) + "." + std::to_string(g_tempSerial.fetch_add(1)) +
                       "." + base.substr(0, kTempNameKeeps);
    fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd >= 0) {
      m_tempPath = std::move(temp);
    } else {
      err = errno;
    }
  }
  if (fd < 0) return fail(strerror(err));
  struct stat st = {};
  const char* refused = NotARegularFile(fd, &st);
  // The file that is replaced keeps its permissions (not set-id bits: the
  // content is someone else's now); a new one gets what the umask allows.
  if (refused == nullptr && existing) fchmod(fd, target.st_mode & 0777);
  if (refused == nullptr) {
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    m_stream = fdopen(fd, "w");
    if (m_stream == nullptr) refused = strerror(errno);
  }
  if (refused != nullptr) {
    close(fd);
    DiscardFile();
    return fail(refused);
  }
  m_open = true;
  return 0;
}

int CFile::CommitFile() {
  auto fail = [this](const char* why) {
    RYL_ERROR("file:%s not replaced:%s", m_path.c_str(), why);
    DiscardFile();
    tlsErrno = RYL_WRITE_FILE_FAIL;
    return RYL_WRITE_FILE_FAIL;
  };
  if (m_tempPath.empty()) return fail("nothing was written");
  // A failed write closed the stream: what is there is not the whole file.
  if (m_stream == nullptr) return fail("a write failed");
  struct stat mine = {}, there = {};
  if (fstat(fileno(m_stream), &mine) != 0 || lstat(m_tempPath.c_str(), &there) != 0 || mine.st_dev != there.st_dev ||
      mine.st_ino != there.st_ino) {
    m_tempPath.clear();  // what carries the name now is not ours to remove
    return fail("the new file was moved away");
  }
  if (CloseFile() != 0) return fail("its end could not be written");
  if (lstat(m_path.c_str(), &there) == 0 && !S_ISREG(there.st_mode) && !S_ISLNK(there.st_mode)) {
    return fail("not a regular file");
  }
  if (rename(m_tempPath.c_str(), m_path.c_str()) != 0) return fail(strerror(errno));
  m_tempPath.clear();
  return 0;
}

void CFile::DiscardFile() {
  if (m_stream != nullptr) {
    fclose(m_stream);
    m_stream = nullptr;
  }
  if (!m_tempPath.empty()) {
    unlink(m_tempPath.c_str());
    m_tempPath.clear();
  }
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
  size_t put = fwrite(data, 1, static_cast<size_t>(len), m_stream);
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
