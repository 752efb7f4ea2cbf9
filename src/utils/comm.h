#pragma once
// Stateless process, string, file and code-page helpers. All static and safe
// from any thread.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ryl/ryl_export.h"

class CComm {
 public:
  // Full path of the running executable; "" when it cannot be read.
  static std::string GetProcessPath();
  // The directory of the running executable (GetProcessPath cut before its
  // last '/'; "" when the path cannot be read or the program lies directly
  // under "/"), looked up anew and logged at TRACE on every call.
  static std::string FindProcessDir();
  // The same, read once, by whichever thread asks first: it does not change
  // while the program runs.
  static std::string GetProcessDir();
  // The executable's file name cut before its first '.', computed once.
  static const char* GetProcessName();
  static int Sleep(int ms);
  static std::string GetCompileTime();
  static std::string HexDumpBuf(const char* buf, int len);
  static std::string HexDumpBuf(float v);
  static std::string HexDumpBuf(short v);
  static std::string BitDumpBuf(char c);
  // Local time as "YYYY-MM-DD hh:mm:ss.mmm", the time text of every log line,
  // into the caller's buffer: a line logged because memory ran out must not
  // need any.
  static void FormatCurrentTimeMs(char* buf, size_t size);
  // MD5 digests as 32 lower-case hex digits. A negative length digests no bytes.
  static std::string GetMd5(unsigned char* data, int length);
  static std::string GetMd5(std::string& text);
  // "" when the file cannot be opened or a read fails (so a directory gives "");
  // an empty file gives the digest of no bytes.
  static std::string GetFileMd5(const char* path);
};

void GetCompileDate(unsigned int* year, unsigned char* month, unsigned char* day);

class CStringHelper {
 public:
  // Without leading and trailing blanks, '\r' and '\n' (tabs stay).
  static std::string Strtrim(std::string s);
  static int StriCmp(const char* a, const char* b);
  static std::vector<std::string> StriSplit(std::string text, std::string separator);
};

class CFileHelper {
 public:
  CFileHelper() = default;
  ~CFileHelper() = default;
  static bool IsFileExist(const char* path);
  // mkdir with mode 0755, one level; false when it exists or the parent is missing.
  static bool CreateDir(const char* path);
  // The path without trailing slashes ("/" stays "/"), so that lstat looks
  // at the last name itself rather than through it.
  static std::string WithoutTrailingSlash(const char* path);
  // A directory this process may trust with what it finds or puts there
  // (sockets, plugin libraries): a real directory (no link), owned by this
  // user, root or alsoOwner, writable by nobody else. False with the reason
  // in *why (when why is not null) otherwise.
  static bool IsSafeDir(const char* path, std::string* why, uid_t alsoOwner = 0);
};

class CCodingConv {
 public:
  // ASCII to UTF-8 through iconv; "" (with an ERROR line) on failure.
  static std::string AnsiToUtf8(const char* buf, int len);
};

// A random 31-bit stream identifier.
uint32_t utils_generateSSRC();
