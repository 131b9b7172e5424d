// The library's stop through the C interface: what vomrex_startup set going
// ends with vomrex_shutdown, the sound devices' attempts to reach a sound
// server that is down included, and the library starts again afterwards.
// On the library's objects, whose sound server a test can name.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/threading/looper_test_util.h"
#include "devices/device_events.h"
#include "devices/sound_devices.h"
#include "devices/sound_server_for_test.h"
#include "engine.h"
#include "filters.h"
#include "media/media_player.h"
#include "media/media_session.h"
#include "test_variants.h"
#include "vomrex/vomrex.h"
#include "vomrex/vomrex_test_hooks.h"

namespace vomrex::testing::layer_shutdown {
namespace {

using base::threading::test::WaitUntil;
using devices::test::HangUpSocket;

// The process's threads now: their ids and names.
std::map<std::string, std::string> Threads() {
  std::map<std::string, std::string> threads;
  std::error_code ec;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads[entry.path().filename().string()] = name;
  }
  return threads;
}

// The threads of `now` that were not in `before`, or that bear the name of
// one of the library's own threads, by name.
std::set<std::string> Outliving(
    const std::map<std::string, std::string>& now,
    const std::map<std::string, std::string>& before) {
  std::set<std::string> names;
  for (const auto& [id, name] : now) {
    if (!before.contains(id) || name == internal::kEventThreadName ||
        name == internal::kFilterThreadName) {
      names.insert(name);
    }
  }
  return names;
}

int32_t PassFrame(vomrex_media_frame_t*, void*, void*) {
  return VOMREX_OK;
}

class NoSink : public devices::DeviceEventSink {
 public:
  void OnDeviceEvent(const devices::DeviceEvent&) override {}
  void OnDeviceProperty(const std::string&,
                        const devices::DevicePropertyValue&) override {}
};

class LayerShutdownTest : public VariantLeakCheck {
 protected:
  void SetUp() override {
    VariantLeakCheck::SetUp();
    ASSERT_TRUE(down_.listening());
    media::SetSoundServer(down_.server());
    ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
  }
  void TearDown() override {
    VariantLeakCheck::TearDown();
    media::SetSoundServer("");
  }

  static void StartUp() {
    Var start(D({{"product-id", S("tavelin-test")}}));
    ASSERT_EQ(vomrex_startup(start.get()), VOMREX_OK);
  }

  HangUpSocket down_;
};

// Stopped while its sound devices retry a server that is down, the library
// tries no more. The witness is a client on the devices' own schedule
// started at the stop: once it has made one attempt more than they had, at
// least the time to their next attempt has passed.
TEST_F(LayerShutdownTest, TheSoundDevicesTryTheServerNoMore) {
  StartUp();
  ASSERT_TRUE(down_.WaitForClients(2));
  ASSERT_EQ(vomrex_shutdown(), VOMREX_OK);
  const uint64_t tried = down_.Settled();
  ASSERT_NE(tried, UINT64_MAX);

  HangUpSocket witness_down;
  ASSERT_TRUE(witness_down.listening());
  NoSink sink;
  devices::SoundDevices::Options options;
  options.server = witness_down.server();
  devices::SoundDevices witness(options, &sink);
  ASSERT_TRUE(witness.Start());
  ASSERT_TRUE(witness_down.WaitForClients(tried + 1));
  witness.Stop();
  EXPECT_EQ(down_.Settled(), tried);
}

// A media player the caller added goes with the stop, its thread joined,
// as if the caller had removed its device: it must not outlive the layer.
TEST_F(LayerShutdownTest, AMediaPlayerEndsWithTheStop) {
  StartUp();
  Var settings(D({{"class", S("media-player")}}));
  ASSERT_EQ(vomrex_add_device(VOMREX_DEVICE_MEDIA_PLAYER, "shutdown-player",
                              settings.get()),
            VOMREX_OK);
  std::weak_ptr<media::MediaPlayer> player =
      media::FindMediaPlayer("shutdown-player");
  ASSERT_FALSE(player.expired());
  ASSERT_EQ(vomrex_shutdown(), VOMREX_OK);
  EXPECT_EQ(media::FindMediaPlayer("shutdown-player"), nullptr);
  EXPECT_TRUE(player.expired());
}

// Started, stopped and started again in one process: the second start sets
// the sound devices going again, and a start while started is refused as
// ever.
TEST_F(LayerShutdownTest, StartsAgainAfterAShutdown) {
  StartUp();
  ASSERT_TRUE(down_.WaitForClients(1));
  ASSERT_EQ(vomrex_shutdown(), VOMREX_OK);
  EXPECT_EQ(Var(vomrex_test_startup_settings()).get(), nullptr);
  const uint64_t tried = down_.Settled();
  ASSERT_NE(tried, UINT64_MAX);

  StartUp();
  EXPECT_NE(Var(vomrex_test_startup_settings()).get(), nullptr);
  Var again(D({}));
  EXPECT_EQ(vomrex_startup(again.get()), VOMREX_ERR_EXISTS);
  EXPECT_TRUE(down_.WaitForClients(tried + 1));
  ASSERT_EQ(vomrex_shutdown(), VOMREX_OK);
}

// What the library set going, its event and filter threads among it, ends
// with the stop, joined: no thread the case saw come outlives it. A thread
// is gone from the list a moment after its join, so the list is waited for.
TEST_F(LayerShutdownTest, NoThreadOfTheLibraryOutlivesTheStop) {
  // A stop first: an earlier case's threads ended with it.
  ASSERT_EQ(vomrex_shutdown(), VOMREX_OK);
  ASSERT_TRUE(WaitUntil([] {
    return Outliving(Threads(), {}).count(internal::kEventThreadName) == 0;
  })) << "the event thread outlived the stop";
  const std::map<std::string, std::string> before = Threads();

  ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
  StartUp();
  ASSERT_EQ(vomrex_test_transport_answer("join", VOMREX_OK, nullptr),
            VOMREX_OK);
  Var join(D({}));
  ASSERT_EQ(vomrex_join_channel("threads", join.get()), VOMREX_OK);
  ASSERT_EQ(vomrex_add_custom_filter("channel.threads.s.filters", "pass",
                                     &PassFrame, nullptr, nullptr),
            VOMREX_OK);
  Var event(D({{"type", I32(1)}}));
  ASSERT_EQ(vomrex_test_raise_event("event.custom", event.get()), VOMREX_OK);
  ASSERT_EQ(vomrex_test_flush_events(), VOMREX_OK);
  const std::set<std::string> running = Outliving(Threads(), before);
  EXPECT_TRUE(running.contains(internal::kEventThreadName));
  EXPECT_TRUE(running.contains(internal::kFilterThreadName));

  ASSERT_EQ(vomrex_shutdown(), VOMREX_OK);
  std::set<std::string> left;
  EXPECT_TRUE(WaitUntil([&] {
    left = Outliving(Threads(), before);
    return left.empty();
  })) << ::testing::PrintToString(left);

  // Started again, the library has its event thread back.
  ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
  ASSERT_EQ(vomrex_test_raise_event("event.custom", event.get()), VOMREX_OK);
  EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
}

}  // namespace
}  // namespace vomrex::testing::layer_shutdown
