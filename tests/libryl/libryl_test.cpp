// The client C interface against the real rylserver, in the sandbox (adapter
// ryl0 10.77.0.2: the local device identifier is 10.77.0.2.1.1).
#include "ryl/libryl.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "raw_socket.h"
#include "ryl/ryl_version.h"
#include "server_process.h"
#include "stdout_capture.h"

namespace {

using namespace std::chrono_literals;

struct Events {
  std::mutex m;
  std::vector<int> codes;
  static void on(_RylDeviceId*, void* user, int event) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->codes.push_back(event);
  }
  std::vector<int> all() {
    std::lock_guard<std::mutex> lock(m);
    return codes;
  }
  bool waitFor(int event, int timeoutMs = 8000) {
    return eventually(
        [&] {
          auto c = all();
          return std::find(c.begin(), c.end(), event) != c.end();
        },
        timeoutMs, 10);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(m);
    codes.clear();
  }
};

std::string text(const _RylDeviceId& id) {
  char buf[32];
  snprintf(buf, sizeof buf, "%u.%u.%u.%u.%u.%u", id.id[0], id.id[1], id.id[2], id.id[3], id.id[4], id.id[5]);
  return buf;
}

_RylDeviceId localId() {
  uint8_t raw[6];
  EXPECT_EQ(libryl_getLocalRylDeviceId(raw), 0);
  _RylDeviceId id;
  memcpy(id.id, raw, 6);
  return id;
}

// Echo through port 100: the plain reply carries the payload.
void expectEcho(void* h, const std::string& payload) {
  ASSERT_EQ(libryl_sync_send(h, 100, 0, 0, payload.data(), static_cast<int>(payload.size()), 1000),
            static_cast<int>(payload.size()) + 29);
  std::vector<char> buf(payload.size() + 16);
  int n = libryl_sync_recv(h, nullptr, buf.data(), static_cast<int>(buf.size()), 2000);
  ASSERT_EQ(n, static_cast<int>(payload.size()));
  EXPECT_EQ(std::string(buf.data(), n), payload);
  EXPECT_EQ(libryl_get_errno(), 0);
}

class ClientApi : public ::testing::Test {
 protected:
  void SetUp() override {
    libryl_init();
    server = startRylServer();
    ASSERT_NE(server, nullptr) << "rylserver did not start";
  }
  void TearDown() override { libryl_destory(); }
  std::unique_ptr<TestProcess> server;
};

// An application sets the library's threshold with RYL_LOGLEVEL (the words
// of the "loglevel" key, or "off"); without it the default (debug) stays.
TEST(ClientLogLevel, EnvironmentSetsTheThreshold) {
  struct Case {
    const char* level;  // null: unset
    bool errorsShown;
    bool noticesShown;  // the start-up lines
    bool warned;        // the word is named as no level
  };
  const Case cases[] = {
      {nullptr, true, true, false}, {"critical", false, true, false}, {"ERROR", true, true, false},
      {"off", false, false, false}, {"OFF", false, false, false},     {"loud", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "unset");
    if (c.level) {
      setenv("RYL_LOGLEVEL", c.level, 1);
    } else {
      unsetenv("RYL_LOGLEVEL");
    }
    StdoutCapture cap;
    libryl_init();
    // No server: connecting logs an ERROR line.
    void* h = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
    if (h) libryl_releaseInstance(h);
    libryl_destory();
    std::string text = cap.text();
    cap.restore();
    EXPECT_EQ(text.find(",ERROR,") != std::string::npos, c.errorsShown) << text;
    EXPECT_EQ(text.find("librylclient Version") != std::string::npos, c.noticesShown) << text;
    if (c.noticesShown) {
      // Both start-up lines name the library call and its file.
      EXPECT_NE(text.find("[libryl,NOTICE,libryl.cpp,libryl_init,"), std::string::npos) << text;
      EXPECT_NE(text.find("]:librylclient Version " + std::to_string(RYL_VERSION_MAJOR) + "." +
                          std::to_string(RYL_VERSION_MINOR) + "." + std::to_string(RYL_VERSION_PATCH) + "\n"),
                std::string::npos)
          << text;
      EXPECT_NE(text.find("]:librylclient Compile Time:"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find("RYL_LOGLEVEL = \"loud\" is no log level") != std::string::npos, c.warned) << text;
    if (!c.noticesShown) {
      EXPECT_EQ(text, "") << "off prints nothing at all";
    }
  }
  unsetenv("RYL_LOGLEVEL");
}

// RYL_LOGLEVEL holds for the calls an application makes before libryl_init,
// or without it, too: the library reads it at its first line.
TEST(ClientLogLevel, EnvironmentHoldsBeforeInit) {
  struct Case {
    const char* level;  // null: unset
    bool debugShown;
    bool errorShown;
  };
  const Case cases[] = {{nullptr, true, true}, {"error", false, true}, {"off", false, false}, {"OFF", false, false}};
  unsetenv("RYL_LOGLEVEL");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level ? c.level : "unset");
    TestProcess::Options o;
    if (c.level) o.env = {std::string("RYL_LOGLEVEL=") + c.level};
    TestProcess probe(LOG_BEFORE_INIT_PROBE, o);
    ASSERT_TRUE(probe.wait(10000));
    const std::string out = probe.output();
    EXPECT_NE(out.find("done\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(",DEBUG,") != std::string::npos, c.debugShown) << out;
    EXPECT_EQ(out.find(",ERROR,") != std::string::npos, c.errorShown) << out;
    if (!c.errorShown) {
      EXPECT_EQ(out, "done\n") << "off prints nothing at all";
    }
  }
}

struct Received {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> items;  // topic, data
  static void onTopic(const char* topic, const char* data, uint32_t len, void* user) {
    auto* self = static_cast<Received*>(user);
    std::lock_guard<std::mutex> lock(self->m);
    self->items.emplace_back(topic ? topic : "", std::string(data, len));
    self->cv.notify_all();
  }
  bool waitFor(size_t n, int ms) {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return items.size() >= n; });
  }
};

