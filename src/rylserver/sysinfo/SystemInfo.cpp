/*
 * Gathers what the server reports about its device. The identifier and MAC address come from the
 * id generator, four fields from the device's dumpsys output read through a spawned shell, and the
 * host name, system type, library version and serial number from their own calls. LoadSystemInfo
 * fills the parsed fields and the host name at start-up. Each getter reads or refreshes its field
 * under the object's lock and returns a copy.
 */
#include "rylserver/sysinfo/SystemInfo.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

#include "ryl/ryl_version.h"
#include "utils/comm.h"
#include "utils/spawn_attr.h"
#include "utils/thread_annotations.h"
#include "utils/utils_log.h"

extern char** environ;

namespace {

// The device's command through the shell, as popen runs it, but with the
// terminal's stop signals at their defaults: the server ignores SIGTTOU and
// SIGTTIN for itself, and a command that inherited that would never be
// stopped by a terminal either. Its output arrives on the returned stream
// (null with errno set when it could not be started); *pid is the child.
FILE* startShellCommand(const char* command, pid_t* pid) {
  // dup2 gives the child a copy of the write end without the close-on-exec flag, so after exec
  // only its stdout stays open on the pipe.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawnattr_t attr;
  utility::InitSpawnAttrWithTerminalSignals(&attr);
  char sh[] = "sh", dashC[] = "-c";
  char* argv[] = {sh, dashC, const_cast<char*>(command), nullptr};
  int rc = posix_spawn(pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end is closed at once; while it stayed open, reading would never see
  // end-of-file after the child exits.
  close(fds[1]);
  FILE* out = rc == 0 ? fdopen(fds[0], "r") : nullptr;
  // posix_spawn returns its error number rather than setting errno, so the saved error comes from
  // rc or, when fdopen failed, from errno. It is saved before close and waitpid can overwrite it.
  if (out == nullptr) {
    int error = rc != 0 ? rc : errno;
    close(fds[0]);
    if (rc == 0) {
      // The child was started but its output cannot be read: it is reaped here so it does not stay
      // a zombie.
      while (waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    errno = error;
  }
  return out;
}

// The stream is closed before the wait, so a child still writing finds the pipe closed rather than
// blocking on it; the wait is retried when a signal interrupts it.
void endShellCommand(FILE* out, pid_t pid) {
  fclose(out);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

CSystemInfo::CSystemInfo() : m_generator(std::make_shared<CRylDeviceIdGenerator>()) {}

int CSystemInfo::LoadSystemInfo() {
  if (m_generator) {
    m_generator->Init();
    RYL_INFO("RylDeviceId:%s,MacAddr:%s", GetRylDeviceIdString().c_str(), GetMacAddr().c_str());
  }
  // The device's own command; where it is missing the shell's complaint is
  // not ours to print, and the four fields stay as they are.
  pid_t child = -1;
  FILE* pipe = startShellCommand("dumpsys 2>/dev/null", &child);
  if (pipe == nullptr) {
    RYL_ERROR("dumpsys error:%s", strerror(errno));
    return -1;
  }
  std::map<std::string, std::string> values;
  char line[2048];
  // Each line splits at its first colon into key and value, and a later line with the same key
  // overwrites an earlier one. The value keeps what follows the colon untrimmed: "Kernel version:
  // 5.10" stores " 5.10". A line longer than 2047 bytes arrives in pieces, each parsed on its own.
  while (fgets(line, sizeof line, pipe) != nullptr) {
    std::string text = CStringHelper::Strtrim(line);
    size_t colon = text.find(':');
    if (text.empty() || colon == std::string::npos) continue;
    values[text.substr(0, colon)] = text.substr(colon + 1);
  }
  endShellCommand(pipe, child);
  {
    utility::LockGuard lock(m_mutex);
    auto it = values.find("TavromelYVD Version");
    if (it != values.end()) {
      m_yvdVersion = it->second;
      RYL_TRACE("YVDVersion:%s", m_yvdVersion.c_str());
    }
    it = values.find("Tavromel Device Description File");
    if (it != values.end()) {
      m_descriptionFile = it->second;
      RYL_TRACE("Tavromel Description File:%s", m_descriptionFile.c_str());
    }
    it = values.find("Kernel version");
    if (it != values.end()) {
      m_kernelVersion = it->second;
      RYL_TRACE("kernelVersion:%s", m_kernelVersion.c_str());
    }
    it = values.find("Operating system");
    if (it != values.end()) {
      std::string v = it->second;
      // The text from the first '#' on is cut and the rest trimmed, so " Linux 5.10 #1 SMP"
      // becomes "Linux 5.10".
      size_t hash = v.find('#');
      if (hash != std::string::npos) v = CStringHelper::Strtrim(v.substr(0, hash));
      m_systemVersion = v;
      RYL_TRACE("Operating System:%s", m_systemVersion.c_str());
    }
  }
  // Called for its side effect of storing the host name; the result is unused.
  GetHostName();
  return 0;
}

uint64_t CSystemInfo::GetRylDeviceId() {
  if (!m_generator) return 0;
  _RylDeviceId id = m_generator->GetLocalDeviceId();
  uint64_t packed = 0;
  // Byte i lands in bits 8i to 8i+7: bytes 01 02 03 04 05 06 pack to 0x060504030201.
  for (int i = 0; i < 6; ++i) packed |= static_cast<uint64_t>(id.id[i]) << (8 * i);
  return packed;
}

std::string CSystemInfo::GetRylDeviceIdString() {
  if (!m_generator) return ToString(_RylDeviceId{});
  return ToString(m_generator->GetLocalDeviceId());
}

std::string CSystemInfo::macLocked() {
  // The MAC is looked up once and cached. While no adapter is known it stays empty, and the next
  // call asks again.
  if (m_macAddr.empty() && m_generator) {
    auto adapters = m_generator->GetAdapters();
    if (!adapters->empty()) m_macAddr = adapters->begin()->second.mac;
  }
  return m_macAddr;
}

std::string CSystemInfo::GetMacAddr() {
  utility::LockGuard lock(m_mutex);
  return macLocked();
}

NetAdapterMap CSystemInfo::GetiFrameInfo() {
  if (!m_generator) return NetAdapterMap();
  return *m_generator->GetAdapters();
}

std::string CSystemInfo::GetHostName() {
  char buf[256] = {0};
  // One byte is left out of the size, so buf stays terminated even when the name is truncated.
  int rc = gethostname(buf, sizeof buf - 1);
  utility::LockGuard lock(m_mutex);
  // The call runs outside the lock; on failure the name stored earlier is kept and returned.
  if (rc == 0) {
    m_hostName = buf;
  } else {
    RYL_ERROR("gethostname");
  }
  return m_hostName;
}

std::string CSystemInfo::GetSystemType() {
  struct utsname u;
  int rc = uname(&u);
  utility::LockGuard lock(m_mutex);
  // As with the host name, a failed uname returns the last stored type.
  if (rc == 0) m_systemType = u.sysname;
  return m_systemType;
}

std::string CSystemInfo::GetRylVersion() {
  utility::LockGuard lock(m_mutex);
  if (m_rylVersion.empty()) m_rylVersion = RYL_VERSION_TEXT;
  return m_rylVersion;
}

std::string CSystemInfo::GetYVDVersion() {
  utility::LockGuard lock(m_mutex);
  return m_yvdVersion;
}

std::string CSystemInfo::GetSystemVersion() {
  utility::LockGuard lock(m_mutex);
  return m_systemVersion;
}

std::string CSystemInfo::GetKernelVersion() {
  utility::LockGuard lock(m_mutex);
  return m_kernelVersion;
}

std::string CSystemInfo::GetSerialNo() {
  utility::LockGuard lock(m_mutex);
  return m_serialNo;
}

void CSystemInfo::SerSerailNo(const std::string& serial) {
  // The check and the store are one step: two loops uploading at once must
  // not both win.
  utility::LockGuard lock(m_mutex);
  // The first stored serial wins: later calls are ignored even with a different value. An empty
  // serial stores nothing lasting, and a later one can still be stored.
  if (!m_serialNo.empty()) return;
  // Longer serials are cut: a 40-byte serial keeps its first 32 bytes.
  m_serialNo = serial.substr(0, kMaxSerialLength);
}
