/*
 * Drives request handlers through TaskMsgRouterCallBack, the entry point a loop thread uses, and
 * checks what each task writes back on a fake connection that records replies. The fixture owns
 * one Recorder whose plain list holds the (port, payload) pairs sent, and each case clears it
 * first. EchoTask must return any payload unchanged. DeviceInfoTask reads an 8-byte group and
 * offset prefix, answers reads, stores an uploaded serial and logs rejected requests. A last test
 * runs six threads against one EchoTask.
 */
#include "rylserver/task/TaskHandler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_connection.h"
#include "rylserver/sysinfo/SystemInfo.h"
#include "stdout_capture.h"
#include "utils/ObjectPoolBase.h"
#include "utils/utils_log.h"

namespace {

using Recorder = FakeConnection;

// Copies v's bytes in host order, so on a little-endian host le32(0x1000) yields 00 10 00 00, the
// layout the task parses.
std::string le32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

class TaskTest : public ::testing::Test {
 protected:
  // The device information a task reads: its own, with one adapter.
  static std::shared_ptr<CSystemInfo> makeInfo() {
    auto info = std::make_shared<CSystemInfo>();
    // The adapter source is set before Init so that Init builds the device information from this
    // one fixed adapter rather than the host's own.
    info->generator()->SetAdapterSource([] {
      NetAdapterMap m;
      _NetAdaptersInfo a;
      a.name = "eth0";
      a.mac = "02:00:00:00:00:01";
      a.ip = "10.77.0.2";
      m[a.mac] = a;
      return m;
    });
    info->generator()->Init();
    return info;
  }
  // Runs one request through the router handler as a loop thread would.
  void call(CTaskHandler* task, uint16_t port, const std::string& payload) {
    _msg_request req = {};
    req.connection = &conn;
    // The task travels as the user pointer, and req names conn as the place replies are written.
    TaskMsgRouterCallBack(port, payload.data(), static_cast<uint32_t>(payload.size()), req, task);
  }
  Recorder conn;
};

TEST_F(TaskTest, EchoAnswersWithThePayload) {
  EchoTask echo("EchoTask", 100);
  // Covers the empty payload and one of 70000 bytes, more than 65535.
  for (const std::string& p : {std::string(), std::string("hello"), std::string(70000, 'e')}) {
    conn.plain.clear();
    call(&echo, 100, p);
    ASSERT_EQ(conn.plain.size(), 1u);
    EXPECT_EQ(conn.plain[0].first, 100);
    EXPECT_EQ(conn.plain[0].second, p);
  }
}

TEST_F(TaskTest, DeviceInfoRequestTable) {
  DeviceInfoTask task("DeviceInfoTask", 101, makeInfo());
  struct Case {
    const char* name;
    std::string payload;
    bool answered;
    std::string reply;
    const char* log;
  };
  // Both numbers are read little-endian: the bytes 00 00 10 00 give 0x00100000, 1048576, an
  // unknown group. Seven bytes is one short of the prefix, and offset 0x1002 is 4098.
  const Case cases[] = {
      {"read the identifier", le32(0x1000) + le32(0x1001), true, std::string("\x0a\x4d\x00\x02\x01\x01", 6), nullptr},
      {"group in network order", std::string("\0\0\x10\0\0\0\x10\x01", 8), false, "", "invaild nIdGroup:1048576"},
      {"seven bytes", std::string(7, '\0'), false, "", "message len too small,IdGroup and IdOffset size 8 byte"},
      {"unknown offset", le32(0x1000) + le32(0x1002), false, "", "invaild Idoffset:4098 from IdGroup:4096"},
  };
  // Level 0 lets the failure lines reach stdout for StdoutCapture. The level goes back to errors
  // only after the loop.
  SetLogLevel(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn.plain.clear();
    StdoutCapture cap;
    call(&task, 101, c.payload);
    ASSERT_EQ(conn.plain.size(), c.answered ? 1u : 0u);
    if (c.answered) {
      EXPECT_EQ(conn.plain[0].second, c.reply);
    }
    if (c.log) {
      EXPECT_NE(cap.text().find(c.log), std::string::npos) << cap.text();
      EXPECT_NE(cap.text().find("CTaskHandler:DeviceInfoTask run fail"), std::string::npos);
    }
  }
  SetLogLevel(LIBLOG_ERROR);
}

TEST_F(TaskTest, SerialUploadTable) {
  auto info = makeInfo();
  DeviceInfoTask task("DeviceInfoTask", 101, info);
  auto upload = [](uint32_t n, const std::string& bytes) { return le32(0x1000) + le32(0x1003) + le32(n) + bytes; };
  struct Case {
    const char* name;
    std::string payload;
    const char* stored;
  };
  // An upload is group 0x1000, offset 0x1003, a length, then the bytes. A rejected upload still
  // gets an empty reply, and only the first accepted serial is kept.
  const Case cases[] = {
      {"no length", le32(0x1000) + le32(0x1003) + "ab", ""},
      {"length 0", upload(0, ""), ""},
      {"length beyond the bytes", upload(10, "short"), ""},
      {"longer than 32", upload(40, std::string(40, 'x')), ""},
      {"ten bytes", upload(10, "SN-0000001"), "SN-0000001"},
      {"a later upload changes nothing", upload(5, "other"), "SN-0000001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    conn.plain.clear();
    call(&task, 101, c.payload);
    ASSERT_EQ(conn.plain.size(), 1u) << "every upload is answered";
    EXPECT_EQ(conn.plain[0].second, "");
    EXPECT_EQ(info->GetSerialNo(), c.stored);
  }
}

TEST_F(TaskTest, SerialStopsAtANul) {
  auto info = makeInfo();
  DeviceInfoTask task("DeviceInfoTask", 101, info);
  // The length 6 covers all the bytes, but the stored serial ends at the embedded NUL.
  call(&task, 101, le32(0x1000) + le32(0x1003) + le32(6) + std::string("ab\0cde", 6));
  EXPECT_EQ(info->GetSerialNo(), "ab");
}

TEST_F(TaskTest, ConcurrentRequestsKeepTheirReplies) {
  EchoTask echo("EchoTask", 100);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      // Each thread records on its own connection, so a reply crossing to another request shows up
      // as a missing or different payload.
      Recorder mine;
      for (int i = 0; i < 2000; ++i) {
        std::string p = "t" + std::to_string(t) + "-" + std::to_string(i);
        _msg_request req = {};
        req.connection = &mine;
        mine.plain.clear();
        TaskMsgRouterCallBack(100, p.data(), static_cast<uint32_t>(p.size()), req, &echo);
        if (mine.plain.size() != 1 || mine.plain[0].second != p) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
