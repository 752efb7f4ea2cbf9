#pragma once
// An IConnection that sends nowhere: it records every frame as the wire
// would carry it, and the plain sends also as (port, payload).
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rylcomm/IConnection.h"

class FakeConnection : public IConnection {
 public:
  int send_message(const char* data, int len, int port) override {
    std::string payload(data ? data : "", len);
    _RylHeader h{0, 0, static_cast<uint16_t>(port), static_cast<uint32_t>(len)};
    frames.push_back(bytes(&h, 8) + payload);
    plain.emplace_back(port, payload);
    return 0;
  }
  int send_message(const char* data, int len) override {
    frames.emplace_back(data ? data : "", len);
    return 0;
  }
  int send_message(const _ZeQHeader& header, uint16_t port, const char* data, int len) override {
    _RylHeader h{0, 1, port, static_cast<uint32_t>(len + 13)};
    frames.push_back(bytes(&h, 8) + bytes(&header, 13) + std::string(data ? data : "", len));
    return 0;
  }
  int send_parts(const SendPart* parts, int count, uint64_t) override {
    std::string frame;
    for (int i = 0; i < count; ++i) frame += bytes(parts[i].data, parts[i].len);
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
