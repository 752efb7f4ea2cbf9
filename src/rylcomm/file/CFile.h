#pragma once
// One file of a file transfer: the upload sender reads the local file through
// it in chunks, the upload receiver creates and writes the target file.
// Failures are returned and left in the thread's error code (12288 create,
// 12289 open, 12291 read, 12292 write or close, 12293 no open file). Belongs
// to one thread at a time.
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
  // Creates (or truncates) the file for writing: 0 or 12288.
  int CreateNewFile();
  // Up to len bytes: len, fewer at the end of the file (the stream then
  // closes), 0 with 12291 on a read error or 12293 without a stream.
  int ReadFileToBuffer(char* buf, int len);
  // The bytes written: len, or fewer with 12292 (the stream then closes); 0
  // with 12293 without a stream.
  int WriteBufferToFile(const char* data, int len);
  // Closes the stream: 0, or 12292 when what was buffered could not be
  // written (the file is incomplete).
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
};
