#pragma once
// One synchronous read request of the client's request manager and the
// waiter its caller blocks on. The connection that sent the request
// completes the waiter when a version-1 reply with the request's invoke
// identifier arrives; a reply after the deadline, or for another request,
// is dropped. Deadlines are on the steady clock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "ryl/ryl_types.h"
#include "utils/ObjectPoolBase.h"

// What a request needs to be framed when it is sent (the connection builds
// the frame with a fresh invoke identifier); the caller owns every buffer
// for the duration of the request.
struct RylRequest {
  const _RylDeviceAddr* device = nullptr;  // where it goes: its port is the frame's
  uint16_t cmd = 2;
  uint32_t group = 0;  // host order
  uint32_t offset = 0;
  const char* payload = nullptr;  // a read request carries none
  uint32_t payloadLen = 0;
  uint32_t length = 0;  // the most the reply may put into outBuf
  char* outBuf = nullptr;
  uint32_t* outLen = nullptr;
  int64_t deadline = 0;  // steady-clock nanoseconds

  uint16_t port() const { return device ? device->port : 0; }
  static int64_t DeadlineIn(uint32_t timeoutMs);
};

class RylResponse : public CObjectPoolBase<RylResponse, 100> {
 public:
  RylResponse() = default;

  // Binds the waiter to request (false when it is bound already).
  bool bind(RylRequest* request);
  // The invoke identifier a reply must carry (set before the request goes out).
  void await(uint32_t invokeId) { m_awaited.store(invokeId); }
  uint32_t awaited() const { return m_awaited.load(); }
  // Completes the request awaited with invokeId: up to the request's length
  // of payload goes into its buffer, the length into its out-length, error
  // becomes the result. False when this waiter does not wait for invokeId
  // (any more).
  bool Notify(uint32_t invokeId, uint32_t error, const char* payload, uint32_t len);
  // Until the reply or the deadline: the reply's error (0 success), or 4104.
  int Wait();
  // No request, no result: the waiter may go back to its pool.
  void Release();

 private:
  std::atomic<RylRequest*> m_request{nullptr};
  std::atomic<uint32_t> m_awaited{0};
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int m_result = -1;  // guarded by m_mutex; -1: none yet
};
