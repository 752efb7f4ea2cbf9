// Runs in the sandbox with one adapter, ryl0, 10.77.0.2/24, MAC 02:00:00:00:77:02.
#include <gtest/gtest.h>

#include "rylcomm/RylDeviceId.h"

namespace {

// The scan keys adapters by MAC and leaves loopback out, and the generator builds the local
// identifier from the one adapter's address followed by 1.1.
TEST(NetAdapters, ScanSeesTheSandboxAdapterOnly) {
  NetAdapterMap adapters = GetLocalNetAdaptersInfo();
  ASSERT_EQ(adapters.size(), 1u) << "loopback is never listed";
  const _NetAdaptersInfo& a = adapters.begin()->second;
  EXPECT_EQ(a.name, "ryl0");
  EXPECT_EQ(a.mac, "02:00:00:00:77:02");
  EXPECT_EQ(a.ip, "10.77.0.2");
  EXPECT_EQ(adapters.begin()->first, a.mac);
  CRylDeviceIdGenerator gen;
  EXPECT_EQ(ToString(gen.GetLocalDeviceId()), "10.77.0.2.1.1");
}

}  // namespace
