#include "kevda/av/vomrex_handlers/vomrex_device_handler.h"
#include "vomrex/vomrex_test_hooks.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/av/av_events_for_test.h"

namespace kevda::av {
// Named: the unity build puts several test files into one unit.
namespace device_handler_test {
namespace {

using base::threading::test::OnMainLooper;
using base::threading::test::RunOnMainLooper;
using namespace test;  // NOLINT: the fixture's builders

// Writes down what the owner hears, as "state <id> <running>" and
// "frame <id> <bytes>"; main looper only.
class Recorder : public VomrexDeviceHandlerDelegate {
 public:
  void OnDeviceStateChange(const std::string& device_id,
                           bool running) override {
    calls.push_back("state " + device_id + " " + std::to_string(running));
  }
  void OnOutputMediaframe(const std::string& device_id,
                          const void* data,
                          uint32_t size) override {
    calls.push_back("frame " + device_id + " " +
                    std::string(static_cast<const char*>(data), size));
  }
  std::vector<std::string> calls;
};

vomrex_variant_t* DataFrame(const std::string& bytes) {
  vomrex::vomrex_data buffer(vomrex_variant_buf_owned_alloc(
      bytes.data(), static_cast<uint32_t>(bytes.size())));
  return vomrex_variant_media_frame_alloc(
      vomrex_data_frame_attach(buffer.handle()));
}

vomrex_variant_t* DeviceEvent(int32_t type,
                              const char* source,
                              int32_t device_class = VOMREX_DEVICE_EXTERNAL) {
  return D({{"type", I32(type)},
            {"source", S(source)},
            {"class", I32(device_class)}});
}

vomrex_variant_t* With(vomrex_variant_t* event,
                       const char* key,
                       vomrex_variant_t* value) {
  vomrex_variant_dict_set(event, key, value);
  vomrex_variant_unref(value);
  return event;
}

class DeviceHandlerTest : public AvEventsTest {
 protected:
  void TearDown() override {
    Deliver();
    EXPECT_TRUE(RunOnMainLooper([&] {
      for (auto& h : handlers_)
        h->set_delegate(nullptr);
      handlers_.clear();
    }));
    AvEventsTest::TearDown();
  }

  std::shared_ptr<VomrexExtDeviceHandler> MakeExt(const std::string& id,
                                                  int32_t source_type) {
    return Keep(OnMainLooper([&] {
      return VomrexDeviceManager::GetInstance()->CreateExtDeviceHandler(
          {id, source_type});
    }));
  }

  // `name` empty: the default microphone.
  std::shared_ptr<VomrexMicDeviceHandler> MakeMic(
      const std::string& name = "") {
    return Keep(OnMainLooper([&] {
      return VomrexDeviceManager::GetInstance()->CreateMicDeviceHandler(
          {name, 0});
    }));
  }

  template <typename H>
  std::shared_ptr<H> Keep(std::shared_ptr<H> handler) {
    EXPECT_TRUE(RunOnMainLooper([&] {
      handler->set_delegate(&recorder_);
      handlers_.push_back(handler);
    }));
    return handler;
  }

  template <typename H>
  void Release(std::shared_ptr<H>& handler) {
    ASSERT_TRUE(RunOnMainLooper([&] {
      handler->set_delegate(nullptr);
      std::erase(handlers_, handler);
      handler.reset();
    }));
  }

  void Device(vomrex_variant_t* event) {
    Raise("event.device", event);
    Deliver();
  }

  std::vector<std::string> TakeCalls() {
    return OnMainLooper([&] { return std::exchange(recorder_.calls, {}); });
  }

  static std::string Stored(const std::string& path) {
    vomrex::vomrex_data value(vomrex_test_read_property(path.c_str()));
    return Dump(value.handle());
  }

  static void PublishDefaultMic(const char* name) {
    vomrex::vomrex_data value(S(name));
    ASSERT_EQ(
        vomrex_test_publish_property("device.mic.default", value.handle()), 0);
  }

