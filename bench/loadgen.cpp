// The benchmark's load generator. Every run is bounded in time and count,
// checks every byte it gets back, and exits non-zero on a missing or wrong
// reply.
//
//   loadgen lat     TARGET SIZE COUNT OUTFILE          one connection, one frame in flight
//   loadgen tput    TARGET SIZE SECONDS CONNS WINDOW OUTFILE [PID]
//                   appends "messages bytes seconds server-cpu-ns p50-us p99-us"
//                   (the CPU time of every thread of process PID over the
//                   run, 0 without one; the round trip of each frame, from
//                   the start of its write to its reply, not kept for zmq)
//   loadgen connect TARGET COUNT                       open COUNT connections, echo on each
//   loadgen hold    TARGET COUNT SECONDS               open COUNT idle connections and keep them
//   loadgen report  DIR                                print the tables of a run
//   loadgen sweep-report DIR                           print the tables of bench/run_sweep_bench
//   loadgen shared-report DIR                          print the table of bench/run_shared_bench
//
// TARGET: echo-tcp:PORT, echo-unix:PATH (echo frames on port 100, also what
// the floor speaks), fwd-tcp:PORT, fwd-unix:PATH (a request to the benchmark
// component on port 510), zmq:ENDPOINT (REQ for lat, DEALER for tput).
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_time.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIoWaitMs = 5000;

[[noreturn]] void die(const std::string& why) {
  fprintf(stderr, "loadgen: %s\n", why.c_str());
  exit(1);
}

struct Target {
  std::string kind;  // echo, fwd, zmq
  bool unix = false;
  std::string where;
};

Target parse(const std::string& t) {
  Target out;
  size_t colon = t.find(':');
  if (colon == std::string::npos) die("bad target " + t);
  std::string head = t.substr(0, colon);
  out.where = t.substr(colon + 1);
  if (head == "zmq") {
    out.kind = "zmq";
  } else {
    size_t dash = head.find('-');
    if (dash == std::string::npos) die("bad target " + t);
    out.kind = head.substr(0, dash);
    out.unix = head.substr(dash + 1) == "unix";
  }
  return out;
}

int connectTo(const Target& t) {
  int fd;
  if (t.unix) {
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    strncpy(a.sun_path, t.where.c_str(), sizeof a.sun_path - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
  } else {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(t.where.c_str())));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  return fd;
}

bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool readAll(int fd, char* p, size_t n) {
  while (n > 0) {
    struct pollfd pf = {fd, POLLIN, 0};
    if (poll(&pf, 1, kIoWaitMs) <= 0) return false;
    ssize_t r = recv(fd, p, n, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

void put32(std::string& s, size_t at, uint32_t v) { memcpy(&s[at], &v, 4); }
void put32be(std::string& s, size_t at, uint32_t v) {
  v = htonl(v);
  memcpy(&s[at], &v, 4);
}

// A payload whose bytes depend on the request's number, so that a reply for
// another request, or a damaged one, is caught: byte i of request seq is
// (i * 131 + seq * 7) mod 256. That repeats every 256 bytes, so the rows of
// one table (one row per seq * 7 mod 256) fill and check a payload with
// memcpy and memcmp; a loop per byte would cost the load generator more
// than the server spends on a large frame.
constexpr size_t kPatternRow = 1024;
const std::vector<char>& patterns() {
  static const std::vector<char> table = [] {
    std::vector<char> t(256 * kPatternRow);
    for (size_t add = 0; add < 256; ++add) {
      for (size_t i = 0; i < kPatternRow; ++i) t[add * kPatternRow + i] = static_cast<char>((i * 131 + add) & 0xFF);
    }
    return t;
  }();
  return table;
}
const char* patternOf(uint32_t seq) { return patterns().data() + ((seq * 7) & 0xFF) * kPatternRow; }
void fillPayload(char* p, size_t n, uint32_t seq) {
  const char* row = patternOf(seq);
  for (size_t at = 0; at < n; at += kPatternRow) memcpy(p + at, row, std::min(kPatternRow, n - at));
}
// Checked in place: no buffer per reply in the measured loop.
bool isPayload(const char* p, size_t n, uint32_t seq) {
  const char* row = patternOf(seq);
  for (size_t at = 0; at < n; at += kPatternRow) {
    if (memcmp(p + at, row, std::min(kPatternRow, n - at)) != 0) return false;
  }
  return true;
}

// The frames of one target: the request for a sequence number and its expected reply.
struct Framer {
  Target t;
  size_t size;
  std::string request(uint32_t seq) const {
    std::string f;
    build(f, seq);
    return f;
  }
  // Into `f`, whose storage is reused from one frame to the next.
  void build(std::string& f, uint32_t seq) const {
    if (t.kind == "echo") {
      f.assign(8 + size, '\0');
      uint16_t port = 100;
      memcpy(&f[2], &port, 2);
      put32(f, 4, static_cast<uint32_t>(size));
      fillPayload(&f[8], size, seq);
      return;
    }
    f.assign(29 + size, '\0');  // frame A to the benchmark component
    f[1] = 1;
    uint16_t port = 510;
    memcpy(&f[2], &port, 2);
    put32(f, 4, static_cast<uint32_t>(size + 21));
    put32be(f, 12, seq);
    uint16_t cmd = htons(9);
    memcpy(&f[16], &cmd, 2);
    fillPayload(&f[29], size, seq);
  }
  size_t replyBytes() const { return t.kind == "echo" ? 8 + size : 21 + size; }
  bool check(const std::string& reply, uint32_t seq) const {
    if (reply.size() != replyBytes()) return false;
    size_t off = t.kind == "echo" ? 8 : 21;
    if (t.kind == "fwd") {
      uint32_t id, err;
      memcpy(&err, reply.data() + 8, 4);
      memcpy(&id, reply.data() + 12, 4);
      if (ntohl(id) != seq || err != 0) return false;
    }
    return isPayload(reply.data() + off, size, seq);
  }
};

void appendLines(const std::string& file, const std::string& text) {
  std::ofstream out(file, std::ios::app);
  out << text;
}

int latency(const Target& t, size_t size, int count, const std::string& outfile) {
  std::ostringstream samples;
  if (t.kind == "zmq") {
    void* ctx = zmq_ctx_new();
    void* s = zmq_socket(ctx, ZMQ_REQ);
    int timeout = kIoWaitMs;
    zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    if (zmq_connect(s, t.where.c_str()) != 0) die("zmq connect");
    std::vector<char> msg(size), back(size + 16);
    for (int i = -100; i < count; ++i) {
      uint32_t seq = static_cast<uint32_t>(i + 1000);
      fillPayload(msg.data(), size, seq);
      auto t0 = Clock::now();
      zmq_send(s, msg.data(), size, 0);
      int n = zmq_recv(s, back.data(), back.size(), 0);
      auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (n != static_cast<int>(size) || memcmp(back.data(), msg.data(), size) != 0) die("zmq: wrong or missing reply");
      if (i >= 0) samples << us << "\n";
    }
    zmq_close(s);
    zmq_ctx_term(ctx);
  } else {
    int fd = connectTo(t);
    if (fd < 0) die("connect " + t.where);
    Framer f{t, size};
    std::string reply(f.replyBytes(), '\0');
    for (int i = -100; i < count; ++i) {  // the first hundred warm up
      uint32_t seq = static_cast<uint32_t>(i + 1000);
      std::string req = f.request(seq);
      auto t0 = Clock::now();
      if (!writeAll(fd, req.data(), req.size()) || !readAll(fd, &reply[0], reply.size())) die("no reply");
      auto us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      if (!f.check(reply, seq)) die("wrong reply");
      if (i >= 0) samples << us << "\n";
    }
    close(fd);
  }
  appendLines(outfile, samples.str());
  return 0;
}

// Round trips under load, in buckets about 1.5% wide: a fixed array, so the
// measured loop neither allocates nor sorts. Below 128 ns a bucket per ns;
// above, 64 buckets per power of two. Owned by one connection's reader
// thread; merged only after the threads have joined.
class Histogram {
 public:
  void add(uint64_t ns) { ++counts_[index(ns)]; }
  void merge(const Histogram& o) {
    for (size_t i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
  }
  // The value (us) below which a fraction p of the samples lie.
  double percentileUs(double p) const {
    uint64_t total = 0;
    for (uint64_t c : counts_) total += c;
    if (total == 0) return 0;
    const uint64_t want = std::min(total - 1, static_cast<uint64_t>(p * static_cast<double>(total)));
    uint64_t seen = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen > want) return middle(i) / 1000.0;
    }
    return middle(kBuckets - 1) / 1000.0;
  }

 private:
  static constexpr size_t kBuckets = 128 + 57 * 64;
  static size_t index(uint64_t ns) {
    if (ns < 128) return static_cast<size_t>(ns);
    const int bits = 64 - __builtin_clzll(ns);
    const int shift = bits - 7;
    return std::min(kBuckets - 1, static_cast<size_t>(128 + (shift - 1) * 64 + ((ns >> shift) - 64)));
  }
  static double middle(size_t i) {
    if (i < 128) return static_cast<double>(i);
    const size_t shift = (i - 128) / 64 + 1;
    const double low = static_cast<double>(((i - 128) % 64 + 64) << shift);
    return low + static_cast<double>(1ull << shift) / 2;
  }
  std::vector<uint64_t> counts_ = std::vector<uint64_t>(kBuckets);
};

// One connection with `window` frames in flight: a writer keeps it full, a
// reader takes the replies in order and checks them.
struct Flow {
  std::mutex m;
  std::condition_variable cv;
  int inFlight = 0;
  bool failed = false;
  bool writerDone = false;
};

int throughput(const Target& t, size_t size, double seconds, int conns, int window, const std::string& outfile,
               int serverPid) {
  std::atomic<uint64_t> msgs{0};
  const uint64_t cpuBefore = cpuNs(serverPid);
  std::atomic<bool> bad{false};
  std::vector<Histogram> lat(static_cast<size_t>(conns));
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  auto start = Clock::now();
  for (int c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      if (t.kind == "zmq") {
        void* ctx = zmq_ctx_new();
        void* s = zmq_socket(ctx, ZMQ_DEALER);
        int timeout = kIoWaitMs, hwm = 0;
        zmq_setsockopt(s, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        zmq_setsockopt(s, ZMQ_SNDHWM, &hwm, sizeof hwm);
        zmq_setsockopt(s, ZMQ_RCVHWM, &hwm, sizeof hwm);
        zmq_connect(s, t.where.c_str());
        std::vector<char> msg(size), back(size + 16);
        uint32_t sent = 0, got = 0;
        auto send = [&] {
          fillPayload(msg.data(), size, sent + c * 100000u);
          zmq_send(s, msg.data(), size, 0);
          ++sent;
        };
        for (int i = 0; i < window; ++i) send();
        while (got < sent) {
          int n = zmq_recv(s, back.data(), back.size(), 0);
          if (n != static_cast<int>(size) || !isPayload(back.data(), size, got + c * 100000u)) {
            bad = true;
            break;
          }
          ++got;
          ++msgs;
          if (Clock::now() < deadline) send();
        }
        zmq_close(s);
        zmq_ctx_term(ctx);
        return;
      }
      int fd = connectTo(t);
      if (fd < 0) {
        bad = true;
        return;
      }
      Framer f{t, size};
      Flow flow;
      // When each frame in flight left, by its slot in the window: a slot is
      // reused only after its reply has been read.
      std::vector<std::atomic<int64_t>> sentAt(static_cast<size_t>(window));
      auto nowNs = [] {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      };
      std::thread writer([&] {
        std::string req;
        for (uint32_t seq = 0; Clock::now() < deadline; ++seq) {
          std::unique_lock<std::mutex> lock(flow.m);
          flow.cv.wait(lock, [&] { return flow.inFlight < window || flow.failed; });
          if (flow.failed) break;
          ++flow.inFlight;  // counted before the write: the reply may come before it returns
          lock.unlock();
          flow.cv.notify_all();  // the reader may be waiting for a frame to be out
          f.build(req, seq + c * 100000u);
          sentAt[seq % static_cast<uint32_t>(window)].store(nowNs(), std::memory_order_release);
          if (!writeAll(fd, req.data(), req.size())) {
            bad = true;
            break;
          }
        }
        std::lock_guard<std::mutex> lock(flow.m);
        flow.writerDone = true;
        flow.cv.notify_all();
      });
      std::string reply(f.replyBytes(), '\0');
      for (uint32_t seq = 0;; ++seq) {
        {
          // Read only when a frame is out; the writer may stop at the deadline
          // just when the window is empty.
          std::unique_lock<std::mutex> lock(flow.m);
          flow.cv.wait(lock, [&] { return flow.inFlight > 0 || flow.writerDone; });
          if (flow.inFlight == 0 || flow.failed) break;
        }
        if (!readAll(fd, &reply[0], reply.size()) || !f.check(reply, seq + c * 100000u)) {
          bad = true;
          std::lock_guard<std::mutex> lock(flow.m);
          flow.failed = true;
          flow.cv.notify_all();
          break;
        }
        ++msgs;
        const int64_t took = nowNs() - sentAt[seq % static_cast<uint32_t>(window)].load(std::memory_order_acquire);
        lat[static_cast<size_t>(c)].add(static_cast<uint64_t>(std::max<int64_t>(took, 0)));
        std::lock_guard<std::mutex> lock(flow.m);
        --flow.inFlight;
        flow.cv.notify_all();
      }
      writer.join();
      close(fd);
    });
  }
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const uint64_t cpu = serverPid > 0 ? cpuNs(serverPid) - cpuBefore : 0;
  if (bad) die("throughput: a reply was missing or wrong");
  Histogram all;
  for (const Histogram& h : lat) all.merge(h);
  std::ostringstream line;
  line << msgs.load() << " " << msgs.load() * size << " " << secs << " " << cpu << " " << all.percentileUs(0.5) << " "
       << all.percentileUs(0.99) << "\n";
  appendLines(outfile, line.str());
  return 0;
}

int openMany(const Target& t, int count, int holdSeconds) {
  std::vector<int> fds;
  Framer f{t, 16};
  auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(t);
    if (fd < 0) die("connection " + std::to_string(i) + " refused");
    fds.push_back(fd);
  }
  std::string reply(f.replyBytes(), '\0');
  for (int i = 0; i < count; ++i) {
    std::string req = f.request(static_cast<uint32_t>(i));
    if (!writeAll(fds[i], req.data(), req.size()) || !readAll(fds[i], &reply[0], reply.size()) ||
        !f.check(reply, static_cast<uint32_t>(i))) {
      die("no echo on connection " + std::to_string(i));
    }
  }
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  if (holdSeconds < 0) {
    printf("%.1f\n", ms);
  } else {
    printf("ready\n");
    fflush(stdout);
    sleep(static_cast<unsigned>(holdSeconds));
  }
  for (int fd : fds) close(fd);
  return 0;
}

