#include "layer_config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>

#include "base/json/json_value.h"

namespace vomrex::internal {
namespace {

using base::json::JsonValue;
using std::chrono::milliseconds;

// A settings file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxFileBytes = 64 * 1024;
// The longest any of the control leg's clocks may be set to.
constexpr int64_t kMaxTimingMs = 10 * 60 * 1000;

class Reader {
 public:
  explicit Reader(const std::string& origin) : origin_(origin) {}

  void Refuse(std::string_view what) {
    lines_.push_back("[vomrex config] " + origin_ + ": " + std::string(what));
  }

  // The integer at `key` of `object` when it lies in [low, high] (and is a
  // multiple of `step`); else a line and nothing.
  bool Integer(const JsonValue& object,
               std::string_view group,
               std::string_view key,
               int64_t low,
               int64_t high,
               int64_t step,
               int64_t current,
               int64_t* out) {
    if (!object.Contain(key)) {
      return false;
    }
    const JsonValue& value = object[key];
    const bool fits = value.GetType() == base::json::kJsonInteger &&
                      value.AsInteger() >= low && value.AsInteger() <= high &&
                      value.AsInteger() % step == 0;
    if (!fits) {
      std::string name = group.empty()
                             ? std::string(key)
                             : std::string(group) + "." + std::string(key);
      std::string rule = "an integer from " + std::to_string(low) + " to " +
                         std::to_string(high);
      if (step > 1) {
        rule += " in steps of " + std::to_string(step);
      }
      Refuse("\"" + name + "\" must be " + rule + ", keeps " +
             std::to_string(current));
      return false;
    }
    *out = value.AsInteger();
    return true;
  }

  // The object at `key`, or null (with a line when something else is
  // there).
  const JsonValue* Group(const JsonValue& root, std::string_view key) {
    if (!root.Contain(key)) {
      return nullptr;
    }
    const JsonValue& value = root[key];
    if (!value.IsObject()) {
      Refuse("\"" + std::string(key) +
             "\" must be an object, its settings keep their defaults");
      return nullptr;
    }
    return &value;
  }

  std::vector<std::string> TakeLines() { return std::move(lines_); }

 private:
  std::string origin_;
  std::vector<std::string> lines_;
};

void ReadTimings(Reader& reader,
                 const JsonValue& group,
                 transport::Timings* timings) {
  struct Field {
    const char* key;
    milliseconds transport::Timings::*member;
  };
  static constexpr Field kFields[] = {
      {"connect-ms", &transport::Timings::connect},
      {"ping-ms", &transport::Timings::ping},
      {"silence-ms", &transport::Timings::silence},
      {"first-retry-ms", &transport::Timings::first_retry},
      {"last-retry-ms", &transport::Timings::last_retry},
      {"close-grace-ms", &transport::Timings::close_grace},
  };
  transport::Timings read = *timings;
  for (const Field& field : kFields) {
    int64_t ms = 0;
    if (reader.Integer(group, "transport", field.key, 1, kMaxTimingMs, 1,
                       (read.*field.member).count(), &ms)) {
      read.*field.member = milliseconds(ms);
    }
  }
  // Pairs that only work one way round: a ping must come before the
  // connection counts as silent, and the retries back off from the first
  // delay to the last.
  const transport::Timings defaults;
  if (read.ping >= read.silence) {
    reader.Refuse(
        "\"transport.ping-ms\" must be below "
        "\"transport.silence-ms\", both keep their defaults");
    read.ping = defaults.ping;
    read.silence = defaults.silence;
  }
  if (read.first_retry > read.last_retry) {
    reader.Refuse(
        "\"transport.first-retry-ms\" must not exceed "
        "\"transport.last-retry-ms\", both keep their defaults");
    read.first_retry = defaults.first_retry;
    read.last_retry = defaults.last_retry;
  }
  *timings = read;
}

void ReadJitter(Reader& reader,
                const JsonValue& group,
                LayerJitterSettings* jitter) {
  struct Field {
    const char* key;
    int LayerJitterSettings::*member;
  };
  static constexpr Field kFields[] = {
      {"min-delay-ms", &LayerJitterSettings::min_delay_ms},
      {"initial-delay-ms", &LayerJitterSettings::initial_delay_ms},
      {"max-delay-ms", &LayerJitterSettings::max_delay_ms},
  };
  // The bounds the jitter buffer itself accepts: whole 20 ms frames, 20 to
  // 200 ms.
  LayerJitterSettings read = *jitter;
  for (const Field& field : kFields) {
    int64_t ms = 0;
    if (reader.Integer(group, "jitter-buffer", field.key, 20, 200, 20,
                       read.*field.member, &ms)) {
      read.*field.member = static_cast<int>(ms);
    }
  }
  if (!(read.min_delay_ms <= read.initial_delay_ms &&
        read.initial_delay_ms <= read.max_delay_ms)) {
    reader.Refuse(
        "\"jitter-buffer\" delays must satisfy min <= initial <= "
        "max, all keep their defaults");
    read = LayerJitterSettings();
  }
  *jitter = read;
}

// UTF-8 without control characters: a name that can stand in a path and a
// log line.
bool PrintableUtf8(const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7f) {
        return false;
      }
      ++at;
      continue;
    }
    const size_t length = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (length == 0 || c > 0xf4 || at + length > text.size()) {
      return false;
    }
    uint32_t code = c & (0x7f >> length);
    for (size_t i = 1; i < length; ++i) {
      const auto next = static_cast<unsigned char>(text[at + i]);
      if ((next & 0xc0) != 0x80) {
        return false;
      }
      code = (code << 6) | (next & 0x3f);
    }
    if ((length == 3 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
        (length == 4 && (code < 0x10000 || code > 0x10ffff)) ||
        (code >= 0x80 && code < 0xa0)) {
      return false;
    }
    at += length;
  }
  return true;
}

