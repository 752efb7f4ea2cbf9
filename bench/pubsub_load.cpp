// Publish/subscribe load: one publisher, FANOUT subscribers of one topic,
// each through its broker's own client library (libryl for rylserver,
// libmosquitto at QoS 0 for an MQTT broker), every subscriber on its own
// receive thread. Every run is bounded, checks every byte and the order of
// every delivery, and exits non-zero on a lost, damaged or reordered one.
//
//   pubsub_load lat  BROKER FANOUT SIZE COUNT OUTFILE
//       one publication in flight: the next goes out once every subscriber
//       has the last; appends one delivery latency (us) per line
//   pubsub_load tput BROKER FANOUT SIZE SECONDS WINDOW OUTFILE [PID]
//       the publisher runs at most WINDOW publications ahead of the slowest
//       subscriber; appends "delivered published seconds broker-cpu-ns"
//
// BROKER: ryl (rylserver over TCP, the local device) or mqtt:PORT (an MQTT
// broker on 127.0.0.1).
#include <dirent.h>
#include <mosquitto.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"
#include "ryl/libryl.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kTopic = "bench/topic";
constexpr int kWaitMs = 5000;
// seq, kind, send time; the rest of the payload depends on seq.
constexpr size_t kHeader = 16;
constexpr uint32_t kProbe = 1, kData = 2;

[[noreturn]] void die(const std::string& why) {
  fprintf(stderr, "pubsub_load: %s\n", why.c_str());
  exit(1);
}

uint64_t nowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

char payloadByte(size_t i, uint32_t seq) { return static_cast<char>((i * 131 + seq * 7) & 0xFF); }

void fill(std::vector<char>& msg, uint32_t seq, uint32_t kind) {
  uint64_t t = nowNs();
  memcpy(&msg[0], &seq, 4);
  memcpy(&msg[4], &kind, 4);
  memcpy(&msg[8], &t, 8);
  for (size_t i = kHeader; i < msg.size(); ++i) msg[i] = payloadByte(i, seq);
}

// One subscriber's view of the run: written by its receive thread only,
// read by the publisher through the atomics.
struct Subscriber {
  size_t size = 0;
  bool keepLatency = false;
  std::atomic<bool> ready{false};
  std::atomic<uint32_t> got{0};  // data messages in order so far
  std::atomic<bool> bad{false};
  std::vector<float> latencyUs;
  std::string why;

  void onMessage(const char* data, size_t len);
};

// Wakes the publisher when it waits for the subscribers.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> waiting{false};
  void poke() {
    // Sequentially consistent with the publisher's flag and the counts it
    // reads: either it sees the new count or this sees it waiting.
    if (waiting.load()) {
      std::lock_guard<std::mutex> lock(m);
      cv.notify_all();
    }
  }
};
Gate gate;

void Subscriber::onMessage(const char* data, size_t len) {
  uint32_t seq, kind;
  uint64_t t;
  if (len != size) {
    if (!bad.exchange(true)) why = "delivery of " + std::to_string(len) + " bytes, not " + std::to_string(size);
    gate.poke();
    return;
  }
  memcpy(&seq, data, 4);
  memcpy(&kind, data + 4, 4);
  memcpy(&t, data + 8, 8);
  if (kind == kProbe) {
    ready.store(true);
    gate.poke();
    return;
  }
  const uint64_t arrived = nowNs();
  uint32_t expect = got.load(std::memory_order_relaxed);
  bool ok = kind == kData && seq == expect;
  for (size_t i = kHeader; ok && i < len; ++i) ok = data[i] == payloadByte(i, seq);
  if (!ok) {
    if (!bad.exchange(true))
      why = "delivery " + std::to_string(seq) + " where " + std::to_string(expect) + " was due, or damaged";
    gate.poke();
    return;
  }
  if (keepLatency) latencyUs.push_back(static_cast<float>((arrived - t) / 1000.0));
  got.store(expect + 1);
  gate.poke();
}

// A connection to the broker that either publishes or delivers to one subscriber.
class Client {
 public:
  virtual ~Client() = default;
  virtual void subscribe(Subscriber* s) = 0;
  virtual void publish(const std::vector<char>& msg) = 0;
};

