#pragma once
// One file of a file transfer: the upload sender reads the local file through
// it in chunks, the upload receiver writes the target file's replacement.
// Failures are returned and left in the thread's error code (12288 create,
// 12289 open, 12291 read, 12292 write or close, 12293 no open file). Belongs
// to one thread at a time; SweepLeftovers is safe from any thread.
//
// A file is replaced, not written in place: CreateNewFile writes a fresh
// file in the target's directory, unnamed where the file system can (so
// nothing of it outlives the process), else under a hidden name, and only
// CommitFile puts it in the target's place (one rename, so readers see the
// old file or the new one, never a part). Anything else (DiscardFile, the
// destructor) lets it go and leaves the target as it was. The one exception
// is a directory the process may not write: there a regular file it may
// write is written in place, as a plain write would, and its old content
// goes with the first byte written.
//
// While it is written a replacement is held by an open-file-description
// write lock: that lock, not a process id (ids are reused, and other
// servers or an embedding application may write in the same directory), is
// how a hidden file of a live writer is told from one whose writer is gone.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

class CFile {
 public:
  // Paths are kept up to this many characters (a longer one is cut; callers
  // that must not cut check the length first).
  static constexpr size_t kMaxPath = 255;
  // One sweep of a directory looks at this many entries at most and
  // removes this many leftovers at most; the next one goes on from there.
  static constexpr int kSweepEntries = 1024;
  static constexpr int kSweepRemovals = 16;

  explicit CFile(const char* path);
  ~CFile();
  CFile(const CFile&) = delete;
  CFile& operator=(const CFile&) = delete;

  // Opens a regular file for reading and records its size: 0, or 12289 for a
  // missing or unreadable path, one that is no regular file (a FIFO is never
  // waited on) or one of 4 GiB or more.
  int OpenFile();
  // Starts a replacement of the path: refuses (12288) a target that is
  // there and is neither a regular file nor a symbolic link (the link itself
  // is what the replacement takes the place of, never its target), then
  // creates the replacement in its directory without waiting on anything,
  // and clears that directory of leftovers whose writers are gone
  // (SweepLeftovers): 0 or 12288. In a directory it may not write, a
  // regular file at the target that it may write (and that no one else
  // holds locked) is opened to be written in place instead; a link, a new
  // name or a file it may not write is refused there.
  int CreateNewFile();
  // Puts the new content in place: the replacement takes the target's
  // permission bits (without set-id and sticky bits) and, where this
  // process may set them, its owner and group when the target had no other
  // name or its owner owns the directory (else the new file is this
  // process's), or what a new file gets, and is
  // renamed over the path; a file written in place is cut to what was
  // written. 0, or 12292 when it could not be written whole or put in place
  // (a replacement is removed then).
  int CommitFile();
  // Lets an uncommitted replacement go; the path stays as it was. A file
  // written in place keeps what was written into it (when nothing was, its
  // old content).
  void DiscardFile();
  // Whether a file name could be a replacement's (such names are never
  // upload targets, so an upload can never rename over another's).
  static bool IsTempName(const std::string& name);
  // Removes the hidden replacements in the directory whose writers are
  // gone: names of the replacement form only, regular files of this
  // process's user only, never through a link, and none that a writer
  // holds locked. Bounded (kSweepEntries, kSweepRemovals) and never waits.
  // dir is the directory's path, for the log line of each removal.
  static void SweepLeftovers(int dirFd, const std::string& dir);
  // Up to len bytes: len, fewer at the end of the file (the stream then
  // closes), 0 with 12291 on a read error or 12293 without a stream.
  int ReadFileToBuffer(char* buf, int len);
  // The bytes written: len, or fewer with 12292 (the stream then closes); 0
  // with 12293 without a stream.
  int WriteBufferToFile(const char* data, int len);
  // Closes the stream: 0, or 12292 when what was buffered could not be
  // written (the file is incomplete). A replacement can only be discarded
  // after that.
  int CloseFile();

  bool IsOpen() const { return m_open; }
  bool IsEof() const { return m_eof; }
  uint32_t GetFileSizeByte() const { return m_size; }
  std::string GetFileFullPath() const { return m_path; }
  // The part after the last '/': empty for a path without one.
  std::string GetFileName();

 private:
  // How the file being written reaches the target.
  enum class Write { None, Unnamed, Hidden, InPlace };

  // Opens the replacement or the file to write in place: the descriptor,
  // or -1 with why.
  int openForWriting(const struct stat* target, const char** why);
  int openHidden(int* err);
  int openInPlace(const struct stat& target, const char** why);
  // Gives the replacement the target's owner and permission bits.
  void takeOver(int fd);
  int commitReplacement(int fd, const char** why);

  bool m_open = false;
  bool m_eof = false;
  FILE* m_stream = nullptr;
  uint32_t m_size = 0;
  std::string m_name;
  bool m_nameKnown = false;
  std::string m_path;
  // Between CreateNewFile and CommitFile or DiscardFile: the target's
  // directory, its name there, and the hidden name while there is one.
  Write m_write = Write::None;
  int m_dirFd = -1;
  std::string m_base;
  std::string m_tempName;
  // What the new file takes over: the replaced file's, or what the umask
  // gave a new one.
  bool m_replaces = false;
  mode_t m_mode = 0;
  uid_t m_uid = 0;
  gid_t m_gid = 0;
  // Whether the replaced file's owner and group go to the new one.
  bool m_keepsOwner = false;
  // Written in place and cut to nothing yet.
  bool m_uncut = false;
};
