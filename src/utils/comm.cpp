/*
 * Process-wide helpers: the running executable's path, directory and base name from
 * /proc/self/exe, a sleep that resumes after signals, the build date and time, hex and bit dumps,
 * millisecond local timestamps, MD5 hex digests, string trimming and splitting, directory checks,
 * ASCII-to-UTF-8 conversion and a random SSRC. The string and file digests stream through
 * md5_starts and md5_update, and finishToHex comes last for each context. GetProcessName caches
 * its answer in one mutex-guarded buffer, and GetProcessDir caches in a function-local static.
 */
#include "utils/comm.h"

#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <random>

#include "utils/MD5.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

namespace {

utility::Mutex g_processNameMutex;
char g_processName[1024] RYL_GUARDED_BY(g_processNameMutex);

// readlink writes no terminating NUL and fills the whole buffer when the path may be cut, so a
// result of sizeof buf or more counts as failure; both that and an error give an empty string.
std::string readSelfExe() {
  char buf[1024] = {0};
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof buf)) return std::string();
  return std::string(buf, static_cast<size_t>(n));
}

std::string finishToHex(MD5::md5_context* ctx) {
  // Whole words so that MD5's raw constructor reads only memory it is given.
  unsigned long words[(16 + sizeof(unsigned long) - 1) / sizeof(unsigned long)];
  unsigned char raw[16];
  MD5::md5_finish(ctx, raw);
  std::memcpy(words, raw, sizeof raw);
  return MD5(words).ToString();
}

}  // namespace

std::string CComm::GetProcessPath() { return readSelfExe(); }

// Keeps the text before the last slash: "/opt/app/bin/server" gives "/opt/app/bin"; a path with no
// slash comes back whole.
std::string CComm::FindProcessDir() {
  std::string exe = readSelfExe();
  if (exe.empty()) return std::string();
  size_t slash = exe.rfind('/');
  std::string d = slash == std::string::npos ? exe : exe.substr(0, slash);
  RYL_TRACE("Get Path:%s", d.c_str());
  return d;
}

// Worked out once on the first call; an empty result from a failed readlink is cached as well.
std::string CComm::GetProcessDir() {
  static const std::string dir = FindProcessDir();
  return dir;
}

const char* CComm::GetProcessName() {
  // Two threads asking first at once must not write the buffer together.
  utility::LockGuard lock(g_processNameMutex);
  // An empty buffer means not read yet, so a failed readlink leaves it empty and the next call
  // tries again; reading sizeof buf - 1 bytes keeps a zero at the end.
  if (g_processName[0] == '\0') {
    char buf[1024] = {0};
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n > 0) {
      // The last path component up to its first dot: "/usr/bin/app.bin" splits to "app.bin", then
      // to "app".
      std::vector<std::string> parts = CStringHelper::StriSplit(buf, "/");
      std::string file = parts.empty() ? std::string() : parts.back();
      std::vector<std::string> stem = CStringHelper::StriSplit(file, ".");
      std::string name = stem.empty() ? std::string() : stem.front();
      snprintf(g_processName, sizeof g_processName, "%s", name.c_str());
    }
  }
  // Once filled, the buffer is never written again, so the returned pointer's text stays fixed.
  return g_processName;
}

// Splits milliseconds into seconds and nanoseconds, e.g. 1500 gives {1, 500000000}; an interrupted
// sleep continues with the remaining time. Always returns 0.
int CComm::Sleep(int ms) {
  if (ms <= 0) return 0;
  struct timespec req = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  struct timespec rem;
  while (nanosleep(&req, &rem) == -1 && errno == EINTR) req = rem;
  return 0;
}

