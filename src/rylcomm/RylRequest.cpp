/*
 * Implements the waiter a caller blocks on until a reply carrying its invoke identifier completes
 * it or the deadline passes. bind attaches one request and await sets the expected identifier.
 * Notify and Wait meet under m_mutex, and Release resets everything so the waiter can return to
 * its pool.
 */
#include "rylcomm/RylRequest.h"

#include <chrono>
#include <cstring>

#include "rylcomm/ErrorCode.h"

int64_t RylRequest::DeadlineIn(uint32_t timeoutMs) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  // timeoutMs is widened before the multiply, so 1500 ms adds 1,500,000,000 ns with no 32-bit
  // overflow.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now).count() + int64_t{timeoutMs} * 1000000;
}

bool RylResponse::bind(RylRequest* request) {
  RylRequest* none = nullptr;
  return m_request.compare_exchange_strong(none, request);
}

bool RylResponse::Notify(uint32_t invokeId, uint32_t error, const char* payload, uint32_t len) {
  std::lock_guard<std::mutex> lock(m_mutex);
  RylRequest* request = m_request.load();
  // Written only while the caller still waits: after its deadline the
  // buffer may be gone.
  if (invokeId == 0 || m_awaited.load() != invokeId || request == nullptr || m_result != -1) return false;
  // A 100-byte reply to a request of length 64 copies 64 bytes and reports 64.
  const uint32_t n = len < request->length ? len : request->length;
  if (n > 0 && request->outBuf != nullptr && payload != nullptr) memcpy(request->outBuf, payload, n);
  if (request->outLen != nullptr) *request->outLen = n;
  m_result = static_cast<int>(error);
  // Clearing the awaited identifier makes any duplicate reply return false.
  m_awaited.store(0);
  m_cv.notify_all();
  return true;
}

int RylResponse::Wait() {
  std::unique_lock<std::mutex> lock(m_mutex);
  RylRequest* request = m_request.load();
  if (request == nullptr) return RYL_RECV_TIMEOUT;
  const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(request->deadline)};
  // The predicate covers a reply that arrived before Wait began, as well as spurious wake-ups.
  m_cv.wait_until(lock, deadline, [&] { return m_result != -1; });
  if (m_result == -1) {
    // From here on a late reply finds nothing awaited.
    m_awaited.store(0);
    return RYL_RECV_TIMEOUT;
  }
  return m_result;
}

void RylResponse::Release() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_result = -1;
  m_awaited.store(0);
  m_request.store(nullptr);
}