constexpr size_t kMaxCameraName = 255;

void ReadTestCameras(Reader& reader,
                     const JsonValue& list,
                     std::vector<LayerTestCamera>* cameras) {
  if (!list.IsArray()) {
    reader.Refuse("\"test-cameras\" must be an array, no test camera");
    return;
  }
  for (size_t i = 0; i < list.Size(); ++i) {
    const JsonValue& entry = list[i];
    const std::string where = "\"test-cameras\" entry " + std::to_string(i);
    if (!entry.IsObject() || !entry["name"].IsString()) {
      reader.Refuse(where + " must be an object with a \"name\", left out");
      continue;
    }
    LayerTestCamera camera;
    camera.name = entry["name"].AsString();
    if (camera.name.empty() || camera.name.size() > kMaxCameraName ||
        !PrintableUtf8(camera.name)) {
      reader.Refuse(where +
                    ": the name must be 1 to 255 bytes of printable UTF-8, "
                    "left out");
      continue;
    }
    if (entry.Contain("sub-type")) {
      const JsonValue& sub = entry["sub-type"];
      if (sub.GetType() != base::json::kJsonInteger ||
          (sub.AsInteger() != 1 && sub.AsInteger() != 2)) {
        reader.Refuse(where + ": \"sub-type\" must be 1 or 2, left out");
        continue;
      }
      camera.sub_type = static_cast<uint32_t>(sub.AsInteger());
    }
    const bool taken = std::any_of(
        cameras->begin(), cameras->end(),
        [&](const LayerTestCamera& c) { return c.name == camera.name; });
    if (taken) {
      reader.Refuse(where + ": the name is listed already, left out");
      continue;
    }
    cameras->push_back(std::move(camera));
  }
}

std::mutex& CurrentMutex() {
  static std::mutex mutex;
  return mutex;
}

LayerConfig& Current() {
  static LayerConfig* config = new LayerConfig;
  return *config;
}

}  // namespace

LayerConfigRead ParseLayerConfig(const std::string& text,
                                 const std::string& origin) {
  LayerConfigRead result;
  Reader reader(origin);
  JsonValue root;
  if (root.ParseFromJson(text, text.size()) != base::json::kJsonParseOk ||
      !root.IsObject()) {
    reader.Refuse("not a JSON object, the defaults apply");
    result.lines = reader.TakeLines();
    return result;
  }
  int64_t level = 0;
  if (reader.Integer(root, "", "log-level", 1, 6, 1, result.config.log_level,
                     &level)) {
    result.config.log_level = static_cast<int>(level);
  }
  if (const JsonValue* group = reader.Group(root, "transport")) {
    ReadTimings(reader, *group, &result.config.timings);
  }
  if (const JsonValue* group = reader.Group(root, "jitter-buffer")) {
    ReadJitter(reader, *group, &result.config.jitter);
  }
  if (root.Contain("test-cameras")) {
    ReadTestCameras(reader, root["test-cameras"], &result.config.test_cameras);
  }
  result.lines = reader.TakeLines();
  return result;
}

LayerConfigRead ReadLayerConfig(const std::string& path) {
  auto unreadable = [&](const std::string& why) {
    LayerConfigRead result;
    result.lines.push_back("[vomrex config] cannot read \"" + path + "\" (" +
                           why + "), the defaults apply");
    return result;
  };
  if (path.empty()) {
    return unreadable("no file named");
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return unreadable(std::strerror(errno));
  }
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      const int error = errno;
      close(fd);
      return unreadable(std::strerror(error));
    }
    if (n == 0) {
      break;
    }
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kMaxFileBytes) {
      close(fd);
      return unreadable("larger than " + std::to_string(kMaxFileBytes) +
                        " bytes");
    }
  }
  close(fd);
  return ParseLayerConfig(text, "\"" + path + "\"");
}

LayerConfig CurrentLayerConfig() {
  std::lock_guard<std::mutex> lock(CurrentMutex());
  return Current();
}

void SetCurrentLayerConfig(const LayerConfig& config) {
  std::lock_guard<std::mutex> lock(CurrentMutex());
  Current() = config;
}

}  // namespace vomrex::internal
