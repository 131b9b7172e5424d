// The counters of one connection while it runs: its event thread writes
// them, as each packet goes out or comes in, and any thread may read them
// (GetDrelkStates) at the same time. Each counter is an atomic of its own
// and has one writer, so a count is a relaxed load and store: no lock and
// no locked instruction per packet. A reader gets every figure whole; the
// figures of one read may be a packet apart from each other, as they would
// be a moment later anyway.
#pragma once

#include <atomic>
#include <cstdint>

#include "pelorn.h"

namespace pelorn::internal {

class LiveStats {
 public:
  using Counter = std::atomic<uint64_t>;

  // While no writer runs (before the event thread starts).
  void Reset() {
    for (Counter* counter : {&ttfb_ms, &complete_ms, &srtt_us, &packets_sent,
                             &packets_lost, &packets_received, &bytes_received,
                             &bytes_sent, &stream_bytes_received})
      counter->store(0, std::memory_order_relaxed);
  }

  // From the one writer.
  static void Add(Counter& counter, uint64_t amount) {
    counter.store(counter.load(std::memory_order_relaxed) + amount,
                  std::memory_order_relaxed);
  }
  static void Set(Counter& counter, uint64_t value) {
    counter.store(value, std::memory_order_relaxed);
  }
  // Sets a counter that is still 0 (the first time of something).
  static void SetOnce(Counter& counter, uint64_t value) {
    if (counter.load(std::memory_order_relaxed) == 0)
      counter.store(value, std::memory_order_relaxed);
  }

  DrelkStats Read() const {
    DrelkStats stats;
    stats.ttfb_ms = Get(ttfb_ms);
    stats.complete_ms = Get(complete_ms);
    stats.srtt_us = Get(srtt_us);
    stats.packets_sent = Get(packets_sent);
    stats.packets_lost = Get(packets_lost);
    stats.packets_received = Get(packets_received);
    stats.bytes_received = Get(bytes_received);
    stats.bytes_sent = Get(bytes_sent);
    stats.stream_bytes_received = Get(stream_bytes_received);
    return stats;
  }

  Counter ttfb_ms{0};
  Counter complete_ms{0};
  Counter srtt_us{0};
  Counter packets_sent{0};
  Counter packets_lost{0};
  Counter packets_received{0};
  Counter bytes_received{0};
  Counter bytes_sent{0};
  Counter stream_bytes_received{0};

 private:
  static uint64_t Get(const Counter& counter) {
    return counter.load(std::memory_order_relaxed);
  }
};

}  // namespace pelorn::internal