// Through the server: one client subscribes, another publishes.
TEST_F(ClientApi, PublishAndSubscribeThroughTheServer) {
  void* sub = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  void* pub = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(pub, nullptr);
  Received got;
  ASSERT_EQ(libryl_subscribe(sub, "news", &Received::onTopic, &got), 0);
  ASSERT_EQ(libryl_loop_start(sub), 0);
  // The two connections are served apart: publish until the subscription is in place.
  for (int i = 0; i < 50 && !got.waitFor(1, 100); ++i) ASSERT_EQ(libryl_publish(pub, "news", "hello", 5), 0);
  ASSERT_TRUE(got.waitFor(1, 2000)) << "no delivery";
  {
    std::lock_guard<std::mutex> lock(got.m);
    EXPECT_EQ(got.items[0].first, "news");
    EXPECT_EQ(got.items[0].second, "hello");
  }
  ASSERT_EQ(libryl_unsubscribe(sub, "news"), 0);
  libryl_releaseInstance(pub);
  libryl_releaseInstance(sub);
}

// A topic record as a raw publisher writes it: three host-order 64-bit
// lengths, then action, topic and data, each closed by a NUL.
std::string topicRecord(const std::string& action, const std::string& topic, const std::string& data) {
  std::string r;
  for (uint64_t len : {action.size(), topic.size(), data.size()}) r += rawsock::bytesOf(&len, sizeof len);
  for (const std::string* part : {&action, &topic, &data}) r += *part + '\0';
  return r;
}

