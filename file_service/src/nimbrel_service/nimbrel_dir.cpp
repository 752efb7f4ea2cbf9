#include <errno.h>
#include <google/protobuf/timestamp.pb.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <new>
#include <system_error>

#include "nimbrel_service/NimbrelWorking.h"
#include "wisp.h"

namespace nimbrel {

using namespace fileio::common;
namespace fs = std::filesystem;

std::unordered_map<uint64_t, NimbrelWorking::DirAttributes> NimbrelWorking::dir_attrib;

namespace {

const char* const kModule = "nimbrel";

// The handle check of a request: whether the handle is open, which counts
// as the request naming it.
bool KnownDir(uint64_t handle) {
  auto it = NimbrelWorking::dir_attrib.find(handle);
  if (it == NimbrelWorking::dir_attrib.end()) return false;
  it->second.named = NimbrelWorking::NamedNow();
  return true;
}

// Makes room in the full table: closes the entry that has gone unnamed
// longest, when long enough. False when none may go.
bool CloseIdleDir() {
  auto it = NimbrelWorking::IdleEntry(NimbrelWorking::dir_attrib);
  if (it == NimbrelWorking::dir_attrib.end()) return false;
  const auto idle =
      std::chrono::duration_cast<std::chrono::milliseconds>(NimbrelWorking::Clock::now() - it->second.named.at);
  wisp::Wispger::Log(
      wisp::WARN, kModule, __FILE__, __LINE__,
      "directory handle %llu (%s) closed: no request named it for %lld ms and the directory table is full",
      static_cast<unsigned long long>(it->first), it->second.name.c_str(), static_cast<long long>(idle.count()));
  DIR* stream = it->second.stream;
  NimbrelWorking::dir_attrib.erase(it);
  closedir(stream);
  errno = 0;
  return true;
}

void Fail(FileErrors* err) {
  *err = NimbrelWorking::Errno2error(errno);
  errno = 0;
}

// True when `inner` is `outer` or lies below it; both are absolute and free
// of "." and ".." and of symbolic links.
bool IsWithin(const fs::path& inner, const fs::path& outer) {
  auto outerEnd = outer.end();
  // A trailing separator shows up as a last, empty element.
  if (outer.has_relative_path() && outer.filename().empty()) --outerEnd;
  auto mismatch = std::mismatch(outer.begin(), outerEnd, inner.begin(), inner.end());
  return mismatch.first == outerEnd;
}

// Whether `inner` names a path inside the existing directory `outer`, or
// `outer` itself, once links and relative parts are resolved.
bool ResolvesWithin(const std::string& inner, const std::string& outer) {
  std::error_code ec;
  fs::path outerPath = fs::canonical(outer, ec);
  if (ec) return false;
  fs::path innerPath = fs::weakly_canonical(inner, ec);
  if (ec) return false;
  return IsWithin(innerPath, outerPath);
}

}  // namespace

// ---- support functions ----

void NimbrelWorking::mkdir_p(const std::string& path) {
  try {
    if (fs::exists(fs::status(path))) {
      errno = EEXIST;
      return;
    }
    std::error_code ec;
    fs::create_directories(path, ec);
    errno = ec.value();
  } catch (const fs::filesystem_error& e) {
    wisp::Wispger::Log(wisp::ERROR, kModule, __FILE__, __LINE__, "mkdir_p failed: %s", e.what());
    errno = e.code().value();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
}

void NimbrelWorking::remove_directory(const std::string& path) {
  try {
    // A link is removed as a link, also when it points nowhere.
    if (!fs::exists(fs::symlink_status(path))) {
      errno = ENOENT;
      return;
    }
    std::error_code ec;
    fs::remove_all(path, ec);
    errno = ec.value();
  } catch (const fs::filesystem_error& e) {
    wisp::Wispger::Log(wisp::ERROR, kModule, __FILE__, __LINE__, "Failed to remove directory: %s", e.what());
    errno = e.code().value();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
}

void NimbrelWorking::copy_directory(const std::string& source, const std::string& destination, bool recursive,
                                    bool overwrite) {
  try {
    // A tree copied into itself would grow with every level it copies.
    std::error_code ec;
    if (recursive && fs::is_directory(source, ec) && ResolvesWithin(destination, source)) {
      errno = EINVAL;
      return;
    }
    fs::copy_options options = fs::copy_options::none;
    if (recursive) options |= fs::copy_options::recursive;
    if (overwrite) options |= fs::copy_options::overwrite_existing;
    ec.clear();
    fs::copy(source, destination, options, ec);
    errno = ec.value();
  } catch (const fs::filesystem_error& e) {
    wisp::Wispger::Log(wisp::ERROR, kModule, __FILE__, __LINE__, "Failed to remove directory: %s", e.what());
    errno = e.code().value();
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;
  }
}

// ---- plain forms ----

void NimbrelWorking::NimbrelDirOpen(const std::string& name, FileErrors* err, uint64_t* handle) {
  *handle = 0;
  errno = 0;
  DIR* stream = opendir(name.c_str());
  if (stream == nullptr) return Fail(err);
  DirAttributes attributes;
  attributes.name = name;
  attributes.stream = stream;
  attributes.named = NamedNow();
  uint64_t id = NewHandle();
  dir_attrib.emplace(id, std::move(attributes));
  *handle = id;
  *err = NO_ERROR;
  errno = 0;
}

void NimbrelWorking::NimbrelDirClose(uint64_t handle, FileErrors* err) {
  auto it = dir_attrib.find(handle);
  if (it == dir_attrib.end()) {
    *err = HANDLE_INVALID;
    return;
  }
  DIR* stream = it->second.stream;
  dir_attrib.erase(it);
  errno = 0;
  if (closedir(stream) != 0) return Fail(err);
  errno = 0;
  *err = NO_ERROR;
}

void NimbrelWorking::NimbrelDirList(uint64_t handle, FileErrors* err, FileDirEntry* entry) {
  entry->Clear();
  auto it = dir_attrib.find(handle);
  if (it == dir_attrib.end()) {
    *err = HANDLE_INVALID;
    return;
  }
  DIR* stream = it->second.stream;
  errno = 0;
  struct dirent* next = readdir(stream);
  if (next == nullptr) {
    if (errno != 0) return Fail(err);
    // The end: the next listing starts again from the first entry.
    rewinddir(stream);
    *err = NO_MORE_ENTRIES;
    errno = 0;
    return;
  }
  FileDirEntry local;
  local.set_entry(next->d_name);
  local.set_exclusive(false);
  google::protobuf::Timestamp when;
  when.set_seconds(0);
  when.set_nanos(0);
  // An entry that cannot be looked at (gone since it was read, a link to
  // nothing) is still listed, as size 0, no directory, time 0.
  std::string path = it->second.name + "/" + next->d_name;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    local.set_directory(S_ISDIR(st.st_mode));
    local.set_size(static_cast<uint64_t>(st.st_size));
    when.set_seconds(static_cast<int64_t>(st.st_mtime));
  }
  local.mutable_last_modification()->CopyFrom(when);
  entry->CopyFrom(local);
  *err = NO_ERROR;
  errno = 0;
}

void NimbrelWorking::NimbrelDirCreate(const std::string& name, bool parent, FileErrors* err) {
  errno = 0;
  if (parent) {
    mkdir_p(name);
  } else {
    mkdir(name.c_str(), 0755);
  }
  Fail(err);
}

void NimbrelWorking::NimbrelDirCopy(const std::string& source, const std::string& destination, bool recursive,
                                    bool overwrite, FileErrors* err) {
  errno = 0;
  copy_directory(source, destination, recursive, overwrite);
  Fail(err);
}

void NimbrelWorking::NimbrelDirRename(const std::string& oldName, const std::string& newName, FileErrors* err) {
  errno = 0;
  if (rename(oldName.c_str(), newName.c_str()) == 0) {
    errno = 0;
    *err = NO_ERROR;
    return;
  }
  if (errno != ENOTEMPTY) return Fail(err);
  // The new name is a directory that is not empty and is replaced, unless it
  // holds the very directory being renamed: removing it would destroy both.
  if (ResolvesWithin(oldName, newName)) {
    *err = NOT_EMPTY;
    errno = 0;
    return;
  }
  remove_directory(newName);
  errno = 0;
  if (rename(oldName.c_str(), newName.c_str()) != 0) return Fail(err);
  errno = 0;
  *err = NO_ERROR;
}

void NimbrelWorking::NimbrelDirRemove(const std::string& name, bool recursive, FileErrors* err) {
  errno = 0;
  if (recursive) {
    remove_directory(name);
  } else {
    rmdir(name.c_str());
  }
  Fail(err);
}

// ---- request forms ----

void NimbrelWorking::NimbrelDirOpen(const fileio::dir::DirOpenRequest& request,
                                    fileio::dir::DirOpenResponse* response) {
  NimbrelDirOpen(request, response, nullptr);
}

void NimbrelWorking::NimbrelDirOpen(const fileio::dir::DirOpenRequest& request, fileio::dir::DirOpenResponse* response,
                                    Client client) {
  response->set_handler(0);
  if (request.dirname().empty()) return response->set_error_code(WRONG_PARAMETER);
  // Before the idle rule: a client past its share closes no one's handle.
  if (!MayTakePlace(dir_attrib, max_dir_count, client)) return response->set_error_code(FILE_OPERATION_DENIED);
  if (dir_attrib.size() >= max_dir_count && !CloseIdleDir()) {
    return response->set_error_code(FILE_OPERATION_DENIED);
  }
  FileErrors err = NO_ERROR;
  uint64_t handle = 0;
  NimbrelDirOpen(request.dirname(), &err, &handle);
  auto opened = dir_attrib.find(handle);
  if (opened != dir_attrib.end()) opened->second.opener = client;
  response->set_error_code(err);
  response->set_handler(handle);
}

void NimbrelWorking::NimbrelDirClose(const fileio::dir::DirCloseRequest& request,
                                     fileio::dir::DirCloseResponse* response) {
  if (!KnownDir(request.handler())) return response->set_error_code(HANDLE_INVALID);
  FileErrors err = NO_ERROR;
  NimbrelDirClose(request.handler(), &err);
  response->set_error_code(err);
}

void NimbrelWorking::NimbrelDirList(const fileio::dir::DirListRequest& request,
                                    fileio::dir::DirListResponse* response) {
  // Every listing reply carries an entry, an empty one when none was read.
  FileDirEntry* entry = response->mutable_entry();
  if (!KnownDir(request.handler())) return response->set_error_code(HANDLE_INVALID);
  FileErrors err = NO_ERROR;
  NimbrelDirList(request.handler(), &err, entry);
  response->set_error_code(err);
}

void NimbrelWorking::NimbrelDirCreate(const fileio::dir::DirCreateRequest& request,
                                      fileio::dir::DirCreateResponse* response) {
  if (request.dirname().empty()) return response->set_error_code(WRONG_PARAMETER);
  FileErrors err = NO_ERROR;
  NimbrelDirCreate(request.dirname(), request.parent(), &err);
  response->set_error_code(err);
}

void NimbrelWorking::NimbrelDirCopy(const fileio::dir::DirCopyRequest& request,
                                    fileio::dir::DirCopyResponse* response) {
  if (request.source().empty() || request.destination().empty()) {
    return response->set_error_code(WRONG_PARAMETER);
  }
  FileErrors err = NO_ERROR;
  NimbrelDirCopy(request.source(), request.destination(), request.recursive(), request.overwrite(), &err);
  response->set_error_code(err);
}

void NimbrelWorking::NimbrelDirRename(const fileio::dir::DirRenameRequest& request,
                                      fileio::dir::DirRenameResponse* response) {
  if (request.dirname_old().empty() || request.dirname_new().empty()) {
    return response->set_error_code(WRONG_PARAMETER);
  }
  FileErrors err = NO_ERROR;
  NimbrelDirRename(request.dirname_old(), request.dirname_new(), &err);
  response->set_error_code(err);
}

void NimbrelWorking::NimbrelDirRemove(const fileio::dir::DirRemoveRequest& request,
                                      fileio::dir::DirRemoveResponse* response) {
  if (request.dirname().empty()) return response->set_error_code(WRONG_PARAMETER);
  FileErrors err = NO_ERROR;
  NimbrelDirRemove(request.dirname(), request.recursive(), &err);
  response->set_error_code(err);
}

}  // namespace nimbrel