class RylClient : public Client {
 public:
  RylClient() {
    uint8_t raw[6];
    if (libryl_getLocalRylDeviceId(raw) != 0) die("no local device id");
    _RylDeviceId id;
    memcpy(id.id, raw, 6);
    m_h = libryl_createInstanceEx(&id, LIBRYL_CONN_TCP, kWaitMs, nullptr, nullptr);
    if (m_h == nullptr) die("cannot connect to rylserver");
  }
  ~RylClient() override { libryl_releaseInstance(m_h); }
  void subscribe(Subscriber* s) override {
    if (libryl_subscribe(m_h, kTopic, &RylClient::onTopic, s) != 0) die("libryl_subscribe failed");
    if (libryl_loop_start(m_h) != 0) die("libryl_loop_start failed");
  }
  void publish(const std::vector<char>& msg) override {
    if (libryl_publish(m_h, kTopic, msg.data(), static_cast<uint32_t>(msg.size())) != 0) die("libryl_publish failed");
  }

 private:
  static void onTopic(const char*, const char* data, uint32_t len, void* user) {
    static_cast<Subscriber*>(user)->onMessage(data, len);
  }
  void* m_h = nullptr;
};

class MqttClient : public Client {
 public:
  explicit MqttClient(int port) : m_port(port) {
    m_m = mosquitto_new(nullptr, true, this);
    if (m_m == nullptr) die("mosquitto_new failed");
    mosquitto_connect_callback_set(
        m_m, [](mosquitto*, void* self, int rc) { static_cast<MqttClient*>(self)->m_connected = rc == 0 ? 1 : -1; });
    mosquitto_message_callback_set(m_m, [](mosquitto*, void* self, const mosquitto_message* msg) {
      auto* me = static_cast<MqttClient*>(self);
      if (me->m_sub) me->m_sub->onMessage(static_cast<const char*>(msg->payload), static_cast<size_t>(msg->payloadlen));
    });
    // Nagle off, as libryl and rylserver have it (the broker's side is
    // set_tcp_nodelay in its configuration).
    mosquitto_int_option(m_m, MOSQ_OPT_TCP_NODELAY, 1);
    if (mosquitto_connect(m_m, "127.0.0.1", m_port, 60) != MOSQ_ERR_SUCCESS) die("cannot connect to the MQTT broker");
  }
  ~MqttClient() override {
    if (m_threaded) {
      mosquitto_disconnect(m_m);
      mosquitto_loop_stop(m_m, false);
    }
    mosquitto_destroy(m_m);
  }
  void subscribe(Subscriber* s) override {
    m_sub = s;
    if (mosquitto_subscribe(m_m, nullptr, kTopic, 0) != MOSQ_ERR_SUCCESS) die("mosquitto_subscribe failed");
    if (mosquitto_loop_start(m_m) != MOSQ_ERR_SUCCESS) die("mosquitto_loop_start failed");
    m_threaded = true;
  }
  // The publisher runs no loop thread: an unthreaded client writes each
  // publication from the calling thread, as libryl does.
  void publish(const std::vector<char>& msg) override {
    auto until = Clock::now() + std::chrono::milliseconds(kWaitMs);
    while (m_connected == 0 && Clock::now() < until) mosquitto_loop(m_m, 10, 1);
    if (m_connected != 1) die("MQTT broker refused the connection");
    if (mosquitto_publish(m_m, nullptr, kTopic, static_cast<int>(msg.size()), msg.data(), 0, false) != MOSQ_ERR_SUCCESS)
      die("mosquitto_publish failed");
    // Whatever the socket did not take yet leaves now.
    while (mosquitto_want_write(m_m)) {
      if (mosquitto_loop_write(m_m, 1) != MOSQ_ERR_SUCCESS) die("mosquitto write failed");
    }
  }

 private:
  int m_port;
  mosquitto* m_m = nullptr;
  Subscriber* m_sub = nullptr;
  std::atomic<int> m_connected{0};
  bool m_threaded = false;
};

std::unique_ptr<Client> makeClient(const std::string& broker) {
  if (broker == "ryl") return std::make_unique<RylClient>();
  if (broker.rfind("mqtt:", 0) == 0) return std::make_unique<MqttClient>(atoi(broker.c_str() + 5));
  die("bad broker " + broker);
}

struct Run {
  std::vector<std::unique_ptr<Subscriber>> subs;
  std::vector<std::unique_ptr<Client>> subClients;
  std::unique_ptr<Client> pub;
  std::vector<char> msg;