// The server takes a frame of 0xA00000 bytes, the libraries read frames
// below that: a publication whose record is 0xA00000 bytes is dropped at the
// server with an ERROR line (port 103 answers nothing), and a library
// subscriber keeps its link and gets the next publication; one byte less is
// delivered. The publisher is a raw socket, the libraries could not send it.
TEST(ClientPublication, ARecordTheLibrariesCannotReadIsDroppedAtTheServer) {
  std::ofstream("/opt/ryl/libryl.ini") << "[rylserver]\nloglevel = error\n";
  libryl_init();
  auto server = startRylServer();
  ASSERT_NE(server, nullptr) << "rylserver did not start";
  Events events;
  Received got;
  void* sub = libryl_createInstanceEx(nullptr, LIBRYL_CONN_UNIX_DOMAIN, 1000, &Events::on, &events);
  ASSERT_NE(sub, nullptr);
  // Released on every way out: its loop calls into events and got.
  std::unique_ptr<void, int (*)(void*)> subscriber(sub, &libryl_releaseInstance);
  ASSERT_EQ(libryl_subscribe(sub, "big", &Received::onTopic, &got), 0);
  ASSERT_EQ(libryl_loop_start(sub), 0);
  const int pub = rawsock::tcpConnect(9999);
  ASSERT_GE(pub, 0);
  const std::string ready = rawsock::plainFrame(103, topicRecord("pub", "big", "ready"));
  for (int i = 0; i < 50 && !got.waitFor(1, 100); ++i) ASSERT_TRUE(rawsock::writeAll(pub, ready));
  ASSERT_TRUE(got.waitFor(1, 2000)) << "the subscription is not in place";
  // A topic is delivered in order: once this one is in, no "ready" follows.
  ASSERT_TRUE(rawsock::writeAll(pub, rawsock::plainFrame(103, topicRecord("pub", "big", "settled"))));
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard<std::mutex> lock(got.m);
        return got.items.back().second == "settled";
      },
      5000, 10));
  events.clear();
  struct Case {
    uint32_t record;  // the frame's len: the record's bytes
    bool delivered;
  };
  const Case cases[] = {{0xA00000u - 1, true}, {0xA00000u, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    size_t before;
    {
      std::lock_guard<std::mutex> lock(got.m);
      before = got.items.size();
    }
    // "pub", "big" and the three lengths and NULs take 33 bytes.
    const std::string data(c.record - 33, 'd');
    const std::string record = topicRecord("pub", "big", data);
    ASSERT_EQ(record.size(), c.record);
    const std::string after = "after " + std::to_string(c.record);
    ASSERT_TRUE(rawsock::writeAll(
        pub, rawsock::plainFrame(103, record) + rawsock::plainFrame(103, topicRecord("pub", "big", after))));
    ASSERT_TRUE(got.waitFor(before + (c.delivered ? 2 : 1), 20000)) << "the next publication did not arrive";
    {
      std::lock_guard<std::mutex> lock(got.m);
      ASSERT_EQ(got.items.size(), before + (c.delivered ? 2 : 1));
      if (c.delivered) {
        EXPECT_TRUE(got.items[before].second == data) << got.items[before].second.size();
      }
      EXPECT_EQ(got.items.back().second, after);
    }
    EXPECT_TRUE(events.all().empty()) << "the subscriber's link dropped";
  }
  const std::string line =
      "pubsub publication of 10485760 bytes dropped: subscribers read frames of less than 10485760 bytes";
  EXPECT_NE(server->waitFor(line, 5000), std::string::npos) << server->output();
  close(pub);
  subscriber.reset();
  libryl_destory();
}

// A single-threaded client that writes 16 MiB of requests before it reads
// (but one reply, halfway): every send goes through within its time-out (the
// server reads on while its replies wait), every reply comes back in order,
// and the link stays.
TEST_F(ClientApi, SixteenMiBOfRequestsBeforeTheFirstReadAreAllAnswered) {
  for (int type : {LIBRYL_CONN_UNIX_DOMAIN, LIBRYL_CONN_TCP}) {
    SCOPED_TRACE(type);
    _RylDeviceId id = localId();
    void* h = libryl_createInstance(type == LIBRYL_CONN_TCP ? &id : nullptr, type);
    ASSERT_NE(h, nullptr);
    const int payload = (1 << 20) - 29;  // one MiB on the wire
    std::vector<std::string> sent;
    std::vector<char> buf(static_cast<size_t>(payload) + 16);
    int read = 0;
    for (int i = 0; i < 16; ++i) {
      sent.emplace_back(static_cast<size_t>(payload), static_cast<char>('a' + i));
      ASSERT_EQ(libryl_sync_send(h, 100, 0, 0, sent.back().data(), payload, 1000), payload + 29) << "request " << i;
      // Halfway, one reply is read: a peer that read once and then writes
      // on is not held to the mark of a peer that reads.
      if (i == 7) {
        ASSERT_EQ(libryl_sync_recv(h, nullptr, buf.data(), static_cast<int>(buf.size()), 5000), payload);
        EXPECT_TRUE(std::string(buf.data(), static_cast<size_t>(payload)) == sent[0]);
        ++read;
      }
    }
    for (int i = read; i < 16; ++i) {
      const int n = libryl_sync_recv(h, nullptr, buf.data(), static_cast<int>(buf.size()), 5000);
      ASSERT_EQ(n, payload) << "reply " << i;
      EXPECT_TRUE(std::string(buf.data(), static_cast<size_t>(n)) == sent[i]) << "reply " << i << " out of order";
    }
    expectEcho(h, "the link stays");
    libryl_releaseInstance(h);
  }
}

// A connection waiting for a reply with libryl_sync_recv that also
// subscribed: a delivery goes to its topic callback, never back as the reply.
TEST_F(ClientApi, DeliveryIsNeverTakenForAReply) {
  void* h = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  void* pub = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  Received got;
  ASSERT_EQ(libryl_subscribe(h, "mixed", &Received::onTopic, &got), 0);
  expectEcho(h, "the subscription is in place");
  ASSERT_EQ(libryl_publish(pub, "mixed", "not a reply", 11), 0);
  std::this_thread::sleep_for(300ms);  // the delivery waits on h's socket before the echo
  expectEcho(h, "the reply");
  ASSERT_TRUE(got.waitFor(1, 2000));
  EXPECT_EQ(got.items[0].second, "not a reply");
  libryl_releaseInstance(pub);
  libryl_releaseInstance(h);
}