  Recorder recorder_;  // main looper
  std::vector<std::shared_ptr<VomrexDeviceHandler>> handlers_;
};

TEST_F(DeviceHandlerTest, RunningStateFollowsTheDevicesOwnEvents) {
  auto handler = MakeExt("dev-a", 0);
  const struct {
    const char* what;
    vomrex_variant_t* event;
    std::vector<std::string> calls;
    bool added_after;
  } cases[] = {
      {"another device's events change nothing",
       With(DeviceEvent(2, "dev-b"), "state", I32(2)),
       {},
       false},
      {"another device added", DeviceEvent(1, "dev-b"), {}, false},
      {"another device's frame",
       With(DeviceEvent(4, "dev-b"), "media-frame", DataFrame("x")),
       {},
       false},
      {"added", DeviceEvent(1, "dev-a"), {}, true},
      {"running",
       With(DeviceEvent(2, "dev-a"), "state", I32(2)),
       {"state dev-a 1"},
       true},
      {"running again is no change",
       With(DeviceEvent(2, "dev-a"), "state", I32(2)),
       {},
       true},
      {"another device stopping",
       With(DeviceEvent(2, "dev-b"), "state", I32(1)),
       {},
       true},
      {"an update without a state stops it",
       DeviceEvent(2, "dev-a"),
       {"state dev-a 0"},
       true},
      {"running",
       With(DeviceEvent(2, "dev-a"), "state", I32(2)),
       {"state dev-a 1"},
       true},
      {"removed while running",
       DeviceEvent(3, "dev-a"),
       {"state dev-a 0"},
       false},
      {"an event without a source",
       D({{"type", I32(2)}, {"state", I32(2)}}),
       {},
       false},
      {"an unknown type",
       With(DeviceEvent(9, "dev-a"), "state", I32(2)),
       {},
       false},
      {"a type that is no number",
       D({{"type", S("2")}, {"source", S("dev-a")}, {"state", I32(2)}}),
       {},
       false},
      {"a source that is no string",
       D({{"type", I32(2)}, {"source", I32(1)}, {"state", I32(2)}}),
       {},
       false},
      {"an event that is no dictionary", I32(2), {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Device(c.event);
    EXPECT_EQ(TakeCalls(), c.calls);
    EXPECT_EQ(OnMainLooper([&] { return handler->added(); }), c.added_after);
  }
}

TEST_F(DeviceHandlerTest, MediaFramesReachTheOwnerByTheSourceType) {
  const std::string bytes("fr\0me\xff", 6);
  const struct {
    const char* what;
    int32_t source_type;
    vomrex_variant_t* frame;  // null: the event has none
    std::vector<std::string> calls;
  } cases[] = {
      {"data frames as their buffer",
       0,
       DataFrame(bytes),
       {"frame dev-m " + bytes}},
      {"PCM as its mapped plane",
       4,
       DataFrame(bytes),
       {"frame dev-m " + bytes}},
      {"no frame", 0, nullptr, {}},
      {"a frame entry of another type", 4, S("not a frame"), {}},
      {"another source type", 1, DataFrame(bytes), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto handler = MakeExt("dev-m", c.source_type);
    vomrex_variant_t* event = DeviceEvent(4, "dev-m");
    if (c.frame != nullptr)
      With(event, "media-frame", c.frame);
    Device(event);
    EXPECT_EQ(TakeCalls(), c.calls);
    Release(handler);
  }
  EXPECT_EQ(log_.Count("[ext device handler] received null media frame"), 2u);
}

TEST_F(DeviceHandlerTest, SendMessageFeedsTheBytesUnchanged) {
  auto handler = MakeExt("dev-send", 0);
  const std::string payloads[] = {
      "hello",
      std::string("\0\x01\xfe\xff\0", 5),
      std::string(70000, 'z'),
      "",
  };
  for (const std::string& payload : payloads) {
    SCOPED_TRACE(payload.size());
    ASSERT_EQ(OnMainLooper([&] { return handler->SendMessage(payload); }), 0);
    vomrex::vomrex_data input(
        vomrex_test_read_property("device.external.dev-send.input"));
    ASSERT_EQ(input.type(), VOMREX_TYPE_DICT);
    vomrex::vomrex_data entry(
        vomrex_variant_dict_get(input.handle(), "media-frame"));
    vomrex_media_frame_t* frame =
        vomrex_variant_get_media_frame(entry.handle());
    ASSERT_NE(frame, nullptr);
    vomrex_variant_t* buffer = vomrex_data_frame_get_variant(frame);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(
        std::string(static_cast<const char*>(vomrex_variant_get_buf(buffer)),
                    vomrex_variant_get_size(buffer)),
        payload);
    vomrex_media_frame_unref(frame);
  }
  // A device the library does not have takes no message.
  ASSERT_EQ(vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, "dev-send"), 0);
  EXPECT_EQ(OnMainLooper([&] { return handler->SendMessage("x"); }),
            VOMREX_ERR_NOT_FOUND);
}

TEST_F(DeviceHandlerTest, InitAddsTheDeviceAndAPcmDevicesFormat) {
  constexpr char kPcm[] =
      R"({"sample-rate": 16000, "format": 1, "channels": 1, "samples": 320})";
  const struct {
    const char* what;
    const char* id;
    int32_t source_type;
    bool exists_already;
    int32_t result;
    const char* setting;
  } cases[] = {
      {"data device", "dev-i0", 0, false, 0, "nullptr"},
      {"PCM device", "dev-i4", 4, false, 0, kPcm},
      {"an existing data device answers the library's code", "dev-e0", 0, true,
       VOMREX_ERR_EXISTS, "nullptr"},
      {"an existing PCM device answers its format's result", "dev-e4", 4, true,
       0, kPcm},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto handler = MakeExt(c.id, c.source_type);
    // The constructor's Init has added it; the library drops it with its
    // values, and for some rows has it again (without a format).
    ASSERT_EQ(vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, c.id), 0);
    if (c.exists_already) {
      ASSERT_EQ(vomrex_add_device(VOMREX_DEVICE_EXTERNAL, c.id, nullptr), 0);
    }
    EXPECT_EQ(OnMainLooper([&] { return handler->Init(); }), c.result);
    EXPECT_EQ(Stored(std::string("device.external.") + c.id + ".setting"),
              c.setting);
    Release(handler);
    // Removed with the handler.
    EXPECT_EQ(vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, c.id),
              VOMREX_ERR_NOT_FOUND);
  }
}

// Until the library reports the device, Init and every channel event add it
// again; once reported, neither calls the library.
TEST_F(DeviceHandlerTest, DeviceIsAddedAgainUntilTheLibraryReportsIt) {
  const struct {
    const char* what;
    bool reported;
    bool by_channel_event;
    bool added_again;
  } cases[] = {
      {"not reported, Init", false, false, true},
      {"not reported, a channel event", false, true, true},
      {"reported, Init", true, false, false},
      {"reported, a channel event", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto handler = MakeExt("dev-r", 0);
    if (c.reported)
      Device(DeviceEvent(1, "dev-r"));
    // The library lost it.
    ASSERT_EQ(vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, "dev-r"), 0);
    if (c.by_channel_event) {
      Raise("event.channel", D({{"type", I32(2)}, {"state", I32(1)}}));
      Deliver();
    } else {
      EXPECT_EQ(OnMainLooper([&] { return handler->Init(); }), 0);
    }
    EXPECT_EQ(vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, "dev-r"),
              c.added_again ? VOMREX_OK : VOMREX_ERR_NOT_FOUND);
    Release(handler);
  }
}

TEST_F(DeviceHandlerTest, PreviewAndBindingWriteTheDevicesPaths) {
  auto ext = MakeExt("dev-p", 4);
  EXPECT_EQ(OnMainLooper([&] { return ext->Preview(true); }), 0);
  EXPECT_EQ(Stored("device.external.dev-p.preview"), "true");
  EXPECT_EQ(Stored("device.external.dev-p.start"), "true");
  EXPECT_EQ(OnMainLooper([&] { return ext->BindOutputDevice("spk"); }), 0);
  EXPECT_EQ(Stored("device.external.dev-p.output"), R"("spk")");
  EXPECT_EQ(OnMainLooper([&] { return ext->Preview(false); }), 0);
  EXPECT_EQ(Stored("device.external.dev-p.preview"), "false");
  EXPECT_EQ(Stored("device.external.dev-p.start"), "false");

  // The default microphone's paths are the library's default's, not those
  // of the microphone that is the default now; a named one's are its own.
  PublishDefaultMic("mic-1");
  const struct {
    const char* made_for;
    const char* paths_of;
  } mics[] = {{"", kDefaultMicId}, {"usb-mic", "usb-mic"}};
  for (const auto& m : mics) {
    SCOPED_TRACE(m.made_for);
    const std::string path = std::string("device.mic.") + m.paths_of;
    auto mic = MakeMic(m.made_for);
    EXPECT_EQ(OnMainLooper([&] { return mic->Preview(true); }), 0);
    EXPECT_EQ(Stored(path + ".setting"),
              R"({"sample-rate": 16000, "format": 1, "channels": 1})");
    EXPECT_EQ(Stored(path + ".start"), "true");
    EXPECT_EQ(Stored(path + ".preview"), "true");
    EXPECT_EQ(OnMainLooper([&] { return mic->BindOutputDevice("dev-p"); }), 0);
    EXPECT_EQ(Stored(path + ".output"), R"("dev-p")");
    // Stopping leaves the format.
    vomrex::vomrex_data other(D({{"channels", I32(2)}}));
    ASSERT_EQ(
        vomrex_update_property((path + ".setting").c_str(), other.handle()), 0);
    EXPECT_EQ(OnMainLooper([&] { return mic->Preview(false); }), 0);
    EXPECT_EQ(Stored(path + ".setting"),
              R"({"sample-rate": 16000, "format": 1, "channels": 2})");
    EXPECT_EQ(Stored(path + ".start"), "false");
    EXPECT_EQ(Stored(path + ".preview"), "false");
    EXPECT_EQ(Stored("device.mic.mic-1.start"), "nullptr");
    Release(mic);
  }

  // Only microphones and external devices have an output to bind.
  auto speaker = OnMainLooper([&] {
    return std::make_shared<VomrexDeviceHandler>(DeviceCreateParam{"spk", 0},
                                                 VOMREX_DEVICE_SPEAKER);
  });
  EXPECT_EQ(OnMainLooper([&] { return speaker->BindOutputDevice("dev-p"); }),
            -1);
  ASSERT_TRUE(RunOnMainLooper([&] { speaker.reset(); }));
}

// A microphone handler made while the system has none stays unresolved, and
// tries again at every operation and whenever a microphone is added.
TEST_F(DeviceHandlerTest, MicrophoneResolvesTheDefaultWhenOneComes) {
  auto mic = MakeMic();
  std::vector<std::string> told;  // main looper
  ASSERT_TRUE(RunOnMainLooper([&] {
    mic->SetMicChangedCallback(
        [&](const std::string& id) { told.push_back(id); });
  }));
  auto id = [&] { return OnMainLooper([&] { return mic->GetDeviceId(); }); };
  auto told_now = [&] {
    return OnMainLooper([&] { return std::exchange(told, {}); });
  };
  EXPECT_EQ(id(), "");
  EXPECT_EQ(told_now(), std::vector<std::string>{""});
  EXPECT_FALSE(OnMainLooper([&] { return mic->added(); }));

  // Another class's device added: not read again.
  PublishDefaultMic("mic-2");
  Device(DeviceEvent(1, "cam", VOMREX_DEVICE_CAMERA));
  EXPECT_EQ(told_now(), std::vector<std::string>{});
  // A microphone added, whatever its name: the default is read, and the
  // handler stands for it.
  Device(DeviceEvent(1, "whatever", VOMREX_DEVICE_MIC));
  EXPECT_EQ(told_now(), std::vector<std::string>{kDefaultMicId});
  EXPECT_TRUE(OnMainLooper([&] { return mic->added(); }));
  // Resolved: no more reading.
  EXPECT_EQ(id(), kDefaultMicId);
  Device(DeviceEvent(1, "mic-3", VOMREX_DEVICE_MIC));
  EXPECT_EQ(told_now(), std::vector<std::string>{});

  // Its running state is that of the microphone that is the default.
  Device(With(DeviceEvent(2, "mic-3", VOMREX_DEVICE_MIC), "state", I32(2)));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  Device(With(DeviceEvent(2, "mic-2", VOMREX_DEVICE_MIC), "state", I32(2)));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"state default 1"});
  // Removed: the next microphone added is read again.
  Device(DeviceEvent(3, "mic-2", VOMREX_DEVICE_MIC));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"state default 0"});
  EXPECT_FALSE(OnMainLooper([&] { return mic->added(); }));
  PublishDefaultMic("mic-3");
  Device(DeviceEvent(1, "mic-3", VOMREX_DEVICE_MIC));
  EXPECT_EQ(told_now(), std::vector<std::string>{kDefaultMicId});
  EXPECT_EQ(id(), kDefaultMicId);
  // The default moved on: the events of the new one are the handler's.
  Device(With(DeviceEvent(2, "mic-2", VOMREX_DEVICE_MIC), "state", I32(2)));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  Device(With(DeviceEvent(2, "mic-3", VOMREX_DEVICE_MIC), "state", I32(2)));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"state default 1"});
  ASSERT_TRUE(RunOnMainLooper([&] { mic->SetMicChangedCallback(nullptr); }));
}