// The day in __DATE__ may be padded with a space, which strtol skips; an unrecognised month gives
// 0, and null out-pointers are left alone.
void GetCompileDate(unsigned int* year, unsigned char* month, unsigned char* day) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* date = __DATE__;  // "Mmm dd yyyy"
  unsigned char m = 0;
  for (int i = 0; i < 12; ++i) {
    if (strncmp(date, kMonths[i], 3) == 0) {
      m = static_cast<unsigned char>(i + 1);
      break;
    }
  }
  if (month) *month = m;
  if (day) *day = static_cast<unsigned char>(strtol(date + 4, nullptr, 10));
  if (year) *year = static_cast<unsigned int>(strtol(date + 7, nullptr, 10));
}

std::string CComm::GetCompileTime() {
  unsigned int year = 0;
  unsigned char month = 0, day = 0;
  GetCompileDate(&year, &month, &day);
  char buf[128];
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %s", year, month, day, __TIME__);
  return buf;
}

// Each byte as 0xNN, with single spaces between: {0x0a, 0xff} gives "0x0a 0xff", about five
// characters a byte as reserved. Null or a non-positive length gives an empty string.
std::string CComm::HexDumpBuf(const char* buf, int len) {
  std::string out;
  if (buf == nullptr || len <= 0) return out;
  out.reserve(static_cast<size_t>(len) * 5);
  char piece[8];
  for (int i = 0; i < len; ++i) {
    snprintf(piece, sizeof piece, i ? " 0x%02x" : "0x%02x", static_cast<unsigned char>(buf[i]));
    out += piece;
  }
  return out;
}

// Bytes appear in host memory order, so the output depends on the platform's byte order.
std::string CComm::HexDumpBuf(float v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  return HexDumpBuf(bytes, sizeof v);
}

std::string CComm::HexDumpBuf(short v) {
  char bytes[sizeof v];
  std::memcpy(bytes, &v, sizeof v);
  return HexDumpBuf(bytes, sizeof v);
}

// Most significant bit first with a space after each group of four: 'A' (0x41) gives "0100 0001 ",
// trailing space included.
std::string CComm::BitDumpBuf(char c) {
  std::string out;
  unsigned char u = static_cast<unsigned char>(c);
  for (int bit = 7; bit >= 0; --bit) {
    out += (u >> bit) & 1 ? '1' : '0';
    if (bit % 4 == 0) out += ' ';
  }
  return out;
}

// Needs 24 bytes for the full "YYYY-MM-DD hh:mm:ss.mmm" and its NUL; a smaller buffer gets a
// truncated text. Milliseconds are truncated from microseconds.
void CComm::FormatCurrentTimeMs(char* buf, size_t size) {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm local;
  time_t secs = tv.tv_sec;
  localtime_r(&secs, &local);
  snprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
           local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(tv.tv_usec / 1000));
}

std::string CComm::GetMd5(unsigned char* data, int length) {
  MD5 digest;
  digest.GenerateMD5(data, length);
  return digest.ToString();
}

