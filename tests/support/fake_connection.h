#pragma once
// An IConnection that sends nowhere: it records every frame as the wire
// would carry it (built by the connection's own codec sends), and the plain
// sends also as (port, payload).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rylcomm/IConnection.h"

class FakeConnection : public IConnection {
 public:
  using IConnection::send_message;
  int send_message(const char* data, int len, int port) override {
    if (len >= 0) plain.emplace_back(port, std::string(data ? data : "", len));
    return IConnection::send_message(data, len, port);
  }
  int send_parts(const struct iovec* parts, int count, uint64_t) override {
    std::string frame;
    for (int i = 0; i < count; ++i) frame += bytes(parts[i].iov_base, parts[i].iov_len);
    frames.push_back(frame);
    return 0;
  }
  int get_fd() override { return 42; }
  uint64_t generation() const override { return 1; }
  ConnKind kind() const override { return ConnKind::Other; }

  static std::string bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

  std::vector<std::string> frames;
  std::vector<std::pair<int, std::string>> plain;
};
