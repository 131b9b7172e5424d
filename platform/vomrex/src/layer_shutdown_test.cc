// The library's stop through the C interface: what vomrex_startup set going
// ends with vomrex_shutdown, the sound devices' attempts to reach a sound
// server that is down included, and the library starts again afterwards.
// On the library's objects, whose sound server a test can name.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "devices/device_events.h"
#include "devices/sound_devices.h"
#include "devices/sound_server_for_test.h"
#include "media/media_player.h"
#include "media/media_session.h"
#include "test_variants.h"
#include "vomrex/vomrex.h"
#include "vomrex/vomrex_test_hooks.h"

namespace vomrex::testing::layer_shutdown {
namespace {

using devices::test::HangUpSocket;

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
    media::SetSoundServerForTest(down_.server());
    ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
  }
  void TearDown() override {
    VariantLeakCheck::TearDown();
    media::SetSoundServerForTest("");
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

}  // namespace
}  // namespace vomrex::testing::layer_shutdown