// A microphone named when made stays that microphone whatever the
// library's default becomes, and only its own events are its.
TEST_F(DeviceHandlerTest, ANamedMicrophoneIsKeptWhenTheDefaultChanges) {
  PublishDefaultMic("mic-1");
  auto mic = MakeMic("usb-mic");
  std::vector<std::string> told;  // main looper
  ASSERT_TRUE(RunOnMainLooper([&] {
    mic->SetMicChangedCallback(
        [&](const std::string& id) { told.push_back(id); });
  }));
  auto id = [&] { return OnMainLooper([&] { return mic->GetDeviceId(); }); };
  EXPECT_EQ(id(), "usb-mic");
  EXPECT_TRUE(OnMainLooper([&] { return mic->added(); }));
  PublishDefaultMic("mic-2");
  Device(DeviceEvent(1, "mic-2", VOMREX_DEVICE_MIC));
  Device(With(DeviceEvent(2, "mic-2", VOMREX_DEVICE_MIC), "state", I32(2)));
  EXPECT_EQ(id(), "usb-mic");
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{});
  Device(With(DeviceEvent(2, "usb-mic", VOMREX_DEVICE_MIC), "state", I32(2)));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"state usb-mic 1"});
  // Unplugged and plugged in again: still that one, not the default.
  Device(DeviceEvent(3, "usb-mic", VOMREX_DEVICE_MIC));
  EXPECT_EQ(TakeCalls(), std::vector<std::string>{"state usb-mic 0"});
  Device(DeviceEvent(1, "usb-mic", VOMREX_DEVICE_MIC));
  EXPECT_EQ(id(), "usb-mic");
  EXPECT_EQ(OnMainLooper([&] { return std::exchange(told, {}); }),
            std::vector<std::string>{"usb-mic"});
  ASSERT_TRUE(RunOnMainLooper([&] { mic->SetMicChangedCallback(nullptr); }));
}

}  // namespace
}  // namespace device_handler_test
}  // namespace kevda::av