// A new server knows none of the connection's topics: the connection
// subscribes again when it reconnects.
TEST_F(ClientApi, SubscribesAgainAfterTheServerRestarts) {
  _RylDeviceId id = localId();
  void* sub = libryl_createInstanceEx(&id, LIBRYL_CONN_TCP, 1000, nullptr, nullptr);
  ASSERT_NE(sub, nullptr);
  Received got;
  ASSERT_EQ(libryl_subscribe(sub, "again", &Received::onTopic, &got), 0);
  ASSERT_EQ(libryl_reconnect_delay_set(sub, 1), 0);
  ASSERT_EQ(libryl_loop_start(sub), 0);
  server->kill(SIGKILL);
  ASSERT_TRUE(server->wait(15000));
  server = startRylServer();
  ASSERT_NE(server, nullptr);
  void* pub = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  for (int i = 0; i < 100 && !got.waitFor(1, 100); ++i) libryl_publish(pub, "again", "back", 4);
  ASSERT_TRUE(got.waitFor(1, 2000)) << "no delivery after the restart";
  {
    std::lock_guard<std::mutex> lock(got.m);
    EXPECT_EQ(got.items[0].second, "back");
  }
  libryl_releaseInstance(pub);
  libryl_releaseInstance(sub);
}

// Copies of the listening sockets of process pid (pidfd_getfd), open after
// it has died, as a command it was starting holds them until its exec
// (see rylServerGone).
class LingeringListeners {
 public:
  explicit LingeringListeners(pid_t pid) {
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return;
    if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
      while (struct dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, atoi(e->d_name), 0));
        if (fd < 0) continue;
        int listening = 0;
        socklen_t len = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening) {
          m_fds.push_back(fd);
        } else {
          close(fd);
        }
      }
      closedir(d);
    }
    close(pidfd);
  }
  ~LingeringListeners() { release(); }
  LingeringListeners(const LingeringListeners&) = delete;
  LingeringListeners& operator=(const LingeringListeners&) = delete;
  size_t count() const { return m_fds.size(); }
  void release() {
    for (int fd : m_fds) close(fd);
    m_fds.clear();
  }

 private:
  std::vector<int> m_fds;
};

// The killed server's listeners outlive it for a while, accepting with
// nobody to serve them: the subscriber's first reconnection lands on one
// and is reset when they go. It subscribes again on its next connection,
// and the restart waits for them to go, so the new server starts (instead
// of taking them for a running server) and the publisher reaches it.
TEST_F(ClientApi, SubscribesAgainWhenTheKilledServersListenersLinger) {
  _RylDeviceId id = localId();
  void* sub = libryl_createInstanceEx(&id, LIBRYL_CONN_TCP, 1000, nullptr, nullptr);
  ASSERT_NE(sub, nullptr);
  Received got;
  ASSERT_EQ(libryl_subscribe(sub, "lingering", &Received::onTopic, &got), 0);
  ASSERT_EQ(libryl_reconnect_delay_set(sub, 1), 0);
  ASSERT_EQ(libryl_loop_start(sub), 0);
  LingeringListeners held(server->pid());
  if (held.count() < 2) GTEST_SKIP() << "the server's listeners cannot be copied here (pidfd_getfd)";
  server->kill(SIGKILL);
  ASSERT_TRUE(server->wait(15000));
  const int knock = rawsock::unixConnect("/var/tmp/ryl/rylserver");
  EXPECT_GE(knock, 0) << "the killed server's unix listener does not accept";
  if (knock >= 0) close(knock);
  {
    // Longer than the subscriber's reconnect interval, so that its first
    // reconnection finds them.
    std::thread lingering([&held] {
      std::this_thread::sleep_for(1500ms);
      held.release();
    });
    server = startRylServer();
    lingering.join();
  }
  ASSERT_NE(server, nullptr);
  void* pub = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(pub, nullptr);
  for (int i = 0; i < 100 && !got.waitFor(1, 100); ++i) libryl_publish(pub, "lingering", "after", 5);
  ASSERT_TRUE(got.waitFor(1, 2000)) << "no delivery after the restart";
  {
    std::lock_guard<std::mutex> lock(got.m);
    EXPECT_EQ(got.items[0].second, "after");
  }
  libryl_releaseInstance(pub);
  libryl_releaseInstance(sub);
}

