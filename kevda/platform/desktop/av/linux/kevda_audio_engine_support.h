// What the audio engine's parts share: the lock guard of `lock_` and the
// sizes its decoder and its decode thread both read in. Only the engine's
// own files include it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace kevda::audio_engine_detail {

using Lock = std::lock_guard<std::recursive_mutex>;

inline constexpr uint64_t kReadSize = 16384;
inline constexpr size_t kScratchSamples = 16384;

}  // namespace kevda::audio_engine_detail
