// A datagram as the discovery client reads it from the network: the 9-byte
// header and whatever text follows, from a fixed sender, while scanning with
// a callback.
//
// Checks: nothing throws or reads out of bounds; a reported device comes
// from a reply (cmd 1, error 0) and every field of its record is
// NUL-terminated within its 32 bytes; the sender's address is its first field.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz_util.h"
#include "rylclient/routetable/RouterTable.h"
#include "rylclient/RylScanClient.h"
#include "rylcomm/RylDeviceId.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {

int g_reported = 0;

void onDevice(_RylDevice d, void*) {
  const char* fields[] = {d.ip,          d.reserved,   d.macAddr,    d.serialNo,      d.sn,
                          d.rylDeviceId, d.rylVersion, d.yvdVersion, d.kovrinVersion, d.hostName};
  for (const char* f : fields) {
    if (memchr(f, 0, 32) == nullptr) abort();
  }
  if (strcmp(d.ip, "10.1.2.3") != 0) abort();
  ++g_reported;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CRylScanClient* client = [] {
    SetLogLevel(LIBLOG_NOTICE);
    auto* c = new CRylScanClient();
    c->attach(utility::Singleton<CRouterTable>::instance(), utility::Singleton<CRylDeviceIdGenerator>::instance());
    c->registerRylSacnEvent(onDevice, nullptr);
    c->startScan();
    return c;
  }();
  struct sockaddr_in sender = {};
  sender.sin_family = AF_INET;
  inet_pton(AF_INET, "10.1.2.3", &sender.sin_addr);
  g_reported = 0;
  client->parseReplyPacket(data, size, sender);
  if (g_reported > 0 && (size < 9 || data[0] != 1 || data[1] || data[2] || data[3] || data[4])) abort();
  return 0;
}