// Stopping a receive thread cuts its wait for data short: releasing twenty
// idle looping handles takes no second each (their waits last one second),
// and a handle whose loop was stopped and started again still receives.
TEST_F(ClientApi, StoppingAReceiveThreadDoesNotWaitOutItsWait) {
  std::vector<void*> handles;
  for (int i = 0; i < 20; ++i) {
    void* h = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(libryl_loop_start(h), 0);
    handles.push_back(h);
  }
  std::this_thread::sleep_for(100ms);  // every thread is inside its wait
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 1; i < handles.size(); ++i) EXPECT_EQ(libryl_releaseInstance(handles[i]), 0);
  const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  EXPECT_LT(tookMs.count(), 4000) << "each release waited for its receive thread's wait to run out";

  void* h = handles[0];
  ASSERT_EQ(libryl_loop_stop(h), 0);
  ASSERT_EQ(libryl_loop_start(h), 0);
  Received got;
  ASSERT_EQ(libryl_subscribe(h, "restarted", &Received::onTopic, &got), 0);
  void* pub = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  for (int i = 0; i < 50 && !got.waitFor(1, 100); ++i) libryl_publish(pub, "restarted", "still here", 10);
  EXPECT_TRUE(got.waitFor(1, 2000)) << "the restarted loop receives nothing";
  libryl_releaseInstance(pub);
  libryl_releaseInstance(h);
}

TEST_F(ClientApi, TcpAndUnixConnectionsEcho) {
  _RylDeviceId id = localId();
  EXPECT_EQ(text(id), "10.77.0.2.1.1");
  Events events;
  void* tcp = libryl_createInstanceEx(&id, LIBRYL_CONN_TCP, 1000, &Events::on, &events);
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(events.all(), (std::vector<int>{2, 1})) << "events come before the call returns";
  expectEcho(tcp, "hello");
  expectEcho(tcp, std::string(70000, 'x'));
  void* local = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(local, nullptr);
  expectEcho(local, "over the unix socket");
  EXPECT_EQ(libryl_releaseInstance(tcp), 0);
  EXPECT_EQ(libryl_releaseInstance(local), 0);
}

TEST_F(ClientApi, UnroutedPortAnswers4102) {
  void* h = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(libryl_sync_send(h, 4321, 1, 2, "q", 1, 1000), 30);
  char buf[16];
  EXPECT_EQ(libryl_sync_recv(h, nullptr, buf, sizeof buf, 2000), -1);
  EXPECT_EQ(libryl_get_errno(), 4102);
  // The next request on the same link works.
  expectEcho(h, "after");
}

TEST_F(ClientApi, ConnectionTypeTable) {
  _RylDeviceId id = localId();
  struct Case {
    int type;
    bool withId;
    bool made;
    int error;
  };
  const Case cases[] = {{1, true, false, 4107}, {2, true, false, 4107},  {3, true, false, 4107}, {0, true, true, 0},
                        {7, true, true, 0},     {0, false, false, 4097}, {4, false, true, 0},    {4, true, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.type) + (c.withId ? " with id" : " without id"));
    void* h = libryl_createInstanceEx(c.withId ? &id : nullptr, c.type, 500, nullptr, nullptr);
    EXPECT_EQ(h != nullptr, c.made);
    EXPECT_EQ(libryl_get_errno(), c.error);
    if (h) {
      expectEcho(h, "t");
      libryl_releaseInstance(h);
    }
  }
}

TEST_F(ClientApi, ReleaseTwiceAndUnknownHandles) {
  void* h = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(libryl_releaseInstance(h), 0);
  EXPECT_EQ(libryl_get_errno(), 0);
  EXPECT_EQ(libryl_releaseInstance(h), 8193);
  EXPECT_EQ(libryl_get_errno(), 8193);
  int dummy;
  void* bogus = &dummy;
  const std::pair<const char*, int> calls[] = {
      {"reconnect_delay_set", libryl_reconnect_delay_set(bogus, 1)},
      {"loop_start", libryl_loop_start(bogus)},
      {"loop_stop", libryl_loop_stop(bogus)},
      {"register", libryl__registerRouterEvent(bogus, 5, nullptr, nullptr)},
      {"unregister", libryl__unregisterRouterEvent(bogus, 5)},
      {"publish", libryl_publish(bogus, "t", "d", 1)},
      {"subscribe", libryl_subscribe(bogus, "t", nullptr, nullptr)},
      {"unsubscribe", libryl_unsubscribe(bogus, "t")},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second, 8193);
  }
  EXPECT_EQ(libryl_sync_send(bogus, 100, 0, 0, "x", 1, 100), -1);
  EXPECT_EQ(libryl_get_errno(), 8193);
  char buf[4];
  EXPECT_EQ(libryl_sync_recv(bogus, nullptr, buf, 4, 100), -1);
  EXPECT_EQ(libryl_get_errno(), 8193);
  EXPECT_EQ(libryl_reconnect(bogus, 100), 0);
  EXPECT_EQ(libryl_get_errno(), 8193);
  EXPECT_EQ(libryl_sync_send(bogus, 100, 0, 0, "x", 0, 100), -1);
  EXPECT_EQ(libryl_get_errno(), 8199) << "the length is checked first";
}

