// The audio/video library's settings file as it may be found on disk:
// damaged, truncated, edited by hand.
//
// Contract: any text reads as settings within their bounds (the log level
// 1 to 6, each clock 1 ms to 10 minutes with pings inside the silence bound
// and the first retry no later than the last, the receive queue's delays 20
// to 200 ms in 20 ms steps and in order, the test cameras' names 1 to 255
// bytes without control characters, each once, and their sub-types 1 or
// 2), and the same text reads the same way twice; nothing else is written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "layer_config.h"

using vomrex::internal::LayerConfig;
using vomrex::internal::LayerConfigRead;
using vomrex::internal::ParseLayerConfig;

namespace {

bool ClockInBounds(std::chrono::milliseconds ms) {
  return ms.count() >= 1 && ms.count() <= 10 * 60 * 1000;
}

bool DelayInBounds(int ms) {
  return ms >= 20 && ms <= 200 && ms % 20 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const LayerConfigRead read = ParseLayerConfig(text, "fuzz");
  const LayerConfig& c = read.config;
  FUZZ_CHECK(c.log_level >= 1 && c.log_level <= 6, "log level");
  const auto& t = c.timings;
  FUZZ_CHECK(ClockInBounds(t.connect) && ClockInBounds(t.ping) &&
                 ClockInBounds(t.silence) && ClockInBounds(t.first_retry) &&
                 ClockInBounds(t.last_retry) && ClockInBounds(t.close_grace),
             "clock bounds");
  FUZZ_CHECK(t.ping < t.silence, "pings inside the silence bound");
  FUZZ_CHECK(t.first_retry <= t.last_retry, "retry order");
  const auto& j = c.jitter;
  FUZZ_CHECK(DelayInBounds(j.min_delay_ms) &&
                 DelayInBounds(j.initial_delay_ms) &&
                 DelayInBounds(j.max_delay_ms),
             "delay bounds");
  FUZZ_CHECK(j.min_delay_ms <= j.initial_delay_ms &&
                 j.initial_delay_ms <= j.max_delay_ms,
             "delay order");
  for (size_t i = 0; i < c.test_cameras.size(); ++i) {
    const auto& camera = c.test_cameras[i];
    FUZZ_CHECK(!camera.name.empty() && camera.name.size() <= 255,
               "camera name length");
    for (unsigned char ch : camera.name) {
      FUZZ_CHECK(ch >= 0x20 && ch != 0x7f, "no control character in a name");
    }
    FUZZ_CHECK(camera.sub_type == 1 || camera.sub_type == 2, "sub-type");
    for (size_t j = 0; j < i; ++j) {
      FUZZ_CHECK(c.test_cameras[j].name != camera.name, "each name once");
    }
  }
  const LayerConfigRead again = ParseLayerConfig(text, "fuzz");
  FUZZ_CHECK(again.lines == read.lines &&
                 again.config.log_level == c.log_level &&
                 again.config.timings.silence == t.silence &&
                 again.config.jitter.max_delay_ms == j.max_delay_ms,
             "same text, same reading");
  return 0;
}
