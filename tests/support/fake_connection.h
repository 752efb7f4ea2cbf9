#pragma once
// The one connection without a socket for tests and fuzz targets. It acts as
// a pooled server connection does: it is bound (open) with a generation that
// changes at every open and close, refuses a send when closed or when the
// send names another generation, and tells its observers when it closes. It
// records every frame it takes as the wire would carry it (built by the
// connection's own codec sends), and the plain sends also as (port,
// payload).
//
// Owned by the test's thread, which opens and closes it (as a loop thread
// would); sends may come from any thread. Read frames and plain directly
// only while no other thread sends; otherwise use frame_count, frame and
// wait_for_frames.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "rylcomm/conn/IConnection.h"

class FakeConnection : public IConnection {
 public:
  // Open from the start (bound once, generation 1) unless told otherwise.
  explicit FakeConnection(ConnKind kind = ConnKind::Other, int fd = 42, bool open = true) : m_kind(kind), m_fd(fd) {
    if (open) this->open();
  }

  // A new peer: the next generation, a fresh observer list.
  void open() {
    if (m_open.load()) close();
    m_generation.fetch_add(1);
    m_open.store(true);
  }
  // The peer went: sends are refused from here on, the observers are told.
  void close() {
    if (!m_open.exchange(false)) return;
    m_generation.fetch_add(1);
    notify();
    detachAll();
  }
  bool is_open() const { return m_open.load(); }
  void set_fd(int fd) { m_fd.store(fd); }
  // The address a TCP listener would have taken at accept (none by default:
  // a peer that no share counts). Set before the connection is handed on.
  void set_peer_address(const char* ipv4) {
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ipv4, &a.sin_addr);
    m_peer = libryl::conn::AddressShare::PeerOf(reinterpret_cast<struct sockaddr*>(&a), sizeof a);
  }
  libryl::conn::AddressShare::Peer peer() const override { return m_peer; }
  size_t observer_count() const { return m_observers.size(); }

  using IConnection::send_message;
  int send_message(const char* data, int len, int port) override {
    const int rc = IConnection::send_message(data, len, port);
    if (rc == 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
      plain.emplace_back(port, std::string(data ? data : "", static_cast<size_t>(len)));
    }
    return rc;
  }
  int send_parts(const struct iovec* parts, int count, uint64_t generation) override {
    if (count <= 0 || count > kMaxSendParts) return -1;
    if (!m_open.load()) return -1;
    if (generation != kAnyGeneration && generation != m_generation.load()) return -1;
    std::string frame;
    for (int i = 0; i < count; ++i) {
      if (parts[i].iov_len) frame += bytes(parts[i].iov_base, parts[i].iov_len);
    }
    received(frame);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (recording) frames.push_back(std::move(frame));
    ++m_taken;
    m_cv.notify_all();
    return 0;
  }
  int get_fd() override { return m_fd.load(); }
  uint64_t generation() const override { return m_generation.load(); }
  ConnKind kind() const override { return m_kind; }

  // Frames taken so far (also those not recorded).
  size_t frame_count() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_taken;
  }
  std::string frame(size_t i) {
    std::lock_guard<std::mutex> lock(m_mutex);
    return frames.at(i);
  }
  // False when fewer than n frames were taken within the time.
  bool wait_for_frames(size_t n, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_cv.wait_for(lock, within, [&] { return m_taken >= n; });
  }

  static std::string bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

  // Off for a fuzz target that checks each frame in received() and must not
  // keep them all.
  bool recording = true;
  std::vector<std::string> frames;
  std::vector<std::pair<int, std::string>> plain;

 protected:
  // Every frame taken, before it is recorded, on the sender's thread.
  virtual void received(const std::string&) {}

 private:
  const ConnKind m_kind;
  std::atomic<int> m_fd;
  libryl::conn::AddressShare::Peer m_peer;
  std::atomic<bool> m_open{false};
  std::atomic<uint64_t> m_generation{0};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  size_t m_taken = 0;
};
