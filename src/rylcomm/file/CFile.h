#pragma once
// One file of a file transfer: the upload sender reads the local file through
// it in chunks, the upload receiver writes the target file's replacement.
// Failures are returned and left in the thread's error code (12288 create,
// 12289 open, 12291 read, 12292 write or close, 12293 no open file). Belongs
// to one thread at a time.
//
// A file is never written in place: CreateNewFile writes a fresh file beside
// the target, and only CommitFile puts it in the target's place (one rename,
// so readers see the old file or the new one, never a part). Anything else
// (DiscardFile, the destructor) removes it and leaves the target as it was.
#include <cstdint>
#include <cstdio>
#include <string>

class CFile {
 public:
  // Paths are kept up to this many characters (a longer one is cut; callers
  // that must not cut check the length first).
  static constexpr size_t kMaxPath = 255;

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
  // creates the replacement beside it, exclusively and without waiting on
  // anything: 0 or 12288. An existing file's permission bits carry over.
  int CreateNewFile();
  // Closes the replacement and renames it over the path: 0, or 12292 when
  // it could not be written whole or put in place (it is removed then).
  int CommitFile();
  // Closes and removes an uncommitted replacement; the path stays as it was.
  void DiscardFile();
  // The replacement's path while there is one, else empty.
  std::string GetTempPath() const { return m_tempPath; }
  // Whether a file name could be a replacement's (such names are never
  // upload targets, so an upload can never rename over another's).
  static bool IsTempName(const std::string& name);
  // Up to len bytes: len, fewer at the end of the file (the stream then
  // closes), 0 with 12291 on a read error or 12293 without a stream.
  int ReadFileToBuffer(char* buf, int len);
  // The bytes written: len, or fewer with 12292 (the stream then closes); 0
  // with 12293 without a stream.
  int WriteBufferToFile(const char* data, int len);
  // Closes the stream: 0, or 12292 when what was buffered could not be
  // written (the file is incomplete). An uncommitted replacement stays on
  // disk until it is committed or discarded.
  int CloseFile();

  bool IsOpen() const { return m_open; }
  bool IsEof() const { return m_eof; }
  uint32_t GetFileSizeByte() const { return m_size; }
  std::string GetFileFullPath() const { return m_path; }
  // The part after the last '/': empty for a path without one.
  std::string GetFileName();

 private:
  bool m_open = false;
  bool m_eof = false;
  FILE* m_stream = nullptr;
  uint32_t m_size = 0;
  std::string m_name;
  bool m_nameKnown = false;
  std::string m_path;
  // The replacement, between CreateNewFile and CommitFile or DiscardFile.
  std::string m_tempPath;
};