  // Waits (woken by the subscribers) until done() holds; dies after kWaitMs
  // without progress or when a subscriber saw a wrong delivery.
  template <typename Done>
  void waitFor(Done done, const char* what) {
    auto until = Clock::now() + std::chrono::milliseconds(kWaitMs);
    std::unique_lock<std::mutex> lock(gate.m);
    gate.waiting.store(true);
    while (!done()) {
      for (auto& s : subs) {
        if (s->bad.load()) die(s->why);
      }
      if (Clock::now() > until) die(std::string("timed out waiting for ") + what);
      gate.cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    gate.waiting.store(false);
  }

  uint32_t slowest() const {
    uint32_t m = UINT32_MAX;
    for (auto& s : subs) m = std::min(m, s->got.load());
    return m;
  }

  Run(const std::string& broker, int fanout, size_t size, bool keepLatency) : msg(std::max(size, kHeader)) {
    for (int i = 0; i < fanout; ++i) {
      auto s = std::make_unique<Subscriber>();
      s->size = msg.size();
      s->keepLatency = keepLatency;
      auto c = makeClient(broker);
      c->subscribe(s.get());
      subs.push_back(std::move(s));
      subClients.push_back(std::move(c));
    }
    pub = makeClient(broker);
    // Subscriptions take effect at the broker some time after they are sent:
    // probe until every subscriber has one.
    auto until = Clock::now() + std::chrono::milliseconds(kWaitMs);
    for (;;) {
      fill(msg, 0, kProbe);
      pub->publish(msg);
      bool all = true;
      for (auto& s : subs) all = all && s->ready.load();
      if (all) break;
      if (Clock::now() > until) die("the subscriptions did not take effect");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the last probes arrive
  }
};

void appendTo(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::app);
  out << text;
}

int latency(const std::string& broker, int fanout, size_t size, int count, const std::string& outfile) {
  // Never torn down: the process ends with _exit once the figures are out.
  Run& run = *new Run(broker, fanout, size, true);
  const int warm = 50;
  for (auto& s : run.subs) s->latencyUs.reserve(static_cast<size_t>(count + warm));
  for (int i = 0; i < count + warm; ++i) {
    const uint32_t seq = static_cast<uint32_t>(i);
    fill(run.msg, seq, kData);
    run.pub->publish(run.msg);
    run.waitFor([&] { return run.slowest() > seq; }, "a delivery");
  }
  std::ostringstream out;
  for (auto& s : run.subs) {
    for (size_t i = warm; i < s->latencyUs.size(); ++i) out << s->latencyUs[i] << "\n";
  }
  appendTo(outfile, out.str());
  return 0;
}

int throughput(const std::string& broker, int fanout, size_t size, double seconds, uint32_t window,
               const std::string& outfile, int pid) {
  Run& run = *new Run(broker, fanout, size, false);
  const uint64_t cpuBefore = cpuNs(pid);
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  uint32_t seq = 0, floor = 0;
  while (Clock::now() < deadline) {
    if (seq - floor >= window) {
      floor = run.slowest();
      if (seq - floor >= window) {
        run.waitFor([&] { return seq - run.slowest() < window; }, "the subscribers");
        floor = run.slowest();
      }
    }
    fill(run.msg, seq, kData);
    run.pub->publish(run.msg);
    ++seq;
  }
  run.waitFor([&] { return run.slowest() == seq; }, "the last deliveries");
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t cpu = pid > 0 ? cpuNs(pid) - cpuBefore : 0;
  std::ostringstream line;
  line << static_cast<uint64_t>(seq) * static_cast<uint64_t>(fanout) << " " << seq << " " << secs << " " << cpu << "\n";
  appendTo(outfile, line.str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7) die("usage: see the comment at the top of pubsub_load.cpp");
  mosquitto_lib_init();
  libryl_init();
  const std::string mode = argv[1], broker = argv[2];
  const int fanout = atoi(argv[3]);
  const size_t size = static_cast<size_t>(atoi(argv[4]));
  if (fanout < 1 || size < kHeader) die("fan-out of at least 1 and messages of at least 16 bytes");
  int rc;
  if (mode == "lat" && argc == 7) {
    rc = latency(broker, fanout, size, atoi(argv[5]), argv[6]);
  } else if (mode == "tput" && (argc == 8 || argc == 9)) {
    rc = throughput(broker, fanout, size, atof(argv[5]), static_cast<uint32_t>(atoi(argv[6])), argv[7],
                    argc == 9 ? atoi(argv[8]) : 0);
  } else {
    die("bad arguments");
  }
  // Quick exit: the clients' threads are not worth a clean shutdown here.
  fflush(nullptr);
  _exit(rc);
}
