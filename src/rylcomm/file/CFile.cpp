#include "rylcomm/file/CFile.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "rylcomm/ErrorCode.h"
#include "utils/utils_log.h"

CFile::CFile(const char* path) {
  m_path = path ? path : "";
  if (m_path.size() > kMaxPath) m_path.resize(kMaxPath);
}

CFile::~CFile() { CloseFile(); }

int CFile::OpenFile() {
  CloseFile();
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
  const char* refused = nullptr;
  if (fstat(fd, &st) != 0) {
    refused = strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    refused = "not a regular file";
  } else if (st.st_size >= (int64_t{1} << 32)) {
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

int CFile::CreateNewFile() {
  CloseFile();
  m_open = false;
  m_stream = fopen(m_path.c_str(), "we");
  if (m_stream == nullptr) {
    RYL_ERROR("fopen file fail,error:%s", strerror(errno));
    tlsErrno = RYL_CREATE_FILE_FAIL;
    return RYL_CREATE_FILE_FAIL;
  }
  m_open = true;
  return 0;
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
