// The library's own settings file ("vomrex.conf", named by the join key
// "tolvik-config"): a JSON object of the few things the library lets a
// deployment tune without a new build.
//
//   {
//     "log-level": 6,                       // 1 errors .. 6 detail
//     "transport": {                        // the control leg's clocks, ms
//       "connect-ms": 10000, "ping-ms": 5000, "silence-ms": 15000,
//       "first-retry-ms": 1000, "last-retry-ms": 8000,
//       "close-grace-ms": 2000
//     },
//     "jitter-buffer": {                    // a receive queue's delay, ms
//       "min-delay-ms": 20, "initial-delay-ms": 40, "max-delay-ms": 200
//     },
//     "test-cameras": [                     // test-pattern cameras
//       {"name": "Test Camera"}, {"name": "rear", "sub-type": 1}
//     ]
//   }
//
// "test-cameras" lists cameras that show moving colour bars with a frame
// counter, for tests and machines without a camera: each a "name" (1 to
// 255 bytes of UTF-8, no control characters, each name once) and a
// "sub-type" (2 faces the front, 1 any other; 1 when absent). The shipped
// file lists none; the build's own copy for tests lists two (the
// VOMREX_TEST_CAMERAS option). An entry that is not of that form is
// refused alone.
//
// Every key is optional and keeps its default when absent. Keys the library
// does not know are ignored, so that one file can serve several versions. A
// known key with a value of the wrong type or out of its range is refused on
// its own (its default stays) with a line saying why; a file that is not
// there or not a JSON object gives the defaults and one line.
//
// Threads: ReadLayerConfig has no state; the current settings may be read
// and replaced from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "transport/ws_transport.h"

namespace vomrex::internal {

inline constexpr int kDefaultLayerLogLevel = 6;

// A receive queue's delays, as media::JitterBufferConfig takes them (and
// with its defaults). Its own struct: the jitter buffer's header is not
// one every unit that reads the settings should pull in.
struct LayerJitterSettings {
  int min_delay_ms = 20;
  int max_delay_ms = 200;
  int initial_delay_ms = 40;
};

struct LayerTestCamera {
  std::string name;
  uint32_t sub_type = 1;

  bool operator==(const LayerTestCamera&) const = default;
};

struct LayerConfig {
  int log_level = kDefaultLayerLogLevel;
  transport::Timings timings;
  LayerJitterSettings jitter;
  std::vector<LayerTestCamera> test_cameras;
};

struct LayerConfigRead {
  LayerConfig config;
  // What the log should say about the file: why it was not read, or each
  // key that was refused. Empty for a file that was read whole.
  std::vector<std::string> lines;
};

// Reads the file at `path`; writes nothing anywhere.
LayerConfigRead ReadLayerConfig(const std::string& path);
// The same for text already in memory; `origin` names it in the lines.
LayerConfigRead ParseLayerConfig(const std::string& text,
                                 const std::string& origin);

// The settings the last join's file gave (the defaults before any). The
// parts of the library that start a jitter buffer read theirs here.
LayerConfig CurrentLayerConfig();
void SetCurrentLayerConfig(const LayerConfig& config);

}  // namespace vomrex::internal
