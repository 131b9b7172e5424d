#include "devices/device_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "property_paths.h"

namespace vomrex::devices {
namespace {

// The keys of a dictionary in order, each with its type letter.
std::vector<std::string> KeysWithTypes(const vomrex_variant_t* d) {
  std::vector<std::string> out;
  for (uint32_t i = 0; i < vomrex_variant_get_size(d); ++i) {
    const char* key = nullptr;
    vomrex_variant_t* v = vomrex_variant_dict_at(d, i, &key);
    out.push_back(std::string(key) + ":" + vomrex_variant_get_type(v));
    vomrex_variant_unref(v);
  }
  return out;
}

TEST(DeviceEventsTest, EventsCarryOnlyTheirFieldsWithTheTypesListenersRead) {
  DeviceEvent added;
  added.type = kDeviceAdded;
  added.device_class = VOMREX_DEVICE_SPEAKER;
  added.source = "alsa_output.pci-0000_00_1f.3.analog-stereo";
  added.state = kStateIdle;

  DeviceEvent level;
  level.type = kDeviceCustom;
  level.device_class = VOMREX_DEVICE_MIC;
  level.source = "mic";
  level.name = kMicVolumeEvent;
  level.level = 35;
  level.volume_float = 0.35f;
  level.max_energy = 16000;

  DeviceEvent lost;
  lost.type = kDeviceCustom;
  lost.name = kServerLostEvent;

  DeviceEvent volume;
  volume.type = kDeviceCustom;
  volume.device_class = VOMREX_DEVICE_SPEAKER;
  volume.source = "s";
  volume.name = kVolumeChangedEvent;
  volume.volume = 40;

  DeviceEvent start;
  start.type = kDeviceCustom;
  start.device_class = VOMREX_DEVICE_MIC;
  start.name = kCaptureStartDoneEvent;
  start.success = 0;

  struct Case {
    DeviceEvent event;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      {added, {"type:i", "class:i", "source:c", "state:i"}},
      {level,
       {"type:i", "class:i", "source:c", "name:c", "level:u", "volume_float:f",
        "max-energy:u"}},
      // The server's own events belong to no device class.
      {lost, {"type:i", "source:c", "name:c"}},
      {volume, {"type:i", "class:i", "source:c", "name:c", "volume:i"}},
      {start, {"type:i", "class:i", "source:c", "name:c", "success:i"}},
  };
  const int64_t live = vomrex_variant_live_count();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event.name.value_or(std::to_string(c.event.type)));
    vomrex_variant_t* v = DeviceEventToVariant(c.event);
    EXPECT_EQ(KeysWithTypes(v), c.keys);
    vomrex_variant_t* source = vomrex_variant_dict_get(v, "source");
    EXPECT_EQ(std::string(vomrex_variant_get_string(source)), c.event.source);
    vomrex_variant_unref(source);
    vomrex_variant_unref(v);
  }
  vomrex_variant_t* l = DeviceEventToVariant(level);
  vomrex_variant_t* lv = vomrex_variant_dict_get(l, "level");
  EXPECT_EQ(vomrex_variant_get_uint32(lv), 35u);
  vomrex_variant_unref(lv);
  vomrex_variant_unref(l);
  EXPECT_EQ(vomrex_variant_live_count(), live);
}

TEST(DeviceEventsTest, PropertyValuesKeepTheirTypes) {
  struct Case {
    DevicePropertyValue value;
    char type;
  };
  const Case cases[] = {{std::string("one"), VOMREX_TYPE_STRING},
                        {int32_t{40}, VOMREX_TYPE_INT32},
                        {uint32_t{100}, VOMREX_TYPE_UINT32}};
  for (const Case& c : cases) {
    vomrex_variant_t* v = DevicePropertyToVariant(c.value);
    EXPECT_EQ(vomrex_variant_get_type(v), c.type);
    vomrex_variant_unref(v);
  }
}

// Device names come from the sound server: the published volume path must
// read back as the speaker volume of that very name.
TEST(DeviceEventsTest, SpeakerVolumePathsReadBackWhateverTheName) {
  const std::string names[] = {
      "one", "alsa_output.pci-0000_00_1f.3.analog-stereo",
      "bluez_sink.00_11_22_33_44_55.a2dp_sink", "name.volume", "a b.c"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::string path = SpeakerVolumePath(name);
    const auto match = internal::MatchPropertyPath(path);
    ASSERT_EQ(match.result, internal::MatchResult::kMatched);
    EXPECT_STREQ(match.row->pattern, "device.speaker.%s.volume");
    EXPECT_EQ(match.name, name);
  }
  for (const char* path : {kMicDefaultPath, kMicMasterVolumePath,
                           kSpeakerDefaultPath, kSpeakerSystemDefaultPath}) {
    SCOPED_TRACE(path);
    const auto match = internal::MatchPropertyPath(path);
    ASSERT_EQ(match.result, internal::MatchResult::kMatched);
    EXPECT_STREQ(match.row->pattern, path);
  }
}

}  // namespace
}  // namespace vomrex::devices