TEST_F(ClientApi, NullArgumentsAreRefused) {
  void* h = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(h, nullptr);
  _RylDeviceId id;
  int major = 0;
  const std::pair<const char*, int> calls[] = {
      {"makeRylDeviceId text", libryl_makeRylDeviceId(nullptr, &id)},
      {"makeRylDeviceAddr text", libryl_makeRylDeviceAddr(nullptr, 1, nullptr)},
      {"getLocalRylDeviceId", libryl_getLocalRylDeviceId(nullptr)},
      {"getRemoteRylDeviceId out", libryl_getRemoteRylDeviceId("127.0.0.1", 100, nullptr)},
      {"getRemoteRylDeviceId ip", libryl_getRemoteRylDeviceId(nullptr, 100, &id)},
      {"version", libryl_version(&major, nullptr, nullptr)},
      {"publish topic", libryl_publish(h, nullptr, "d", 1)},
      {"publish data", libryl_publish(h, "t", nullptr, 3)},
      {"subscribe topic", libryl_subscribe(h, nullptr, nullptr, nullptr)},
      {"unsubscribe topic", libryl_unsubscribe(h, nullptr)},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.first);
    EXPECT_EQ(c.second, 8196);
  }
  EXPECT_EQ(libryl_sync_send(h, 100, 0, 0, nullptr, 4, 100), -1);
  EXPECT_EQ(libryl_get_errno(), 8196);
  EXPECT_EQ(libryl_sync_recv(h, nullptr, nullptr, 4, 100), -1);
  EXPECT_EQ(libryl_get_errno(), 8196);
  // The identifier-making calls do nothing with a null out.
  EXPECT_EQ(libryl_makeRylDeviceId("1.2.3.4.5.6", nullptr), 0);
  EXPECT_EQ(libryl_makeRylDeviceAddr("1.2.3.4.5.6", 9, nullptr), 0);
  _RylDeviceAddr addr;
  EXPECT_EQ(libryl_makeRylDeviceAddr("1.2.3.4.5.6", 70000, &addr), 0);
  EXPECT_EQ(text(addr.id), "1.2.3.4.5.6");
  EXPECT_EQ(addr.port, static_cast<uint16_t>(70000));
  EXPECT_EQ(libryl_makeRylDeviceId("1.2.3.4.5", &id), 0);
  EXPECT_EQ(text(id), "0.0.0.0.0.0");
}

TEST_F(ClientApi, ReconnectOnAWorkingLinkChangesNothing) {
  Events events;
  void* h = libryl_createInstanceEx(nullptr, LIBRYL_CONN_UNIX_DOMAIN, 500, &Events::on, &events);
  ASSERT_NE(h, nullptr);
  events.clear();
  EXPECT_EQ(libryl_reconnect(h, 0), 1);
  EXPECT_TRUE(events.all().empty()) << "no new connect, no events";
  expectEcho(h, "still the same link");
}

TEST_F(ClientApi, ReconnectsAfterTheServerRestarts) {
  _RylDeviceId id = localId();
  Events events;
  void* h = libryl_createInstanceEx(&id, LIBRYL_CONN_TCP, 1000, &Events::on, &events);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(libryl_reconnect_delay_set(h, 1), 0);
  ASSERT_EQ(libryl_loop_start(h), 0);
  server->kill(SIGKILL);
  ASSERT_TRUE(server->wait(15000));
  ASSERT_TRUE(events.waitFor(5));
  // Cleared before the start: the receive thread may be back before the
  // start returns.
  events.clear();
  server = startRylServer();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(events.waitFor(1, 10000)) << "the receive thread reconnects";
  ASSERT_EQ(libryl_loop_stop(h), 0);
  expectEcho(h, "back");
}