std::string CComm::GetMd5(std::string& text) {
  // Streamed rather than narrowed to int, so a text past 2 GiB is still digested whole.
  MD5::md5_context ctx;
  MD5::md5_starts(&ctx);
  MD5::md5_update(&ctx, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return finishToHex(&ctx);
}

// Empty on a null path, an open failure or a read error other than EINTR, which simply retries;
// the descriptor is closed on every path after a successful open.
std::string CComm::GetFileMd5(const char* path) {
  if (path == nullptr) return std::string();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string();
  MD5::md5_context ctx;
  MD5::md5_starts(&ctx);
  // A fixed chunk keeps memory flat however large the file is; on the heap so
  // that callers on small thread stacks are safe.
  std::vector<unsigned char> chunk(64 * 1024);
  bool failed = false;
  for (;;) {
    ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n > 0) {
      MD5::md5_update(&ctx, chunk.data(), static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      failed = true;
      break;
    }
  }
  close(fd);
  if (failed) return std::string();
  return finishToHex(&ctx);
}

// Only spaces, carriage returns and line feeds are trimmed; tabs stay.
std::string CStringHelper::Strtrim(std::string s) {
  auto blank = [](char c) { return c == ' ' || c == '\r' || c == '\n'; };
  size_t b = 0, e = s.size();
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// A null pointer compares as the empty string, so null equals "".
int CStringHelper::StriCmp(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : ""); }

// Matching uses find, so it is case-sensitive. Example: "a,,b" with "," becomes "a,,b," and yields
// "a", "" and "b"; an empty text yields one empty item.
std::vector<std::string> CStringHelper::StriSplit(std::string text, std::string separator) {
  std::vector<std::string> items;
  if (separator.empty()) {
    items.push_back(text);  // nothing to split at
    return items;
  }
  // A text that already ends in the separator gives no empty last item.
  if (text.size() < separator.size() ||
      text.compare(text.size() - separator.size(), separator.size(), separator) != 0) {
    text += separator;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t found = text.find(separator, pos);
    if (found == std::string::npos) {
      ++pos;
      continue;
    }
    items.push_back(text.substr(pos, found - pos));
    pos = found + separator.size();
  }
  return items;
}

bool CFileHelper::IsFileExist(const char* path) { return path != nullptr && access(path, F_OK) == 0; }

bool CFileHelper::CreateDir(const char* path) { return path != nullptr && mkdir(path, 0755) == 0; }

// Passes only for a real directory, not a link, owned by the effective user, root or alsoOwner,
// and not writable by group or others; why receives the reason for the first failed check.
bool CFileHelper::IsSafeDir(const char* path, std::string* why, uid_t alsoOwner) {
  struct stat st;
  auto fail = [why](const std::string& reason) {
    if (why) *why = reason;
    return false;
  };
  // Without its trailing slash: with one, lstat follows a symbolic link.
  const std::string dir = WithoutTrailingSlash(path);
  if (lstat(dir.c_str(), &st) != 0) return fail(strerror(errno));
  if (S_ISLNK(st.st_mode)) return fail("is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return fail("is not a directory");
  if (st.st_uid != geteuid() && st.st_uid != 0 && st.st_uid != alsoOwner) return fail("is owned by another user");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return fail("is writable by group or others");
  return true;
}

// A lone "/" is kept, so the root stays valid; "/a//" gives "/a", and null gives "".
std::string CFileHelper::WithoutTrailingSlash(const char* path) {
  std::string s = path ? path : "";
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string CCodingConv::AnsiToUtf8(const char* buf, int len) {
  if (buf == nullptr || len < 0) return std::string();
  RYL_DEBUG("buf:%s,len:%d", buf, len);
  iconv_t cd = iconv_open("UTF-8", "ASCII");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    RYL_ERROR("iconv_open fail,%s", strerror(errno));
    return std::string();
  }
  // Four output bytes per input byte; if the conversion fails, partial output is dropped and the
  // result is empty.
  size_t outSize = static_cast<size_t>(len) * 4;
  char* out = static_cast<char*>(malloc(outSize ? outSize : 1));
  if (out == nullptr) {
    RYL_ERROR("malloc size:%d fail,%s", static_cast<int>(outSize), strerror(errno));
    iconv_close(cd);
    return std::string();
  }
  char* in = const_cast<char*>(buf);
  size_t inLeft = static_cast<size_t>(len);
  char* outPtr = out;
  size_t outLeft = outSize;
  std::string result;
  if (iconv(cd, &in, &inLeft, &outPtr, &outLeft) == static_cast<size_t>(-1)) {
    RYL_ERROR("iconv:%s", strerror(errno));
  } else {
    result.assign(out, outSize - outLeft);
  }
  free(out);
  iconv_close(cd);
  return result;
}

// Each call seeds a fresh generator from one random_device value; the top bit is cleared, so
// results lie in 0 to 0x7FFFFFFF.
uint32_t utils_generateSSRC() {
  std::random_device rd("default");
  std::mt19937 gen(rd());
  std::uniform_int_distribution<uint32_t> dist(0, 0xFFFFFFFFu);
  return dist(gen) & 0x7FFFFFFFu;
}