std::vector<double> readSamples(const std::string& file) {
  std::vector<double> v;
  std::ifstream in(file);
  double x;
  while (in >> x) v.push_back(x);
  std::sort(v.begin(), v.end());
  return v;
}

double pct(const std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

std::string slurp(const std::string& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  std::string out = s.str();
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

struct Round {
  double msgs, bytes, secs, cpuNs, p50Us, p99Us;
};

std::vector<Round> readRounds(const std::string& file) {
  std::vector<Round> v;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    Round r = {0, 0, 0, 0, 0, 0};
    if (ls >> r.msgs >> r.bytes >> r.secs) {
      ls >> r.cpuNs >> r.p50Us >> r.p99Us;
      v.push_back(r);
    }
  }
  return v;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Median messages per second, its spread ((max - min) / median) and the
// median server CPU per frame (us) over the rounds of one cell.
struct Cell {
  double rate = 0, spread = 0, cpuUs = 0, p50Us = 0, p99Us = 0;
  size_t rounds = 0;
  bool some = false;
};

Cell cellOf(const std::string& file) {
  Cell c;
  std::vector<double> rates, cpus, p50s, p99s;
  for (const Round& r : readRounds(file)) {
    if (r.secs <= 0 || r.msgs <= 0) continue;
    rates.push_back(r.msgs / r.secs);
    if (r.cpuNs > 0) cpus.push_back(r.cpuNs / 1000.0 / r.msgs);
    if (r.p99Us > 0) {
      p50s.push_back(r.p50Us);
      p99s.push_back(r.p99Us);
    }
  }
  if (rates.empty()) return c;
  c.some = true;
  c.rounds = rates.size();
  c.rate = median(rates);
  auto mm = std::minmax_element(rates.begin(), rates.end());
  c.spread = c.rate > 0 ? (*mm.second - *mm.first) / c.rate : 0;
  c.cpuUs = median(cpus);
  c.p50Us = median(p50s);
  c.p99Us = median(p99s);
  return c;
}

std::string sizeLabel(int bytes) {
  return bytes >= 1024 && bytes % 1024 == 0 ? std::to_string(bytes / 1024) + " KiB" : std::to_string(bytes) + " B";
}

// Where the tput rounds of one cell of a sweep-like run are kept:
// DIR/PREFIX-WHO-TRANSPORT-SIZE-WINDOW.txt.
std::string cellFile(const std::string& dir, const char* prefix, const char* who, const char* transport, int size,
                     int window) {
  return dir + "/" + prefix + "-" + who + "-" + transport + "-" + std::to_string(size) + "-" + std::to_string(window) +
         ".txt";
}

// x / y, 0 without a y (a side with no rounds).
double ratio(double x, double y) { return y > 0 ? x / y : 0.0; }

// The sweep (bench/run_sweep_bench): sweep-SERVER-TRANSPORT-SIZE-WINDOW.txt,
// one line per round as tput writes them, and sweeplat-NAME-unix-SIZE.txt,
// round trips with one frame in flight. A cell short of 0.9 of the floor's
// rate or over 1.5 times its p99 is marked.
int sweepReport(const std::string& dir) {
  const std::string cpus = slurp(dir + "/cpus.txt");
  const std::string conns = slurp(dir + "/conns.txt");
  auto file = [&](const char* who, const char* transport, int size, int window) {
    return cellFile(dir, "sweep", who, transport, size, window);
  };
  printf(
      "Echo, %s connections, floor of 4 loops beside rylserver (threadNum 4), interleaved, medians over rounds;\n"
      "servers on CPUs %s; * = under 0.9 of the floor's rate or over 1.5 x its p99\n",
      conns.c_str(), cpus.c_str());
  printf("%-9s %6s %6s %9s %11s %11s %6s %9s %9s %6s %6s\n", "transport", "frame", "window", "in flight", "floor msg/s",
         "ryl msg/s", "x", "floor p99", "ryl p99", "x", "rounds");
  int missed = 0;
  for (const char* transport : {"unix", "tcp"}) {
    for (int size : {1024, 4096, 16384, 65536}) {
      for (int window : {1, 4, 16, 64}) {
        const Cell fl = cellOf(file("floor", transport, size, window));
        const Cell ry = cellOf(file("ryl", transport, size, window));
        if (!fl.some && !ry.some) continue;
        const double x = ratio(ry.rate, fl.rate), px = ratio(ry.p99Us, fl.p99Us);
        const bool miss = x < 0.9 || px > 1.5;
        missed += miss ? 1 : 0;
        printf("%-9s %6s %6d %9s %11.0f %11.0f %6.2f %9.1f %9.1f %6.2f %3zu/%zu%s\n", transport,
               sizeLabel(size).c_str(), window, sizeLabel(size * window).c_str(), fl.rate, ry.rate, x, fl.p99Us,
               ry.p99Us, px, fl.rounds, ry.rounds, miss ? " *" : "");
      }
    }
  }
  printf("cells marked: %d\n\n", missed);

  printf(
      "Forwarded to a component beside echo, unix socket, %s connections x 16 in flight (us under load);\n"
      "one in flight: p50 round trip beside the floor's (1 loop)\n",
      conns.c_str());
  printf("%6s %11s %11s %6s %9s %9s %9s %11s %11s %6s\n", "frame", "fwd msg/s", "echo msg/s", "x", "fwd p50", "fwd p99",
         "echo p99", "fwd p50 1x", "floor p50", "x");
  for (int size : {64, 1024, 16384}) {
    const Cell fw = cellOf(file("fwd", "unix", size, 16));
    const Cell ec = cellOf(file("ryl", "unix", size, 16));
    const auto one = readSamples(dir + "/sweeplat-fwd-unix-" + std::to_string(size) + ".txt");
    const auto fl = readSamples(dir + "/sweeplat-floor-unix-" + std::to_string(size) + ".txt");
    if (!fw.some && one.empty()) continue;
    printf("%6s %11.0f %11.0f %6.2f %9.1f %9.1f %9.1f %11.1f %11.1f %6.2f\n", sizeLabel(size).c_str(), fw.rate, ec.rate,
           ratio(fw.rate, ec.rate), fw.p50Us, fw.p99Us, ec.p99Us, pct(one, 0.5), pct(fl, 0.5),
           ratio(pct(one, 0.5), pct(fl, 0.5)));
  }
  return 0;
}

// The shared-CPU run (bench/run_shared_bench): shared-SERVER-TRANSPORT-SIZE-
// WINDOW.txt, one line per round as tput writes them. The CPU column is the
// served process's CPU-seconds per million messages (numerically its CPU
// microseconds per message); the load generator's own CPU is not in it. A
// cell short of 0.9 of the floor's rate or over 1.2 times its CPU per
// message is marked.
int sharedReport(const std::string& dir) {
  const std::string cpus = slurp(dir + "/cpus.txt");
  const std::string conns = slurp(dir + "/conns.txt");
  printf(
      "Echo, %s connections, floor of 4 loops beside rylserver (threadNum 4), each sharing CPUs %s with the load\n"
      "generator, interleaved, medians over rounds; in flight = frames per connection; CPU = the served process's\n"
      "CPU-seconds per million messages (all its threads; the load generator's own CPU not counted);\n"
      "* = under 0.9 of the floor's rate or over 1.2 x its CPU per message\n",
      conns.c_str(), cpus.c_str());
  printf("%-9s %6s %9s %11s %11s %6s %9s %9s %6s %9s %9s %6s %6s\n", "transport", "frame", "in flight", "floor msg/s",
         "ryl msg/s", "x", "floor p99", "ryl p99", "x", "floor CPU", "ryl CPU", "x", "rounds");
  struct Shape {
    const char* transport;
    int size, window;
  };
  const Shape shapes[] = {{"tcp", 64, 16},     {"unix", 64, 16},    {"tcp", 1024, 16}, {"unix", 1024, 16},
                          {"unix", 65536, 16}, {"unix", 16384, 16}, {"unix", 4096, 64}};
  int marked = 0;
  for (const Shape& s : shapes) {
    const Cell fl = cellOf(cellFile(dir, "shared", "floor", s.transport, s.size, s.window));
    const Cell ry = cellOf(cellFile(dir, "shared", "ryl", s.transport, s.size, s.window));
    if (!fl.some && !ry.some) continue;
    const double x = ratio(ry.rate, fl.rate), px = ratio(ry.p99Us, fl.p99Us), cx = ratio(ry.cpuUs, fl.cpuUs);
    const bool mark = x < 0.9 || cx > 1.2;
    marked += mark ? 1 : 0;
    printf("%-9s %6s %9d %11.0f %11.0f %6.2f %9.1f %9.1f %6.2f %9.3f %9.3f %6.2f %3zu/%zu%s\n", s.transport,
           sizeLabel(s.size).c_str(), s.window, fl.rate, ry.rate, x, fl.p99Us, ry.p99Us, px, fl.cpuUs, ry.cpuUs, cx,
           fl.rounds, ry.rounds, mark ? " *" : "");
  }
  printf("cells marked: %d\n", marked);
  return 0;
}

// lat-PHASE-NAME-SIZE.txt (samples), tput-PHASE-NAME-SIZE.txt (one line per
// round), extra-*.txt (single figures), and loops.txt (the floor's loops).
int report(const std::string& dir) {
  struct Row {
    const char* name;
    const char* label;
    const char* floor;
  };
  const int sizes[] = {64, 1024, 65536};
  const std::string loops = slurp(dir + "/loops.txt");
  const std::string cpus = slurp(dir + "/cpus.txt");

  const Row latRows[] = {{"floor-tcp", "floor (1 loop), TCP", nullptr},
                         {"ryl-tcp", "rylserver echo, TCP", "floor-tcp"},
                         {"old-tcp", "  before", "floor-tcp"},
                         {"floor-unix", "floor (1 loop), unix socket", nullptr},
                         {"ryl-unix", "rylserver echo, unix socket", "floor-unix"},
                         {"old-unix", "  before", "floor-unix"},
                         {"fwd-unix", "forwarded to a component, unix", "floor-unix"},
                         {"oldfwd-unix", "  before", "floor-unix"},
                         {"zmq-tcp", "libzmq REQ/REP, tcp", "floor-tcp"},
                         {"zmq-ipc", "libzmq REQ/REP, ipc", "floor-unix"}};
  const std::pair<const char*, const char*> latPhases[] = {{"pinned", "pinned: servers on CPUs "},
                                                           {"onecpu", "everything on one CPU"}};
  for (const auto& phase : latPhases) {
    bool header = false;
    for (int size : sizes) {
      for (const Row& r : latRows) {
        auto file = [&](const char* name) {
          return dir + "/lat-" + phase.first + "-" + name + "-" + std::to_string(size) + ".txt";
        };
        auto v = readSamples(file(r.name));
        if (v.empty()) continue;
        if (!header) {
          printf("Round-trip latency, one connection, one frame in flight, %s%s (us; x = to the floor)\n", phase.second,
                 std::string(phase.first) == "pinned" ? cpus.c_str() : "");
          printf("%-34s %6s %9s %6s %9s %6s %9s %6s\n", "target", "bytes", "p50", "x", "p99", "x", "p99.9", "x");
          header = true;
        }
        std::vector<double> fl;
        if (r.floor) fl = readSamples(file(r.floor));
        auto ratio = [&](double p) { return fl.empty() ? 1.0 : pct(v, p) / pct(fl, p); };
        printf("%-34s %6d %9.1f %6.2f %9.1f %6.2f %9.1f %6.2f\n", r.label, size, pct(v, 0.5), ratio(0.5), pct(v, 0.99),
               ratio(0.99), pct(v, 0.999), ratio(0.999));
      }
    }
    if (header) printf("\n");
  }

  const Row tputRows[] = {{"floorN-tcp", "floor, TCP", nullptr},
                          {"ryl-tcp", "rylserver echo, TCP", "floorN-tcp"},
                          {"old-tcp", "  before", "floorN-tcp"},
                          {"floorN-unix", "floor, unix socket", nullptr},
                          {"ryl-unix", "rylserver echo, unix socket", "floorN-unix"},
                          {"old-unix", "  before", "floorN-unix"},
                          {"fwd-unix", "forwarded to a component, unix", nullptr},
                          {"oldfwd-unix", "  before", nullptr},
                          {"zmq-tcp", "libzmq DEALER/ROUTER, tcp", "floorN-tcp"},
                          {"zmq-ipc", "libzmq DEALER/ROUTER, ipc", "floorN-unix"}};
  const std::pair<const char*, const char*> tputPhases[] = {{"pinned", "pinned: servers on CPUs "},
                                                            {"free", "unpinned"}};
  for (const auto& phase : tputPhases) {
    bool header = false;
    for (int size : sizes) {
      for (const Row& r : tputRows) {
        auto file = [&](const char* name) {
          return dir + "/tput-" + phase.first + "-" + name + "-" + std::to_string(size) + ".txt";
        };
        Cell c = cellOf(file(r.name));
        if (!c.some) continue;
        if (!header) {
          printf("Throughput, 8 connections x 16 frames in flight, %s%s; floor of %s loops; medians over rounds\n",
                 phase.second, std::string(phase.first) == "pinned" ? cpus.c_str() : "", loops.c_str());
          printf("%-34s %6s %10s %7s %6s %9s %6s %11s %6s\n", "target", "bytes", "msgs/s", "spread", "rounds", "MB/s",
                 "x", "CPU us/msg", "x");
          header = true;
        }
        Cell fl = r.floor ? cellOf(file(r.floor)) : c;
        double mbs = c.rate * size / 1e6;
        printf("%-34s %6d %10.0f %6.0f%% %6zu %9.1f %6.2f %11.2f %6.2f\n", r.label, size, c.rate, c.spread * 100,
               c.rounds, mbs, fl.rate > 0 ? c.rate / fl.rate : 0, c.cpuUs,
               fl.cpuUs > 0 && c.cpuUs > 0 ? c.cpuUs / fl.cpuUs : 0);
      }
    }
    if (header) printf("\n");
  }

  // Publish/subscribe: pstput-* (rounds: delivered, published, seconds,
  // broker CPU) and pslat-* (delivery latencies) per broker, fan-out and size.
  {
    bool header = false;
    const int fanouts[] = {1, 10, 100};
    const std::pair<const char*, const char*> brokers[] = {{"ryl", "rylserver"}, {"mqtt", "mosquitto (QoS 0)"}};
    for (int size : {64, 1024}) {
      for (int fan : fanouts) {
        auto file = [&](const char* kind, const char* broker) {
          return dir + "/ps" + kind + "-pinned-" + broker + "-" + std::to_string(fan) + "-" + std::to_string(size) +
                 ".txt";
        };
        const Cell other = cellOf(file("tput", "mqtt"));
        const auto otherLat = readSamples(file("lat", "mqtt"));
        for (const auto& b : brokers) {
          const Cell c = cellOf(file("tput", b.first));
          const auto v = readSamples(file("lat", b.first));
          if (!c.some && v.empty()) continue;
          if (!header) {
            printf(
                "Publish/subscribe over TCP, one publisher, N subscribers of one topic, each on its own client\n"
                "library and receive thread, pinned: brokers on CPUs %s; x = to mosquitto\n",
                cpus.c_str());
            printf("%-22s %5s %6s %12s %7s %6s %6s %11s %6s %9s %6s %9s\n", "broker", "subs", "bytes", "delivered/s",
                   "spread", "rounds", "x", "CPU us/dlv", "x", "p50 us", "x", "p99 us");
            header = true;
          }
          printf("%-22s %5d %6d %12.0f %6.0f%% %6zu %6.2f %11.2f %6.2f %9.1f %6.2f %9.1f\n", b.second, fan, size,
                 c.rate, c.spread * 100, c.rounds, ratio(c.rate, other.rate), c.cpuUs, ratio(c.cpuUs, other.cpuUs),
                 pct(v, 0.5), otherLat.empty() ? 0.0 : ratio(pct(v, 0.5), pct(otherLat, 0.5)), pct(v, 0.99));
        }
      }
    }
    if (header) {
      // One subscriber's delivery beside the echo round trip of the same server.
      for (int size : {64, 1024}) {
        const auto v = readSamples(dir + "/pslat-pinned-ryl-1-" + std::to_string(size) + ".txt");
        const auto echo = readSamples(dir + "/lat-pinned-ryl-tcp-" + std::to_string(size) + ".txt");
        if (!v.empty() && !echo.empty()) {
          printf("one subscriber, %4d B: delivery p50 %.1f us = %.2f x the echo round trip over TCP (%.1f us)\n", size,
                 pct(v, 0.5), pct(v, 0.5) / pct(echo, 0.5), pct(echo, 0.5));
        }
      }
      printf("\n");
    }
  }

  printf("Connections and memory\n");
  const std::pair<const char*, const char*> extras[] = {
      {"connect-floor", "floor: open 1000 connections at once and echo on each (ms)"},
      {"connect-ryl", "rylserver: open 1000 connections at once and echo on each (ms)"},
      {"connect-old", "  before (ms)"},
      {"rss-idle", "rylserver resident memory, idle (MiB)"},
      {"rss-1000", "rylserver resident memory, 1000 idle connections (MiB)"},
      {"ryl-registered", "component registered through every forwarded run"},
      {"old-registered", "  before"}};
  for (const auto& e : extras) {
    std::string v = slurp(dir + "/extra-" + e.first + ".txt");
    if (!v.empty()) printf("%-64s %s\n", e.second, v.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) die("usage: see the comment at the top of loadgen.cpp");
  std::string mode = argv[1];
  if (mode == "report") return report(argv[2]);
  if (mode == "sweep-report") return sweepReport(argv[2]);
  if (mode == "shared-report") return sharedReport(argv[2]);
  Target t = parse(argv[2]);
  if (mode == "lat" && argc == 6) return latency(t, static_cast<size_t>(atoi(argv[3])), atoi(argv[4]), argv[5]);
  if (mode == "tput" && (argc == 8 || argc == 9))
    return throughput(t, static_cast<size_t>(atoi(argv[3])), atof(argv[4]), atoi(argv[5]), atoi(argv[6]), argv[7],
                      argc == 9 ? atoi(argv[8]) : 0);
  if (mode == "connect" && argc == 4) return openMany(t, atoi(argv[3]), -1);
  if (mode == "hold" && argc == 5) return openMany(t, atoi(argv[3]), atoi(argv[4]));
  die("bad arguments");
}
