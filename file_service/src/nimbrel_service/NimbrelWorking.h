#pragma once
// The file and directory operations of the file service. They are run by the
// one thread that carries out the service's requests, one at a time: the
// handle tables have no lock, so no two threads may call in here at once.
//
// Every operation has a request form, which checks its arguments and fills
// the operation's response message, and a plain form on a handle or a path,
// which calls the system and reports a FileErrors code.
#include <dirent.h>
#include <stdio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "fileio_common.pb.h"
#include "fileio_dir.pb.h"
#include "fileio_file.pb.h"
#include "ryl/ryl_defaults.h"

namespace nimbrel {

using fileio::common::FileAttribute;
using fileio::common::FileDirEntry;
using fileio::common::FileErrors;
using fileio::common::FileMode;

class NimbrelWorking {
 public:
  // Handles are opaque: drawn from a counter that starts at a random value
  // and never repeats in the life of the process, so a stale handle names
  // nothing rather than another client's file, and no address leaves the
  // service. One counter serves files and directories alike.
  //
  // Handles outlive the client that opened them (any client may go on with
  // one), so a client that goes away without closing leaves its entries
  // behind. When a table is full, the entry that no request has named for
  // the longest time gives its place to a new open once that is at least
  // idle_limit ago: it is closed with a log line, and its handle then
  // answers as an unknown one does.
  //
  // Each entry counts against the client that opened it until someone (any
  // client, or the idle rule) closes it. A client is told apart by the
  // request's connection: the component library's record of the client
  // number the server forwarded the request under, one record per number,
  // never freed, so its address names the number. The server gives all UDP
  // clients one number, so they count as one client. While an open would
  // leave fewer than kLastPlaces places of a table free, a client that
  // already holds kLastPlaces or more of that table is refused: a lone
  // client can still fill all but the last kLastPlaces, and those stay for
  // the others however often the first names its handles.
  using Clock = std::chrono::steady_clock;
  // The opener of an entry; null for an open that came from no client (the
  // operations called in-process), which counts against no one.
  using Client = const void*;
  // When a request last named the handle (its open counts), and the order
  // of those namings, which tells the oldest whatever the clock's grain.
  struct LastNamed {
    Clock::time_point at;
    uint64_t order = 0;
  };
  struct FileAttributes {
    std::string name;  // as the client sent it to open
    bool readOnly = false;
    bool hidden = false;
    FILE* stream = nullptr;
    LastNamed named;
    Client opener = nullptr;
  };
  struct DirAttributes {
    std::string name;  // as the client sent it to open
    DIR* stream = nullptr;
    LastNamed named;
    Client opener = nullptr;
  };

  static std::unordered_map<uint64_t, FileAttributes> file_attrib;
  static std::unordered_map<uint64_t, DirAttributes> dir_attrib;
  static constexpr std::size_t max_file_count = 256;
  static constexpr std::size_t max_dir_count = 256;
  // The places at the end of each table that no client holding this many
  // of it may take.
  static constexpr std::size_t kLastPlaces = 64;
  // How long a handle must have gone unnamed before a full table closes it
  // for a new open.
  static constexpr std::chrono::milliseconds kIdleLimit{std::chrono::minutes(10)};
  // kIdleLimit, unless tests shorten it (SetIdleLimitForTests).
  static std::chrono::milliseconds idle_limit;
  // Test-only: a shorter idle limit; anything not shorter than kIdleLimit
  // (or negative) leaves kIdleLimit.
  static void SetIdleLimitForTests(std::chrono::milliseconds limit);
  // The largest read: its reply, framed, stays within one frame.
  static constexpr uint64_t kMaxReadSize = RYL_MAX_FRAME_LEN - 64;

  // ---- file operations: plain forms ----
  static void NimbrelFileOpen(const std::string& name, FileMode mode, FileErrors* err, uint64_t* handle);
  static void NimbrelFileClose(uint64_t handle, FileErrors* err);
  static void NimbrelFileRead(uint64_t handle, uint64_t size, FileErrors* err, uint64_t* count, void* buffer);
  static void NimbrelFileWrite(uint64_t handle, uint64_t size, const void* data, FileErrors* err);
  static void NimbrelFileCopy(const std::string& source, const std::string& destination, bool overwrite,
                              FileErrors* err, uint64_t* size);
  static void NimbrelFileDelete(const std::string& name, FileErrors* err);
  static void NimbrelFileRename(const std::string& oldName, const std::string& newName, FileErrors* err);
  static void NimbrelFileSetPos(uint64_t handle, uint64_t position, FileErrors* err);
  static void NimbrelFileGetPos(uint64_t handle, FileErrors* err, uint64_t* position);
  static void NimbrelFileEof(uint64_t handle, FileErrors* err, bool* eof);
  static void NimbrelFileFlush(uint64_t handle, FileErrors* err);
  static void NimbrelFileGetAttrib(uint64_t handle, FileErrors* err, FileAttribute* attribute);
  static void NimbrelFileGetSize(const std::string& name, FileErrors* err, uint64_t* size);
  static void NimbrelFileGetTime(const std::string& name, FileErrors* err, uint32_t* seconds);

