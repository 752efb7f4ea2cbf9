#include <errno.h>
#include <fcntl.h>
#include <google/protobuf/timestamp.pb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <random>

#include "nimbrel_service/NimbrelWorking.h"
#include "wisp.h"

namespace nimbrel {

using namespace fileio::common;

std::unordered_map<uint64_t, NimbrelWorking::FileAttributes> NimbrelWorking::file_attrib;
std::chrono::milliseconds NimbrelWorking::idle_limit = NimbrelWorking::kIdleLimit;

namespace {

const char* const kModule = "nimbrel";

// Error numbers 0..39 and what a client is told for each; anything else is
// ERROR_UNKNOWN.
constexpr FileErrors kErrnoTable[40] = {
    NO_ERROR,               // 0
    FILE_NOT_IMPLEMENTED,   // EPERM
    NOT_EXIST,              // ENOENT
    ERROR_UNKNOWN,          // ESRCH
    ERROR_UNKNOWN,          // EINTR
    FILE_NOT_IMPLEMENTED,   // EIO
    ERROR_UNKNOWN,          // ENXIO
    ERROR_UNKNOWN,          // E2BIG
    ERROR_UNKNOWN,          // ENOEXEC
    HANDLE_INVALID,         // EBADF
    ERROR_UNKNOWN,          // ECHILD
    ERROR_UNKNOWN,          // EAGAIN
    FILE_NOT_IMPLEMENTED,   // ENOMEM
    FILE_OPERATION_DENIED,  // EACCES
    WRONG_PARAMETER,        // EFAULT
    ERROR_UNKNOWN,          // ENOTBLK
    ERROR_UNKNOWN,          // EBUSY
    EXIST,                  // EEXIST
    ERROR_UNKNOWN,          // EXDEV
    ERROR_UNKNOWN,          // ENODEV
    ERROR_UNKNOWN,          // ENOTDIR
    FILE_NOT_IMPLEMENTED,   // EISDIR
    WRONG_PARAMETER,        // EINVAL
    FILE_NOT_IMPLEMENTED,   // ENFILE
    ERROR_UNKNOWN,          // EMFILE
    ERROR_UNKNOWN,          // ENOTTY
    ERROR_UNKNOWN,          // ETXTBSY
    WRITE_INCOMPLETE,       // EFBIG
    ERROR_UNKNOWN,          // ENOSPC
    ERROR_UNKNOWN,          // ESPIPE
    READ_ONLY_FS,           // EROFS
    ERROR_UNKNOWN,          // EMLINK
    ERROR_UNKNOWN,          // EPIPE
    ERROR_UNKNOWN,          // EDOM
    ERROR_UNKNOWN,          // ERANGE
    ERROR_UNKNOWN,          // EDEADLK
    ERROR_UNKNOWN,          // ENAMETOOLONG
    ERROR_UNKNOWN,          // ENOLCK
    ERROR_UNKNOWN,          // ENOSYS
    NOT_EMPTY,              // ENOTEMPTY
};

uint64_t RandomStart() {
  uint64_t value = 0;
  try {
    std::random_device device;
    value = (static_cast<uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception&) {
    value = static_cast<uint64_t>(time(nullptr)) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(getpid());
  }
  // Kept well below the top, so the counter cannot wrap round to 0 or to
  // values handed out before.
  return (value & ((uint64_t(1) << 62) - 1)) + 1;
}

FILE* FindFile(uint64_t handle) {
  auto it = NimbrelWorking::file_attrib.find(handle);
  return it == NimbrelWorking::file_attrib.end() ? nullptr : it->second.stream;
}

// The handle check of a request: whether the handle is open, which counts
// as the request naming it.
bool KnownFile(uint64_t handle) {
  auto it = NimbrelWorking::file_attrib.find(handle);
  if (it == NimbrelWorking::file_attrib.end()) return false;
  it->second.named = NimbrelWorking::NamedNow();
  return true;
}

// Makes room in the full table: closes the entry that has gone unnamed
// longest, when long enough. False when none may go.
bool CloseIdleFile() {
  auto it = NimbrelWorking::IdleEntry(NimbrelWorking::file_attrib);
  if (it == NimbrelWorking::file_attrib.end()) return false;
  const auto idle =
      std::chrono::duration_cast<std::chrono::milliseconds>(NimbrelWorking::Clock::now() - it->second.named.at);
  wisp::Wispger::Log(wisp::WARN, kModule, __FILE__, __LINE__,
                     "file handle %llu (%s) closed: no request named it for %lld ms and the file table is full",
                     static_cast<unsigned long long>(it->first), it->second.name.c_str(),
                     static_cast<long long>(idle.count()));
  FILE* stream = it->second.stream;
  NimbrelWorking::file_attrib.erase(it);
  fclose(stream);
  errno = 0;
  return true;
}

// Reports the current errno through err and clears errno, as every plain form
// does after a failed call.
void Fail(FileErrors* err) {
  *err = NimbrelWorking::Errno2error(errno);
  errno = 0;
}

// fopen's modes as open flags.
int ModeFlags(int mode) {
  switch (mode) {
    case MWRITE:
      return O_WRONLY | O_CREAT | O_TRUNC;
    case MREAD:
      return O_RDONLY;
    case MRDWR:
    case MWRITEPLUS:
      return O_RDWR | O_CREAT | O_TRUNC;
    case MAPPD:
      return O_WRONLY | O_CREAT | O_APPEND;
    case MREADPLUS:
      return O_RDWR;
    case MAPPENDPLUS:
      return O_RDWR | O_CREAT | O_APPEND;
    default:
      return -1;
  }
}

// Opens like fopen, but without waiting at a FIFO: a FIFO or socket is
// refused (EINVAL) instead of holding every request until a peer appears.
FILE* OpenStream(const std::string& name, int mode) {
  int flags = ModeFlags(mode);
  if (flags < 0) {
    errno = EINVAL;
    return nullptr;
  }
  int fd = open(name.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    // ENXIO: a FIFO without a reader, or a socket; refused like one opened.
    if (errno == ENXIO) errno = EINVAL;
    return nullptr;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int error = errno;
    close(fd);
    errno = error;
    return nullptr;
  }
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return nullptr;
  }
  // Reads and writes block as a plain stream's do (a character device).
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FILE* stream = fdopen(fd, NimbrelWorking::Mode2string(mode));
  if (stream == nullptr) {
    int error = errno;
    close(fd);
    errno = error;
  }
  return stream;
}

// Closes what CopyFile opened without losing the errno of the failure.
uint64_t CopyFailed(FILE* in, FILE* out, int fd, int error) {
  if (out != nullptr) fclose(out);
  if (fd >= 0) close(fd);
  if (in != nullptr) fclose(in);
  errno = error;
  return 0;
}

}  // namespace

uint64_t NimbrelWorking::NewHandle() {
  static uint64_t next = RandomStart();
  return next++;
}

NimbrelWorking::LastNamed NimbrelWorking::NamedNow() {
  static uint64_t order = 0;
  return LastNamed{Clock::now(), ++order};
}

void NimbrelWorking::SetIdleLimitForTests(std::chrono::milliseconds limit) {
  idle_limit = limit.count() >= 0 && limit < kIdleLimit ? limit : kIdleLimit;
}

const char* NimbrelWorking::Mode2string(int mode) {
  switch (mode) {
    case MWRITE:
      return "w";
    case MREAD:
      return "r";
    case MRDWR:
      return "w+";
    case MAPPD:
      return "a";
    case MREADPLUS:
      return "r+";
    case MWRITEPLUS:
      return "w+";
    case MAPPENDPLUS:
      return "a+";
    default:
      return "unknown";
  }
}

FileErrors NimbrelWorking::Errno2error(int e) {
  if (e < 0 || e >= static_cast<int>(sizeof kErrnoTable / sizeof kErrnoTable[0])) {
    return ERROR_UNKNOWN;
  }
  return kErrnoTable[e];
}

bool NimbrelWorking::IsFileHidden(const std::string& name) {
  std::string::size_type slash = name.rfind('/');
  std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
  return start < name.size() && name[start] == '.';
}

bool NimbrelWorking::IsFileReadOnly(const std::string& name) {
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return false;
  return (st.st_mode & 0222) == 0;
}

bool NimbrelWorking::IsFileHiddenFromMap(uint64_t handle) {
  auto it = file_attrib.find(handle);
  return it != file_attrib.end() && it->second.hidden;
}

bool NimbrelWorking::IsFileReadOnlyFromMap(uint64_t handle) {
  auto it = file_attrib.find(handle);
  return it != file_attrib.end() && it->second.readOnly;
}

uint64_t NimbrelWorking::CopyFile(const std::string& source, const std::string& destination, bool overwrite) {
  // Non-blocking, so that a FIFO cannot hold the service at the open; only
  // regular files are copied (a device such as /dev/zero never ends).
  int inFd = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (inFd < 0) return 0;  // errno from the open; the destination is untouched
  struct stat inStat;
  if (fstat(inFd, &inStat) != 0) return CopyFailed(nullptr, nullptr, inFd, errno);
  if (!S_ISREG(inStat.st_mode)) return CopyFailed(nullptr, nullptr, inFd, EINVAL);
  FILE* in = fdopen(inFd, "r");
  if (in == nullptr) return CopyFailed(nullptr, nullptr, inFd, errno);

  // The destination is opened without truncating it, so that a destination
  // that turns out to be the source itself (the same name, a hard link or a
  // symbolic link) is refused before it is emptied. Without overwrite it must
  // not exist at all, checked by the open itself.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK | (overwrite ? 0 : O_EXCL);
  int fd = open(destination.c_str(), flags, 0666);
  // ENXIO: a FIFO without a reader, or a socket: not a file to copy into.
  if (fd < 0) return CopyFailed(in, nullptr, -1, errno == ENXIO ? EINVAL : errno);
  struct stat outStat;
  if (fstat(fd, &outStat) != 0) return CopyFailed(in, nullptr, fd, errno);
  if (outStat.st_dev == inStat.st_dev && outStat.st_ino == inStat.st_ino) {
    return CopyFailed(in, nullptr, fd, EEXIST);
  }
  if (!S_ISREG(outStat.st_mode)) return CopyFailed(in, nullptr, fd, EINVAL);
  if (ftruncate(fd, 0) != 0) {
    return CopyFailed(in, nullptr, fd, errno);
  }
  FILE* out = fdopen(fd, "w");
  if (out == nullptr) return CopyFailed(in, nullptr, fd, errno);

  char buffer[4096];
  uint64_t total = 0;
  for (;;) {
    errno = 0;
    size_t got = fread(buffer, 1, sizeof buffer, in);
    if (got == 0) {
      if (ferror(in)) return CopyFailed(in, out, -1, errno != 0 ? errno : EIO);
      break;
    }
    errno = 0;
    size_t put = fwrite(buffer, 1, got, out);
    total += put;
    // A write that came up short without saying why is an incomplete write.
    if (put < got) return CopyFailed(in, out, -1, errno != 0 ? errno : EFBIG);
  }
  // Data still buffered may be refused only now (a full disk, a device that
  // takes nothing): the copy is a success only once the destination is closed.
  errno = 0;
  if (fflush(out) != 0) return CopyFailed(in, out, -1, errno != 0 ? errno : EIO);
  errno = 0;
  if (fclose(out) != 0) return CopyFailed(in, nullptr, -1, errno != 0 ? errno : EIO);
  fclose(in);
  errno = 0;
  return total;
}

// ---- plain forms ----

void NimbrelWorking::NimbrelFileOpen(const std::string& name, FileMode mode, FileErrors* err, uint64_t* handle) {
  *handle = 0;
  if (mode < MWRITE || mode > MAPPENDPLUS) {
    *err = WRONG_PARAMETER;
    return;
  }
  errno = 0;
  FILE* stream = OpenStream(name, mode);
  if (stream == nullptr) return Fail(err);
  FileAttributes attributes;
  attributes.name = name;
  attributes.readOnly = IsFileReadOnly(name);
  attributes.hidden = IsFileHidden(name);
  attributes.stream = stream;
  attributes.named = NamedNow();
  uint64_t id = NewHandle();
  file_attrib.emplace(id, std::move(attributes));
  *handle = id;
  *err = NO_ERROR;
  errno = 0;
}

void NimbrelWorking::NimbrelFileClose(uint64_t handle, FileErrors* err) {
  auto it = file_attrib.find(handle);
  if (it == file_attrib.end()) {
    *err = HANDLE_INVALID;
    return;
  }
  FILE* stream = it->second.stream;
  // The stream is gone whatever fclose reports.
  file_attrib.erase(it);
  errno = 0;
  if (fclose(stream) != 0) return Fail(err);
  errno = 0;
  *err = NO_ERROR;
}

void NimbrelWorking::NimbrelFileRead(uint64_t handle, uint64_t size, FileErrors* err, uint64_t* count, void* buffer) {
  *count = 0;
  FILE* stream = FindFile(handle);
  if (stream == nullptr) {
    *err = HANDLE_INVALID;
    return;
  }
  errno = 0;
  size_t got = fread(buffer, 1, size, stream);
  *count = got;
  if (got == size || feof(stream)) {
    *err = NO_ERROR;
    errno = 0;
    return;
  }
  Fail(err);
}

void NimbrelWorking::NimbrelFileWrite(uint64_t handle, uint64_t size, const void* data, FileErrors* err) {
  FILE* stream = FindFile(handle);
  if (stream == nullptr) {
    *err = HANDLE_INVALID;
    return;
  }
  errno = 0;
  size_t put = fwrite(data, 1, size, stream);
  if (put == size) {
    errno = 0;
    *err = NO_ERROR;
  } else {
    // A short write is never a success, also when nothing says why.
    *err = errno != 0 ? Errno2error(errno) : WRITE_INCOMPLETE;
  }
  errno = 0;
}

void NimbrelWorking::NimbrelFileCopy(const std::string& source, const std::string& destination, bool overwrite,
                                     FileErrors* err, uint64_t* size) {
  *size = 0;
  if (!overwrite && access(destination.c_str(), F_OK) == 0) {
    *err = EXIST;
    errno = 0;
    return;
  }
  errno = 0;
  uint64_t copied = CopyFile(source, destination, overwrite);
  *size = copied;
  // An empty source copies 0 bytes and sets no errno: that is a success.
  *err = copied != 0 ? NO_ERROR : Errno2error(errno);
  errno = 0;
}

void NimbrelWorking::NimbrelFileDelete(const std::string& name, FileErrors* err) {
  errno = 0;
  struct stat st;
  if (stat(name.c_str(), &st) != 0 || remove(name.c_str()) != 0) return Fail(err);
  errno = 0;
  *err = NO_ERROR;
}

void NimbrelWorking::NimbrelFileRename(const std::string& oldName, const std::string& newName, FileErrors* err) {
  errno = 0;
  if (rename(oldName.c_str(), newName.c_str()) != 0) return Fail(err);
  errno = 0;
  *err = NO_ERROR;
}

void NimbrelWorking::NimbrelFileSetPos(uint64_t handle, uint64_t position, FileErrors* err) {
  FILE* stream = FindFile(handle);
  if (stream == nullptr) {
    *err = HANDLE_INVALID;
    return;
  }
  errno = 0;
  if (fseeko(stream, static_cast<off_t>(static_cast<int64_t>(position)), SEEK_SET) != 0) {
    return Fail(err);
  }
  errno = 0;
  *err = NO_ERROR;
}

void NimbrelWorking::NimbrelFileGetPos(uint64_t handle, FileErrors* err, uint64_t* position) {
  *position = 0;
  FILE* stream = FindFile(handle);
  if (stream == nullptr) {
    *err = HANDLE_INVALID;
    return;
  }
  errno = 0;
  off_t at = ftello(stream);
  if (at == -1) return Fail(err);
  *position = static_cast<uint64_t>(at);
  errno = 0;
  *err = NO_ERROR;
}

void NimbrelWorking::NimbrelFileEof(uint64_t handle, FileErrors* err, bool* eof) {
  *eof = false;
  FILE* stream = FindFile(handle);
  if (stream == nullptr) {
    *err = HANDLE_INVALID;
    return;
  }
  *eof = feof(stream) != 0;
  errno = 0;
  *err = NO_ERROR;
}

void NimbrelWorking::NimbrelFileFlush(uint64_t handle, FileErrors* err) {
  FILE* stream = FindFile(handle);
  if (stream == nullptr) {
    *err = HANDLE_INVALID;
    return;
  }
  errno = 0;
  if (fflush(stream) != 0) return Fail(err);
  errno = 0;
  *err = NO_ERROR;
}

void NimbrelWorking::NimbrelFileGetAttrib(uint64_t handle, FileErrors* err, FileAttribute* attribute) {
  *attribute = ARCHIVE;
  auto it = file_attrib.find(handle);
  if (it == file_attrib.end()) {
    *err = HANDLE_INVALID;
    return;
  }
  // Taken when the file was opened; the file system is not asked again.
  if (it->second.hidden) {
    *attribute = HIDDEN;
  } else if (it->second.readOnly) {
    *attribute = READONLY;
  } else {
    *attribute = NORMAL;
  }
  errno = 0;
  *err = NO_ERROR;
}

void NimbrelWorking::NimbrelFileGetSize(const std::string& name, FileErrors* err, uint64_t* size) {
  *size = 0;
  errno = 0;
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return Fail(err);
  *size = static_cast<uint64_t>(st.st_size);
  errno = 0;
  *err = NO_ERROR;
}

void NimbrelWorking::NimbrelFileGetTime(const std::string& name, FileErrors* err, uint32_t* seconds) {
  *seconds = 0;
  errno = 0;
  struct stat st;
  if (stat(name.c_str(), &st) != 0) return Fail(err);
  // Only the low 32 bits travel in this reply.
  *seconds = static_cast<uint32_t>(static_cast<uint64_t>(st.st_mtime));
  errno = 0;
  *err = NO_ERROR;
}

// ---- request forms ----

void NimbrelWorking::NimbrelFileOpen(const fileio::file::FileOpenRequest& request,
                                     fileio::file::FileOpenResponse* response) {
  NimbrelFileOpen(request, response, nullptr);
}

void NimbrelWorking::NimbrelFileOpen(const fileio::file::FileOpenRequest& request,
                                     fileio::file::FileOpenResponse* response, Client client) {
  response->set_handler(0);
  if (request.filename().empty()) return response->set_error_code(WRONG_PARAMETER);
  if (request.mode() < MWRITE || request.mode() > MAPPENDPLUS) {
    return response->set_error_code(WRONG_PARAMETER);
  }
  // Before the idle rule: a client past its share closes no one's handle.
  if (!MayTakePlace(file_attrib, max_file_count, client)) return response->set_error_code(FILE_OPERATION_DENIED);
  if (file_attrib.size() >= max_file_count && !CloseIdleFile()) {
    return response->set_error_code(FILE_OPERATION_DENIED);
  }
  FileErrors err = NO_ERROR;
  uint64_t handle = 0;
  NimbrelFileOpen(request.filename(), request.mode(), &err, &handle);
  auto opened = file_attrib.find(handle);
  if (opened != file_attrib.end()) opened->second.opener = client;
  response->set_error_code(err);
  response->set_handler(handle);
}

void NimbrelWorking::NimbrelFileClose(const fileio::file::FileCloseRequest& request,
                                      fileio::file::FileCloseResponse* response) {
  if (!KnownFile(request.handler())) return response->set_error_code(HANDLE_INVALID);
  FileErrors err = NO_ERROR;
  NimbrelFileClose(request.handler(), &err);
  response->set_error_code(err);
}

void NimbrelWorking::NimbrelFileRead(const fileio::file::FileReadRequest& request,
                                     fileio::file::FileReadResponse* response) {
  // The size comes from the client: above the cap the reply could not travel
  // in one frame, so it is refused before anything is allocated.
  if (request.size() == 0 || request.size() > kMaxReadSize) {
    return response->set_error_code(WRONG_PARAMETER);
  }
  if (!KnownFile(request.handler())) return response->set_error_code(HANDLE_INVALID);
  std::string* data = response->mutable_data();
  try {
    data->resize(request.size());
  } catch (const std::bad_alloc&) {
    data->clear();
    return response->set_error_code(Errno2error(ENOMEM));
  }
  FileErrors err = NO_ERROR;
  uint64_t count = 0;
  NimbrelFileRead(request.handler(), request.size(), &err, &count, &(*data)[0]);
  data->resize(count);
  response->set_error_code(err);
}

void NimbrelWorking::NimbrelFileWrite(const fileio::file::FileWriteRequest& request,
                                      fileio::file::FileWriteResponse* response) {
  if (!KnownFile(request.handler())) return response->set_error_code(HANDLE_INVALID);
  if (request.data().empty()) return response->set_error_code(WRONG_PARAMETER);
  FileErrors err = NO_ERROR;
  NimbrelFileWrite(request.handler(), request.data().size(), request.data().data(), &err);
  response->set_error_code(err);
}

void NimbrelWorking::NimbrelFileCopy(const fileio::file::FileCopyRequest& request,
                                     fileio::file::FileCopyResponse* response) {
  response->set_size(0);
  if (request.source().empty() || request.destination().empty()) {
    return response->set_error_code(WRONG_PARAMETER);
  }
  FileErrors err = NO_ERROR;
  uint64_t size = 0;
  NimbrelFileCopy(request.source(), request.destination(), request.overwrite(), &err, &size);
  response->set_error_code(err);
  response->set_size(size);
}

void NimbrelWorking::NimbrelFileDelete(const fileio::file::FileDeleteRequest& request,
                                       fileio::file::FileDeleteResponse* response) {
  if (request.filename().empty()) return response->set_error_code(WRONG_PARAMETER);
  FileErrors err = NO_ERROR;
  NimbrelFileDelete(request.filename(), &err);
  response->set_error_code(err);
}

void NimbrelWorking::NimbrelFileRename(const fileio::file::FileRenameRequest& request,
                                       fileio::file::FileRenameResponse* response) {
  if (request.filename_old().empty() || request.filename_new().empty()) {
    return response->set_error_code(WRONG_PARAMETER);
  }
  FileErrors err = NO_ERROR;
  NimbrelFileRename(request.filename_old(), request.filename_new(), &err);
  response->set_error_code(err);
}

void NimbrelWorking::NimbrelFileSetPos(const fileio::file::FileSetPosRequest& request,
                                       fileio::file::FileSetPosResponse* response) {
  if (!KnownFile(request.handler())) return response->set_error_code(HANDLE_INVALID);
  FileErrors err = NO_ERROR;
  NimbrelFileSetPos(request.handler(), request.pos(), &err);
  response->set_error_code(err);
}

void NimbrelWorking::NimbrelFileGetPos(const fileio::file::FileGetPosRequest& request,
                                       fileio::file::FileGetPosResponse* response) {
  response->set_pos(0);
  if (!KnownFile(request.handler())) return response->set_error_code(HANDLE_INVALID);
  FileErrors err = NO_ERROR;
  uint64_t position = 0;
  NimbrelFileGetPos(request.handler(), &err, &position);
  response->set_error_code(err);
  response->set_pos(position);
}

void NimbrelWorking::NimbrelFileEof(const fileio::file::FileEOFRequest& request,
                                    fileio::file::FileEOFResponse* response) {
  response->set_eof(false);
  if (!KnownFile(request.handler())) return response->set_error_code(HANDLE_INVALID);
  FileErrors err = NO_ERROR;
  bool eof = false;
  NimbrelFileEof(request.handler(), &err, &eof);
  response->set_error_code(err);
  response->set_eof(eof);
}

void NimbrelWorking::NimbrelFileFlush(const fileio::file::FileFlushRequest& request,
                                      fileio::file::FileFlushResponse* response) {
  if (!KnownFile(request.handler())) return response->set_error_code(HANDLE_INVALID);
  FileErrors err = NO_ERROR;
  NimbrelFileFlush(request.handler(), &err);
  response->set_error_code(err);
}

void NimbrelWorking::NimbrelFileGetAttrib(const fileio::file::FileGetAttributeRequest& request,
                                          fileio::file::FileGetAttributeResponse* response) {
  response->set_file_attrib(ARCHIVE);
  if (!KnownFile(request.handler())) return response->set_error_code(HANDLE_INVALID);
  FileErrors err = NO_ERROR;
  FileAttribute attribute = ARCHIVE;
  NimbrelFileGetAttrib(request.handler(), &err, &attribute);
  response->set_error_code(err);
  response->set_file_attrib(attribute);
}

void NimbrelWorking::NimbrelFileGetSize(const fileio::file::FileGetSizeRequest& request,
                                        fileio::file::FileGetSizeResponse* response) {
  response->set_size(0);
  if (request.filename().empty()) return response->set_error_code(WRONG_PARAMETER);
  FileErrors err = NO_ERROR;
  uint64_t size = 0;
  NimbrelFileGetSize(request.filename(), &err, &size);
  response->set_error_code(err);
  response->set_size(size);
}

void NimbrelWorking::NimbrelFileGetTime(const fileio::file::FileGetTimeRequest& request,
                                        fileio::file::FileGetTimeResponse* response) {
  // The time is in every reply, a refused one too.
  google::protobuf::Timestamp when;
  when.set_seconds(0);
  when.set_nanos(0);
  FileErrors err = WRONG_PARAMETER;
  if (!request.filename().empty()) {
    uint32_t seconds = 0;
    NimbrelFileGetTime(request.filename(), &err, &seconds);
    when.set_seconds(seconds);
  }
  response->set_error_code(err);
  response->mutable_last_modification()->CopyFrom(when);
}

}  // namespace nimbrel
