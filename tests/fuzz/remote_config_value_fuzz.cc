// Values of the remote configuration, which the server sets, as the
// services read them: the camera's capture size, the timing of the media
// authorisation request, the web service's domain lists and its text zoom,
// the read-aloud cache's limits. The first byte picks the key (its value
// modulo 5); the rest is the text.
//
// Contract: a text that is no JSON changes nothing; the capture size the
// camera is given is one it takes (or a value not above 0, which means "the
// default size"); the authorisation is never given a wait, a retry count or
// a pause beyond its bounds, the cache no keeping time or interval beyond
// its bounds; the domain lists hold exactly the elements of
// their arrays; the zoom holds exactly the integer members of its map.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/services/media/media_service_impl.h"
#include "kevda/services/media/tts_file_clean_up_manager.h"
#include "kevda/services/media/video_controller_impl.h"
#include "kevda/services/web/web_biz_service_impl.h"

using base::json::JsonValue;

namespace remote_config_value_fuzz {

bool Taken(int32_t value, int64_t low, int64_t high) {
  return value <= 0 || (value >= low && value <= high);
}

size_t ArraySize(const JsonValue& root, const char* key) {
  const JsonValue& list = root[key];
  return list.IsArray() ? list.Size() : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const uint8_t key = in.Byte() % 5;
  const std::string text(in.Rest());
  JsonValue root;
  const bool json = root.ParseFromJson(text.data(), text.size()) == 0;

  switch (key) {
    case 0: {
      const std::optional<kevda::VideoCaptureSize> capture =
          kevda::ReadVideoCaptureConfig(text);
      if (!capture)
        break;
      FUZZ_CHECK(Taken(capture->width, kevda::kVideoMinCaptureSide,
                       kevda::kVideoMaxCaptureWidth) &&
                     Taken(capture->height, kevda::kVideoMinCaptureSide,
                           kevda::kVideoMaxCaptureHeight) &&
                     Taken(capture->fps, 1, kevda::kVideoMaxCaptureFps),
                 "the camera is given only a size it takes");
      break;
    }
    case 1: {
      const std::optional<kevda::MediaCgiInfo> info =
          kevda::ReadMediaCgiInfo(text);
      FUZZ_CHECK(info.has_value() == json, "only JSON is read");
      if (!info)
        break;
      FUZZ_CHECK(info->timeout_ms <= kevda::kMediaMaxCgiTimeoutMs &&
                     info->retry_frequency <= kevda::kMediaMaxRetryFrequency &&
                     info->retry_interval_ms <= kevda::kMediaMaxRetryIntervalMs,
                 "the authorisation's timing stays within its bounds");
      break;
    }
    case 2: {
      const std::optional<kevda::WebDomainSettings> lists =
          kevda::ReadConfiguredWebDomains(text);
      FUZZ_CHECK(lists.has_value() == json, "only JSON is read");
      if (!lists)
        break;
      FUZZ_CHECK(
          lists->trusted_domains.size() == ArraySize(root, "trusted_domains") &&
              lists->js_api_allowed_domains.size() ==
                  ArraySize(root, "js_api_allowed_domains"),
          "one entry per element of each list");
      break;
    }
    case 4: {
      const std::optional<kevda::TTSFileCleanUpLimits> limits =
          kevda::ReadTTSFileCleanUpLimits(text);
      FUZZ_CHECK(limits.has_value() == json, "only JSON is read");
      if (!limits)
        break;
      FUZZ_CHECK(limits->expired_seconds <=
                         kevda::TTSFileCleanUpManager::kMaxExpiredSeconds &&
                     limits->interval_seconds <=
                         kevda::TTSFileCleanUpManager::kMaxIntervalSeconds,
                 "the cache is cleaned within its bounds");
      break;
    }
    case 3: {
      const auto zoom = kevda::ReadTextZoomConfig(text);
      const JsonValue& map = root["textSizeZoom"]["map"];
      size_t integers = 0;
      if (json && map.IsObject()) {
        for (const auto& [name, value] : map) {
          if (!value.IsInteger())
            continue;
          ++integers;
          FUZZ_CHECK(zoom.count(name) == 1, "every integer member is kept");
        }
      }
      // A name given twice counts once.
      FUZZ_CHECK(zoom.size() <= integers, "only integer members are kept");
      break;
    }
  }
  return 0;
}

}  // namespace remote_config_value_fuzz