  // ---- file operations: request forms ----
  static void NimbrelFileOpen(const fileio::file::FileOpenRequest& request, fileio::file::FileOpenResponse* response);
  // The same for a client's request: the file counts against client.
  static void NimbrelFileOpen(const fileio::file::FileOpenRequest& request, fileio::file::FileOpenResponse* response,
                              Client client);
  static void NimbrelFileClose(const fileio::file::FileCloseRequest& request,
                               fileio::file::FileCloseResponse* response);
  static void NimbrelFileRead(const fileio::file::FileReadRequest& request, fileio::file::FileReadResponse* response);
  static void NimbrelFileWrite(const fileio::file::FileWriteRequest& request,
                               fileio::file::FileWriteResponse* response);
  static void NimbrelFileCopy(const fileio::file::FileCopyRequest& request, fileio::file::FileCopyResponse* response);
  static void NimbrelFileDelete(const fileio::file::FileDeleteRequest& request,
                                fileio::file::FileDeleteResponse* response);
  static void NimbrelFileRename(const fileio::file::FileRenameRequest& request,
                                fileio::file::FileRenameResponse* response);
  static void NimbrelFileSetPos(const fileio::file::FileSetPosRequest& request,
                                fileio::file::FileSetPosResponse* response);
  static void NimbrelFileGetPos(const fileio::file::FileGetPosRequest& request,
                                fileio::file::FileGetPosResponse* response);
  static void NimbrelFileEof(const fileio::file::FileEOFRequest& request, fileio::file::FileEOFResponse* response);
  static void NimbrelFileFlush(const fileio::file::FileFlushRequest& request,
                               fileio::file::FileFlushResponse* response);
  static void NimbrelFileGetAttrib(const fileio::file::FileGetAttributeRequest& request,
                                   fileio::file::FileGetAttributeResponse* response);
  static void NimbrelFileGetSize(const fileio::file::FileGetSizeRequest& request,
                                 fileio::file::FileGetSizeResponse* response);
  static void NimbrelFileGetTime(const fileio::file::FileGetTimeRequest& request,
                                 fileio::file::FileGetTimeResponse* response);

  // ---- file helpers ----
  // The fopen mode text of a FileMode; "unknown" for a value outside 0..6.
  static const char* Mode2string(int mode);
  static FileErrors Errno2error(int e);
  static bool IsFileHidden(const std::string& name);
  static bool IsFileReadOnly(const std::string& name);
  static bool IsFileHiddenFromMap(uint64_t handle);
  static bool IsFileReadOnlyFromMap(uint64_t handle);
  // Copies source to destination and returns the bytes written; 0 with errno
  // set on failure (0 with errno 0 for an empty source). Without overwrite the
  // destination is created exclusively; a destination that is the source
  // itself, under any name, is refused with EEXIST.
  static uint64_t CopyFile(const std::string& source, const std::string& destination, bool overwrite = true);

  // ---- directory operations: plain forms ----
  static void NimbrelDirOpen(const std::string& name, FileErrors* err, uint64_t* handle);
  static void NimbrelDirClose(uint64_t handle, FileErrors* err);
  static void NimbrelDirList(uint64_t handle, FileErrors* err, FileDirEntry* entry);
  static void NimbrelDirCreate(const std::string& name, bool parent, FileErrors* err);
  static void NimbrelDirCopy(const std::string& source, const std::string& destination, bool recursive, bool overwrite,
                             FileErrors* err);
  static void NimbrelDirRename(const std::string& oldName, const std::string& newName, FileErrors* err);
  static void NimbrelDirRemove(const std::string& name, bool recursive, FileErrors* err);

  // ---- directory operations: request forms ----
  static void NimbrelDirOpen(const fileio::dir::DirOpenRequest& request, fileio::dir::DirOpenResponse* response);
  // The same for a client's request: the directory counts against client.
  static void NimbrelDirOpen(const fileio::dir::DirOpenRequest& request, fileio::dir::DirOpenResponse* response,
                             Client client);
  static void NimbrelDirClose(const fileio::dir::DirCloseRequest& request, fileio::dir::DirCloseResponse* response);
  static void NimbrelDirList(const fileio::dir::DirListRequest& request, fileio::dir::DirListResponse* response);
  static void NimbrelDirCreate(const fileio::dir::DirCreateRequest& request, fileio::dir::DirCreateResponse* response);
  static void NimbrelDirCopy(const fileio::dir::DirCopyRequest& request, fileio::dir::DirCopyResponse* response);
  static void NimbrelDirRename(const fileio::dir::DirRenameRequest& request, fileio::dir::DirRenameResponse* response);
  static void NimbrelDirRemove(const fileio::dir::DirRemoveRequest& request, fileio::dir::DirRemoveResponse* response);

  // ---- directory helpers; each leaves its result in errno ----
  static void mkdir_p(const std::string& path);
  static void copy_directory(const std::string& source, const std::string& destination, bool recursive, bool overwrite);
  static void remove_directory(const std::string& path);

  // A fresh handle for a file or a directory; never 0, never repeated.
  static uint64_t NewHandle();
  // Now, for an entry being opened or named by a request.
  static LastNamed NamedNow();
  // The entry of the table that no request has named for the longest time,
  // when that is at least idle_limit ago; else the table's end.
  template <class Table>
  static typename Table::iterator IdleEntry(Table& table) {
    auto oldest = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
      if (oldest == table.end() || it->second.named.order < oldest->second.named.order) oldest = it;
    }
    if (oldest != table.end() && Clock::now() - oldest->second.named.at < idle_limit) return table.end();
    return oldest;
  }
  // Whether client may take one more of the table's max places: not when
  // that would leave fewer than kLastPlaces free and it already holds
  // kLastPlaces or more of them.
  template <class Table>
  static bool MayTakePlace(const Table& table, std::size_t max, Client client) {
    if (client == nullptr || table.size() + 1 + kLastPlaces <= max) return true;
    std::size_t held = 0;
    for (const auto& entry : table) held += entry.second.opener == client ? 1 : 0;
    return held < kLastPlaces;
  }

  NimbrelWorking() = delete;
};

}  // namespace nimbrel
