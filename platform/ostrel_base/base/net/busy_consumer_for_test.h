// A consumer that falls behind: an HTTP client delegate that blocks its
// looper for a while from the first body bytes on, and measures meanwhile how
// much the process holds for it. The measure is the heap in use, not the
// resident size: memory freed by an earlier transfer stays resident and would
// hide the growth of a later one in the same process.
#pragma once

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <thread>

#include "base/net/http_client.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BUSY_CONSUMER_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BUSY_CONSUMER_SANITIZER_HEAP 1
#endif
#endif
#ifdef BUSY_CONSUMER_SANITIZER_HEAP
// The sanitizers' allocator count (sanitizer/allocator_interface.h, which
// not every compiler ships).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace base::net::test {

// Bytes of the heap in use now.
inline size_t LiveHeapBytes() {
#ifdef BUSY_CONSUMER_SANITIZER_HEAP
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}

class BusyConsumer : public HttpClient::Delegate {
 public:
  explicit BusyConsumer(std::chrono::milliseconds busy) : busy_(busy) {}

  void OnResponse(HttpClient*, HttpResponse* response) override {
    Take(response);
  }
  void OnComplete(HttpClient*, HttpResponse* response) override {
    Take(response);
    status_ = response->GetStatusCode();
    http3_ = response->IsUseHttp3();
    done_ = true;
  }

  // The most the heap grew while the looper was blocked.
  size_t growth() const { return growth_.load(); }
  bool blocked() const { return blocked_.load(); }
  size_t bytes() const { return bytes_.load(); }
  int32_t status() const { return status_.load(); }
  bool http3() const { return http3_.load(); }
  bool done() const { return done_.load(); }

 private:
  void Take(HttpResponse* response) {
    ByteBuffer body = response->TakeBody();
    if (!body || body->empty())
      return;
    bytes_ += body->size();
    if (blocked_.exchange(true))
      return;
    // The transfer runs; the looper that takes its bytes does nothing else
    // for a while.
    const size_t before = LiveHeapBytes();
    const auto end = std::chrono::steady_clock::now() + busy_;
    size_t most = 0;
    while (std::chrono::steady_clock::now() < end) {
      const size_t now = LiveHeapBytes();
      most = std::max(most, now > before ? now - before : 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    growth_ = most;
  }

  const std::chrono::milliseconds busy_;
  std::atomic<size_t> growth_{0};
  std::atomic<bool> blocked_{false};
  std::atomic<size_t> bytes_{0};
  std::atomic<int32_t> status_{0};
  std::atomic<bool> http3_{false};
  std::atomic<bool> done_{false};
};

}  // namespace base::net::test
