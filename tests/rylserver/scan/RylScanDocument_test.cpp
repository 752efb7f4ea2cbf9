// The discovery command's bytes and the reply document of a device with
// more adapters than one datagram can describe.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "rylcomm/RylDeviceId.h"
#include "rylserver/scan/RylScanServer.h"
#include "rylserver/sysinfo/SystemInfo.h"
#include "utf8_check.h"
#include "utils/comm.h"
#include "utils/Json.h"

namespace {

TEST(ScanCommand, NineBytesInNetworkOrder) {
  _RylScanCommand request;
  request.cmd = 2;
  request.stamp = 0x11223344;
  uint8_t b[9];
  request.encode(b);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(b), 9), std::string("\x02\0\0\0\0\x11\x22\x33\x44", 9));
  _RylScanCommand back;
  EXPECT_FALSE(back.decode(b, 8));
  ASSERT_TRUE(back.decode(b, 9));
  EXPECT_EQ(back.cmd, 2);
  EXPECT_EQ(back.errId, 0u);
  EXPECT_EQ(back.stamp, 0x11223344u);
}

// 3000 adapters: the document keeps as many frames as one datagram holds,
// and stays a whole document with its digest.
TEST(ScanDocument, StaysWithinOneDatagram) {
  auto info = std::make_shared<CSystemInfo>();
  info->generator()->SetAdapterSource([] {
    NetAdapterMap many;
    for (int i = 0; i < 3000; ++i) {
      std::string name = "eth" + std::to_string(i);
      many[name] = _NetAdaptersInfo{0, "02:00:00:00:00:01", name,
                                    "10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1"};
    }
    return many;
  });
  info->generator()->Init();
  CRylScanServer responder(info, false);
  struct sockaddr_in asker = {};
  asker.sin_family = AF_INET;
  inet_pton(AF_INET, "10.0.0.9", &asker.sin_addr);
  const std::string text = responder.packetRylServerInfo(0, asker);
  EXPECT_LE(text.size() + 9, kRylScanMaxDatagram);
  libryl::json::Json doc;
  ASSERT_NO_THROW(doc.parse(text));
  const int frames = doc.get("frames").size();
  EXPECT_GT(frames, 500);
  EXPECT_LT(frames, 3000);
  EXPECT_EQ(doc.get("device").get("clientIp").asString(), "10.0.0.9");
  EXPECT_EQ(doc.get("md5").asString().size(), 32u);
}

// Adapter names are bytes the kernel took from whoever named the interface:
// the document describing them is valid UTF-8 all the same, and its digest
// is over the text as sent.
TEST(ScanDocument, AdapterNamesThatAreNotUtf8) {
  auto info = std::make_shared<CSystemInfo>();
  info->generator()->SetAdapterSource([] {
    NetAdapterMap adapters;
    adapters["eth\xff"] = _NetAdaptersInfo{0, "02:00:00:00:00:01", "eth\xff", "10.0.0.1"};
    adapters["w\xc3\xa9\xe2\x82"] = _NetAdaptersInfo{0, "02:00:00:00:00:02", "w\xc3\xa9\xe2\x82", "10.0.1.1"};
    return adapters;
  });
  info->generator()->Init();
  CRylScanServer responder(info, false);
  struct sockaddr_in asker = {};
  asker.sin_family = AF_INET;
  inet_pton(AF_INET, "10.0.0.9", &asker.sin_addr);
  const std::string text = responder.packetRylServerInfo(0, asker);
  EXPECT_TRUE(utf8check::valid(text)) << ::testing::PrintToString(text);
  libryl::json::Json doc;
  ASSERT_NO_THROW(doc.parse(text));
  const libryl::json::Json& frames = doc.get("frames");
  ASSERT_EQ(frames.size(), 2);
  std::map<std::string, std::string> nameByIp;
  for (int i = 0; i < frames.size(); ++i) {
    nameByIp[frames.get(i).get("frameIp").asString()] = frames.get(i).get("frame").asString();
  }
  EXPECT_EQ(nameByIp["10.0.0.1"], "eth\xef\xbf\xbd");
  EXPECT_EQ(nameByIp["10.0.1.1"], "w\xc3\xa9\xef\xbf\xbd");
  std::string device = doc.get("device").toString();
  EXPECT_NE(text.find(device), std::string::npos);
  EXPECT_EQ(doc.get("md5").asString(), CComm::GetMd5(device));
}

}  // namespace