TEST_F(ClientApi, CallsFromTheReceiveThreadThatWouldJoinItAreRefused) {
  void* h = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(h, nullptr);
  struct Ctx {
    void* handle;
    std::atomic<int> stopResult{-1}, releaseResult{-1}, stopErrno{-1};
  };
  static Ctx ctx;
  ctx.handle = h;
  auto handler = [](uint16_t, const char*, uint32_t, void*) {
    ctx.stopResult = libryl_loop_stop(ctx.handle);
    ctx.stopErrno = libryl_get_errno();
    ctx.releaseResult = libryl_releaseInstance(ctx.handle);
  };
  ASSERT_EQ(libryl__registerRouterEvent(h, 100, handler, nullptr), 0);
  ASSERT_EQ(libryl__registerRouterEvent(h, 103, handler, nullptr), 4103);
  ASSERT_EQ(libryl_loop_start(h), 0);
  ASSERT_EQ(libryl_sync_send(h, 100, 0, 0, "x", 1, 1000), 30);
  EXPECT_TRUE(eventually([&] { return ctx.releaseResult.load() != -1; }, 10000, 10)) << "the handler never ran";
  EXPECT_EQ(ctx.stopResult.load(), 8196);
  EXPECT_EQ(ctx.stopErrno.load(), 8196);
  EXPECT_EQ(ctx.releaseResult.load(), 8196);
  EXPECT_EQ(libryl__unregisterRouterEvent(h, 100), 0);
  EXPECT_EQ(libryl__unregisterRouterEvent(h, 100), 4102);
  EXPECT_EQ(libryl_releaseInstance(h), 0) << "from an application thread it works";
}

// While its receive thread runs, a connection's stream is that thread's: a
// libryl_sync_recv from the application's thread is refused with 8196 and
// reads nothing, and the replies keep reaching the handler.
TEST_F(ClientApi, SyncRecvBesideARunningLoopIsRefusedAndTakesNothing) {
  void* h = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  ASSERT_NE(h, nullptr);
  static std::atomic<int> handled{0};
  handled = 0;
  auto handler = [](uint16_t, const char*, uint32_t, void*) { ++handled; };
  ASSERT_EQ(libryl__registerRouterEvent(h, 100, handler, nullptr), 0);
  ASSERT_EQ(libryl_loop_start(h), 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(libryl_sync_send(h, 100, 0, 0, "echo", 4, 1000), 33);
    char buf[64];
    EXPECT_EQ(libryl_sync_recv(h, nullptr, buf, sizeof buf, 50), -1);
    EXPECT_EQ(libryl_get_errno(), 8196);
  }
  EXPECT_TRUE(eventually([] { return handled.load() == 20; }, 10000, 10)) << handled.load() << " of 20 handled";
  ASSERT_EQ(libryl_loop_stop(h), 0);
  // Without the loop the application reads again.
  ASSERT_EQ(libryl_sync_send(h, 100, 0, 0, "echo", 4, 1000), 33);
  char buf[64];
  EXPECT_EQ(libryl_sync_recv(h, nullptr, buf, sizeof buf, 2000), 4);
  libryl_releaseInstance(h);
}

