/*
 * Checks the error-code lookup: ErrorCodeText gives each known code a fixed message and any other
 * code "Unknown error code", kErrorCodeTable is a list of rows closed by a row with code -1, and
 * tlsErrno is a per-thread value that starts at 0 in each new thread. The texts are compared byte
 * for byte, so any change to a message, spelling included, breaks the first test.
 */
#include "rylcomm/ErrorCode.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(ErrorCode, TextsAreExact) {
  // The last five rows probe codes outside the table: 9 just past the first block, a negative
  // code, a large one, and 4113 and 12295, each one past the highest code of its block; all must
  // fall through to the unknown text.
  const std::pair<int, const char*> cases[] = {
      {0, "No Error"},
      {1, "connect Success"},
      {2, "connection pending"},
      {3, "no connection"},
      {4, "connect refuse"},
      {5, "alaready disconnect"},
      {6, "connect timeout"},
      {7, "host unreachable"},
      {8, "auth continue"},
      {4097, "invaild Ryl Device Id"},
      {4098, "invaild Id Group"},
      {4099, "invaild Id Offset"},
      {4100, "Invalid packet length"},
      {4101, "invaild port,port is 1-65535"},
      {4102, "router port not register"},
      {4103, "router port alaready register"},
      {4104, "recv message timeout"},
      {4105, "unknown cmdId"},
      {4106, "unknown topic"},
      {4107, "no support protocol"},
      {4108, "packet length too small"},
      {4109, "packet length too long"},
      {4110, "serialized error"},
      {4111, "deserialized error"},
      {4112, "ryl header length not match from buff recv"},
      {8193, "invaild handler"},
      {8194, "invaild netadapter"},
      {8195, "init resource fail"},
      {8196, "invaild input param"},
      {8197, "ryl server not runing"},
      {8198, "invaild request cmd"},
      {8199, "invaild buff length"},
      {8200, "no memory"},
      {8201, "disk is full"},
      {12288, "create file fail"},
      {12289, "open file fail"},
      {12290, "file not exist"},
      {12291, "read file buffer fail"},
      {12292, "write file buffer fail"},
      {12293, "invaild file handler"},
      {12294, "transfer fault,network error"},
      {16385, "component not register"},
      {16386, "connect rylserver timeout"},
      {16387, "component already register,ryl server refuse register"},
      {9, "Unknown error code"},
      {-1, "Unknown error code"},
      {100000, "Unknown error code"},
      {4113, "Unknown error code"},
      {12295, "Unknown error code"},
  };
  for (const auto& c : cases) {
    // One loop covers every code, so the trace names the code that failed.
    SCOPED_TRACE(c.first);
    // EXPECT_STREQ compares contents, so the lookup may return any pointer as long as the text
    // matches.
    EXPECT_STREQ(ErrorCodeText(c.first), c.second);
  }
}

TEST(ErrorCode, TableEndsWithTheUnknownRow) {
  int rows = 0;
  const ErrorCodeRow* row = kErrorCodeTable;
  // Counts rows up to the one whose code is -1; the 44 known codes of the previous test (9 + 16 +
  // 9 + 7 + 3) must all come before it, and that closing row carries the unknown text.
  for (; row->code != -1; ++row) ++rows;
  EXPECT_EQ(rows, 44);
  EXPECT_STREQ(row->text, "Unknown error code");
}

TEST(ErrorCode, EachThreadHasItsOwnErrno) {
  int seenA = -1, seenB = -1, fresh = -1;
  // Both threads write different values and sleep so their writes overlap in time; with one shared
  // variable, a thread would read the other's value after waking.
  std::thread a([&] {
    tlsErrno = 4102;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seenA = tlsErrno;
  });
  std::thread b([&] {
    tlsErrno = 8193;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seenB = tlsErrno;
  });
  a.join();
  b.join();
  // A thread started after both have finished must see 0, the starting value of its own copy.
  std::thread c([&] { fresh = tlsErrno; });
  c.join();
  EXPECT_EQ(seenA, 4102);
  EXPECT_EQ(seenB, 8193);
  EXPECT_EQ(fresh, 0);
}

}  // namespace
