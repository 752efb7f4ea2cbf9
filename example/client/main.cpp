// The example client: sends "hello" to router port 700 of the local server
// once a second over the unix socket and prints what comes back. Runs until
// it is killed.
#include <errno.h>
#include <stdio.h>
#include <time.h>

#include <cstring>
#include <string>

#include "ryl/libryl.h"
#include "utils/utils_log.h"

namespace {

constexpr int kBufferBytes = 40960;
char g_buffer[kBufferBytes];

std::string deviceText(const _RylDeviceId* id) {
  if (id == nullptr) return "";
  char text[32];
  snprintf(text, sizeof text, "%u.%u.%u.%u.%u.%u", id->id[0], id->id[1], id->id[2], id->id[3], id->id[4], id->id[5]);
  return text;
}

// What a reply holds, as text: at most the buffer, non-printable bytes as \xNN.
std::string printable(const char* data, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char esc[5];
      snprintf(esc, sizeof esc, "\\x%02x", c);
      out += esc;
    }
  }
  return out;
}

}  // namespace

static void RylConnCallback(_RylDeviceId* id, void*, int event) {
  RYL_DEBUG("deviceId:%s,rc:%d", deviceText(id).c_str(), event);
}

// Complete handlers of their kinds, shown but not registered.
[[maybe_unused]] static void PrintSubscription(const char* topic, const char* data, uint32_t size) {
  printf("recv sub topic:%s,size:%d,data:%s\n", topic, static_cast<int>(size),
         printable(data, static_cast<int>(size)).c_str());
}

[[maybe_unused]] static void RylDeviceScanCallback(_RylDevice device, void*) {
  RYL_INFO("recv scan packet:remote Ip:%s,deviceId:%s,serial:%s", device.ip, device.rylDeviceId, device.serialNo);
}

[[maybe_unused]] static void SymbolSubscribeCallback(const char* topic, int topicLen, int, const char* data) {
  RYL_DEBUG("topic:%s,topicLen:%d,data:%s", topic, topicLen, data);
}

int main() {
  // A line at a time also into a pipe or a journal: the lines are the program's output.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  libryl_init();
  _RylDeviceId id;
  libryl_makeRylDeviceId("127.0.0.1.1.1", &id);
  const char payload[] = "hello";
  memset(g_buffer, 0, sizeof g_buffer);
  void* handle = libryl_createInstanceEx(&id, LIBRYL_CONN_UNIX_DOMAIN, 1000, RylConnCallback, nullptr);
  for (;;) {
    if (libryl_sync_send(handle, 700, 1000, 2345, payload, 5, 1000) <= 0) {
      const int code = libryl_get_errno();
      RYL_DEBUG("libryl_sync_send:%d,%s", code, libryl_strerror(code));
    }
    uint16_t port = 0;
    const int got = libryl_sync_recv(handle, &port, g_buffer, kBufferBytes, 5000);
    if (got <= 0) {
      const int code = libryl_get_errno();
      RYL_DEBUG("libryl_sync_recv:%d,%s", code, libryl_strerror(code));
    }
    const int shown = got <= 0 ? 0 : (got < kBufferBytes ? got : kBufferBytes);
    RYL_DEBUG("revc size:%d,data:%s", got, printable(g_buffer, shown).c_str());
    struct timespec left = {1, 0};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
  }
}