TEST_F(ClientApi, ReleaseRacingASend) {
  for (int round = 0; round < 20; ++round) {
    void* h = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
    ASSERT_NE(h, nullptr);
    std::atomic<bool> go{true};
    std::thread sender([&] {
      while (go) {
        if (libryl_sync_send(h, 100, 0, 0, "race", 4, 200) == -1 && libryl_get_errno() == 8193) break;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    EXPECT_EQ(libryl_releaseInstance(h), 0);
    go = false;
    sender.join();
  }
}

TEST_F(ClientApi, UnixConnectionsLeaveNothingInTmp) {
  std::set<std::string> before, after;
  auto list = [](std::set<std::string>& out) {
    DIR* d = opendir("/tmp");
    while (struct dirent* e = readdir(d)) out.insert(e->d_name);
    closedir(d);
  };
  list(before);
  void* a = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  void* b = libryl_createInstance(nullptr, LIBRYL_CONN_UNIX_DOMAIN);
  expectEcho(a, "a");
  expectEcho(b, "b");
  list(after);
  EXPECT_EQ(before, after);
}

TEST_F(ClientApi, RemoteIdentifierFromTheRealServer) {
  _RylDeviceId id;
  EXPECT_EQ(libryl_getRemoteRylDeviceId("127.0.0.1", 1000, &id), 0);
  EXPECT_EQ(text(id), "10.77.0.2.1.1");
  _RylDeviceId again;
  EXPECT_EQ(RylGetRemoteDeviceId("127.0.0.1", &again, 1000), 0);
  EXPECT_EQ(text(again), "10.77.0.2.1.1");
}

TEST(ClientApiNoServer, RemoteIdentifierQueryAndSpoofedReplies) {
  int fake = rawsock::udpSocket();
  // The fake answers from 127.0.0.1:38898, as the server would.
  close(fake);
  fake = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(38898);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(bind(fake, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr), 0);
  std::string query;
  std::thread peer([&] {
    char buf[64];
    struct sockaddr_in from = {};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fake, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &len);
    query.assign(buf, n > 0 ? n : 0);
    // A reply from another port, then one of the wrong length, then the real one.
    int other = rawsock::udpSocket();
    std::string spoof = rawsock::rylHeader(0, 101, 6) + std::string("\x06\x06\x06\x06\x06\x06", 6);
    sendto(other, spoof.data(), spoof.size(), 0, reinterpret_cast<struct sockaddr*>(&from), len);
    close(other);
    std::string longer = rawsock::rylHeader(0, 101, 7) + std::string("\x07\x07\x07\x07\x07\x07\x07", 7);
    sendto(fake, longer.data(), longer.size(), 0, reinterpret_cast<struct sockaddr*>(&from), len);
    std::string wrongPort = rawsock::rylHeader(0, 100, 6) + std::string("\x05\x05\x05\x05\x05\x05", 6);
    sendto(fake, wrongPort.data(), wrongPort.size(), 0, reinterpret_cast<struct sockaddr*>(&from), len);
    std::string real = rawsock::rylHeader(0, 101, 6) + std::string("\x0a\x01\x02\x03\x01\x01", 6);
    sendto(fake, real.data(), real.size(), 0, reinterpret_cast<struct sockaddr*>(&from), len);
  });
  _RylDeviceId id;
  EXPECT_EQ(libryl_getRemoteRylDeviceId("127.0.0.1", 2000, &id), 0);
  peer.join();
  EXPECT_EQ(text(id), "10.1.2.3.1.1");
  EXPECT_EQ(query, rawsock::rylHeader(0, 101, 8) + rawsock::le32(0x1000) + rawsock::le32(0x1001));
  // Nobody answers: 4108 after the time.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(libryl_getRemoteRylDeviceId("127.0.0.1", 300, &id), 4108);
  EXPECT_EQ(libryl_get_errno(), 4108);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  close(fake);
}

TEST(ClientApiNoServer, ConnectFailureStillGivesAHandle) {
  Events events;
  void* h = libryl_createInstanceEx(nullptr, LIBRYL_CONN_UNIX_DOMAIN, 10, &Events::on, &events);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(events.all(), (std::vector<int>{2, 6}));
  EXPECT_EQ(libryl_sync_send(h, 100, 0, 0, "x", 1, 100), -1);
  EXPECT_EQ(libryl_get_errno(), 5);
  EXPECT_EQ(libryl_reconnect(h, 0), 0);
  EXPECT_EQ(events.all(), (std::vector<int>{2, 6, 2, 6}));
  EXPECT_EQ(libryl_releaseInstance(h), 0);
}

TEST(ClientApiNoServer, ErrorTextsAndPerThreadErrors) {
  const std::pair<int, const char*> texts[] = {{0, "No Error"},
                                               {1, "connect Success"},
                                               {2, "connection pending"},
                                               {3, "no connection"},
                                               {4103, "router port alaready register"},
                                               {8199, "invaild buff length"},
                                               {16387, "component already register,ryl server refuse register"},
                                               {-5, "Unknown error code"},
                                               {9, "Unknown error code"}};
  for (const auto& t : texts) {
    SCOPED_TRACE(t.first);
    EXPECT_STREQ(libryl_strerror(t.first), t.second);
    EXPECT_STREQ(LibrylGetErrorString(t.first), t.second);
  }
  int a = -1, b = -1;
  std::thread ta([&] {
    int dummy;
    libryl_releaseInstance(&dummy);
    std::this_thread::sleep_for(20ms);
    a = libryl_get_errno();
  });
  std::thread tb([&] {
    libryl_createInstance(nullptr, 2);
    std::this_thread::sleep_for(20ms);
    b = libryl_get_errno();
  });
  ta.join();
  tb.join();
  EXPECT_EQ(a, 8193);
  EXPECT_EQ(b, 4107);
  int major, minor, patch;
  EXPECT_EQ(libryl_version(&major, &minor, &patch), 0);
  EXPECT_EQ(major * 100 + minor * 10 + patch, 20);
}

}  // namespace
