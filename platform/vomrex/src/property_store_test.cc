#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test_variants.h"
#include "vomrex/vomrex.h"
#include "vomrex/vomrex_test_hooks.h"

namespace vomrex::testing {
namespace {

using PropertyStoreTest = VariantLeakCheck;

TEST_F(PropertyStoreTest, AddingWhatExistsAndRemovingWhatIsGone) {
  Var settings(D({{"type", I32(3)}, {"up-only", B(false)}}));
  EXPECT_EQ(vomrex_add_stream("session", "ai-audio-stream", settings.get()),
            VOMREX_OK);
  EXPECT_EQ(vomrex_add_stream("session", "ai-audio-stream", nullptr),
            VOMREX_ERR_EXISTS);
  EXPECT_EQ(vomrex_add_stream("other", "ai-audio-stream", nullptr),
            VOMREX_ERR_EXISTS);
  EXPECT_EQ(vomrex_remove_stream("other", "ai-audio-stream"),
            VOMREX_ERR_NOT_FOUND);
  EXPECT_EQ(vomrex_remove_stream("session", "ai-audio-stream"), VOMREX_OK);
  EXPECT_EQ(vomrex_remove_stream("session", "ai-audio-stream"),
            VOMREX_ERR_NOT_FOUND);

  Var ext(D({{"source-type", I32(0)}, {"pending-size", I32(512)}}));
  EXPECT_EQ(
      vomrex_add_device(VOMREX_DEVICE_EXTERNAL, "asr-send-device", ext.get()),
      VOMREX_OK);
  EXPECT_EQ(
      vomrex_add_device(VOMREX_DEVICE_EXTERNAL, "asr-send-device", ext.get()),
      VOMREX_ERR_EXISTS);
  // Names are per class.
  EXPECT_EQ(
      vomrex_add_device(VOMREX_DEVICE_MEDIA_PLAYER, "asr-send-device", nullptr),
      VOMREX_OK);
  EXPECT_EQ(vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, "asr-send-device"),
            VOMREX_OK);
  EXPECT_EQ(vomrex_remove_device(VOMREX_DEVICE_EXTERNAL, "asr-send-device"),
            VOMREX_ERR_NOT_FOUND);
  EXPECT_EQ(vomrex_remove_device(VOMREX_DEVICE_MEDIA_PLAYER, "asr-send-device"),
            VOMREX_OK);

  struct Refused {
    const char* what;
    int32_t result;
  };
  Var not_dict(I32(1));
  const Refused refused[] = {
      {"unknown class", vomrex_add_device(2, "x", nullptr)},
      {"empty device name",
       vomrex_add_device(VOMREX_DEVICE_EXTERNAL, "", nullptr)},
      {"null device name",
       vomrex_add_device(VOMREX_DEVICE_EXTERNAL, nullptr, nullptr)},
      {"empty stream id", vomrex_add_stream("session", "", nullptr)},
      {"null session", vomrex_add_stream(nullptr, "s", nullptr)},
      {"remove of unknown class", vomrex_remove_device(3, "x")},
  };
  for (const Refused& r : refused) {
    EXPECT_EQ(r.result, VOMREX_ERR_INVALID_ARGUMENT) << r.what;
  }
  EXPECT_EQ(vomrex_add_stream("session", "s", not_dict.get()),
            VOMREX_ERR_TYPE_MISMATCH);
}

// Device and stream names come from outside and may hold dots: the path is
// read by its known prefix and last segment, and a name that would make one
// of its paths read two ways is refused when it is added.
TEST_F(PropertyStoreTest, NamesWithDotsAddressTheirOwnProperties) {
  struct Case {
    int32_t device_class;  // 0: a stream
    const char* name;
    const char* path;  // a bool or {"enabled"} property of that name
    int32_t add_result;
  };
  const Case cases[] = {
      {VOMREX_DEVICE_EXTERNAL, "USB2.0 Camera",
       "device.external.USB2.0 Camera.start", VOMREX_OK},
      {VOMREX_DEVICE_EXTERNAL, "start", "device.external.start.start",
       VOMREX_OK},
      {VOMREX_DEVICE_MEDIA_PLAYER, "x.preview",
       "device.media-player.x.preview.preview", VOMREX_OK},
      {0, "setting", "stream.setting.enabled", VOMREX_OK},
      {0, "codec", "stream.codec.enabled", VOMREX_OK},
      {0, "tts-1.2-recv", "stream.tts-1.2-recv.enabled", VOMREX_OK},
      // "stream.a.codec.setting" would also be "stream.%s.codec.setting"
      // of the stream "a".
      {0, "a.codec", "stream.a.codec.enabled", VOMREX_ERR_AMBIGUOUS_NAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool stream = c.device_class == 0;
    ASSERT_EQ(stream ? vomrex_add_stream("session", c.name, nullptr)
                     : vomrex_add_device(c.device_class, c.name, nullptr),
              c.add_result);
    Var value(stream ? D({{"enabled", B(true)}}) : B(true));
    if (c.add_result != VOMREX_OK) {
      EXPECT_EQ(vomrex_set_property(c.path, value.get()), VOMREX_ERR_NOT_FOUND);
      continue;
    }
    ASSERT_EQ(vomrex_set_property(c.path, value.get()), VOMREX_OK);
    Var got(vomrex_get_property(c.path));
    EXPECT_EQ(vomrex_variant_compare(got.get(), value.get()), 0);
  }
  // That path is the codec setting of the stream "a".
  ASSERT_EQ(vomrex_add_stream("session", "a", nullptr), VOMREX_OK);
  Var mode(D({{"mode", I32(1)}}));
  EXPECT_EQ(vomrex_set_property("stream.a.codec.setting", mode.get()),
            VOMREX_OK);
  Var reliable(D({{"reliable", B(true)}}));
  EXPECT_EQ(vomrex_set_property("stream.a.codec.setting", reliable.get()),
            VOMREX_ERR_TYPE_MISMATCH);
}

TEST_F(PropertyStoreTest, PathsOfAStreamOrDeviceNeedItAddedAndGoWithIt) {
  Var on(D({{"enabled", B(true)}}));
  EXPECT_EQ(vomrex_set_property("stream.s.enabled", on.get()),
            VOMREX_ERR_NOT_FOUND);
  ASSERT_EQ(vomrex_add_stream("session", "s", nullptr), VOMREX_OK);
  ASSERT_EQ(vomrex_set_property("stream.s.enabled", on.get()), VOMREX_OK);
  ASSERT_EQ(vomrex_remove_stream("session", "s"), VOMREX_OK);
  ASSERT_EQ(vomrex_add_stream("session", "s", nullptr), VOMREX_OK);
  EXPECT_EQ(vomrex_get_property("stream.s.enabled"), nullptr);

  Var yes(B(true));
  EXPECT_EQ(vomrex_set_property("device.media-player.p.preview", yes.get()),
            VOMREX_ERR_NOT_FOUND);
  // Microphones, speakers and cameras are the system's: their paths need no
  // add.
  EXPECT_EQ(vomrex_set_property("device.mic.Headset Mic.start", yes.get()),
            VOMREX_OK);
  EXPECT_EQ(vomrex_set_property("channel.tavelin-channel.session.reconnect",
                                yes.get()),
            VOMREX_OK);
}

TEST_F(PropertyStoreTest, EachPathTakesItsOperationsAndItsTypes) {
  ASSERT_EQ(vomrex_add_stream("session", "s", nullptr), VOMREX_OK);
  ASSERT_EQ(vomrex_add_device(VOMREX_DEVICE_MEDIA_PLAYER, "p", nullptr),
            VOMREX_OK);
  ASSERT_EQ(vomrex_add_device(VOMREX_DEVICE_EXTERNAL, "e", nullptr), VOMREX_OK);
  enum Op { kSet, kUpdate, kExecute };
  struct Case {
    Op op;
    const char* path;
    vomrex_variant_t* (*value)();
    int32_t result;
  };
  const Case cases[] = {
      {kSet, "stream.s.enabled",
       [] {
         return D({{"enabled", B(true)}});
       },
       VOMREX_OK},
      {kSet, "stream.s.enabled",
       [] {
         return D({{"enabled", I32(1)}});
       },
       VOMREX_ERR_TYPE_MISMATCH},
      {kSet, "stream.s.enabled",
       [] {
         return D({{"enable", B(true)}});
       },
       VOMREX_ERR_TYPE_MISMATCH},
      {kSet, "stream.s.enabled", [] { return B(true); },
       VOMREX_ERR_TYPE_MISMATCH},
      {kSet, "stream.s.input", [] { return A({S("asr-send-device")}); },
       VOMREX_OK},
      {kSet, "stream.s.input", [] { return A({I32(1)}); },
       VOMREX_ERR_TYPE_MISMATCH},
      // One name alone stands for the list of it (a camera as a video
      // stream's input); other single values do not.
      {kSet, "stream.s.input", [] { return S("front camera"); }, VOMREX_OK},
      {kSet, "stream.s.output", [] { return S("speaker"); }, VOMREX_OK},
      {kSet, "stream.s.input", [] { return I32(1); }, VOMREX_ERR_TYPE_MISMATCH},
      {kSet, "device.mic.master-volume", [] { return U32(100); }, VOMREX_OK},
      {kSet, "device.mic.master-volume", [] { return I32(100); },
       VOMREX_ERR_TYPE_MISMATCH},
      {kSet, "device.mic.default", [] { return S("mic"); },
       VOMREX_ERR_NOT_ALLOWED},
      {kSet, "device.media-player.p.setting", [] { return D({}); },
       VOMREX_ERR_NOT_ALLOWED},
      {kUpdate, "device.media-player.p.setting",
       [] {
         return D({{"volume", U32(20)}});
       },
       VOMREX_OK},
      {kUpdate, "device.media-player.p.setting",
       [] {
         return D({{"volume", I32(20)}});
       },
       VOMREX_ERR_TYPE_MISMATCH},
      {kExecute, "device.media-player.p.pause", [] { return B(false); },
       VOMREX_OK},
      {kSet, "device.media-player.p.pause", [] { return B(false); },
       VOMREX_ERR_NOT_ALLOWED},
      {kExecute, "device.media-player.p.flush", [] { return I32(1); },
       VOMREX_OK},
      {kUpdate, "preference.tracer-reporter.setting",
       [] {
         return D({{"machine", S("x")}, {"anything", I32(1)}});
       },
       VOMREX_OK},
      {kSet, "preference.net.auth-info",
       [] {
         return D({{"auth_bits", I32(-1)},
                   {"auth_buffer", Buf("key")},
                   {"auth_type", I32(1)}});
       },
       VOMREX_OK},
      {kSet, "device.external.e.input",
       [] {
         vomrex_variant_t* buffer = Buf("frame");
         vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer);
         vomrex_variant_unref(buffer);
         return D({{"media-frame", vomrex_variant_media_frame_alloc(frame)}});
       },
       VOMREX_OK},
      {kSet, "device.unknown", [] { return B(true); }, VOMREX_ERR_UNKNOWN_PATH},
      {kSet, nullptr, [] { return B(true); }, VOMREX_ERR_INVALID_ARGUMENT},
      {kSet, "device.mic.master-volume",
       [] { return static_cast<vomrex_variant_t*>(nullptr); },
       VOMREX_ERR_INVALID_ARGUMENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path == nullptr ? "(null)" : c.path);
    Var value(c.value());
    int32_t r = c.op == kSet      ? vomrex_set_property(c.path, value.get())
                : c.op == kUpdate ? vomrex_update_property(c.path, value.get())
                                  : vomrex_execute(c.path, value.get());
    EXPECT_EQ(r, c.result);
  }
  // Commands and write-only paths keep nothing to read.
  EXPECT_EQ(vomrex_get_property("device.media-player.p.pause"), nullptr);
  EXPECT_EQ(vomrex_get_property("device.external.e.input"), nullptr);
  EXPECT_EQ(vomrex_get_property(nullptr), nullptr);
}

TEST_F(PropertyStoreTest, UpdateMergesOnlyTheKeysGiven) {
  ASSERT_EQ(vomrex_add_device(VOMREX_DEVICE_MEDIA_PLAYER, "call_ai_bgm_player",
                              nullptr),
            VOMREX_OK);
  const char* path = "device.media-player.call_ai_bgm_player.setting";
  for (vomrex_variant_t* update :
       {D({{"enable-volume-notify", B(false)}}), D({{"loop", B(true)}}),
        D({{"volume", U32(20)}}), D({{"enable-volume-notify", B(true)}})}) {
    EXPECT_EQ(vomrex_update_property(path, update), VOMREX_OK);
    vomrex_variant_unref(update);
  }
  Var got(vomrex_get_property(path));
  EXPECT_EQ(Dump(got.get()),
            R"({"enable-volume-notify": true, "loop": true, "volume": 20u})");
}

// The store keeps copies: the caller's variant, and the one a get hands
// out, can change without the stored value changing.
TEST_F(PropertyStoreTest, StoredValuesAreCopies) {
  ASSERT_EQ(vomrex_add_stream("session", "s", nullptr), VOMREX_OK);
  Var value(A({S("mic")}));
  ASSERT_EQ(vomrex_set_property("stream.s.input", value.get()), VOMREX_OK);
  Var more(S("speaker"));
  vomrex_variant_array_append(value.get(), more.get());
  Var got(vomrex_get_property("stream.s.input"));
  EXPECT_EQ(Dump(got.get()), R"(["mic"])");
  vomrex_variant_clear(got.get());
  Var again(vomrex_get_property("stream.s.input"));
  EXPECT_EQ(Dump(again.get()), R"(["mic"])");
  // A name alone is kept as the list of it, and read back as one.
  Var camera(S("Test Pattern"));
  ASSERT_EQ(vomrex_set_property("stream.s.input", camera.get()), VOMREX_OK);
  Var listed(vomrex_get_property("stream.s.input"));
  EXPECT_EQ(Dump(listed.get()), R"(["Test Pattern"])");
}

TEST_F(PropertyStoreTest, TheLibraryPublishesGetOnlyValues) {
  EXPECT_EQ(vomrex_get_property("device.mic.default"), nullptr);
  Var mic(S("USB2.0 Mic"));
  ASSERT_EQ(vomrex_test_publish_property("device.mic.default", mic.get()),
            VOMREX_OK);
  Var got(vomrex_get_property("device.mic.default"));
  EXPECT_STREQ(vomrex_variant_get_string(got.get()), "USB2.0 Mic");
  // Publishing still checks the type.
  Var wrong(I32(1));
  EXPECT_EQ(vomrex_test_publish_property("device.mic.default", wrong.get()),
            VOMREX_ERR_TYPE_MISMATCH);
  Var account(D({{"identifier", U64(1234567890123ull)}}));
  ASSERT_EQ(vomrex_test_publish_property("preference.account", account.get()),
            VOMREX_OK);
  Var got_account(vomrex_get_property("preference.account"));
  Var id(vomrex_variant_dict_get(got_account.get(), "identifier"));
  EXPECT_EQ(vomrex_variant_get_uint64(id.get()), 1234567890123ull);
}

TEST_F(PropertyStoreTest, ThreadsShareTheStore) {
  constexpr int kThreads = 6;
  constexpr int kRounds = 300;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const std::string id = "stream-" + std::to_string(t);
      const std::string path = "stream." + id + ".enabled";
      for (int i = 0; i < kRounds; ++i) {
        failures[t] += vomrex_add_stream("session", id.c_str(), nullptr) != 0;
        vomrex_variant_t* value = D({{"enabled", B(i % 2 == 0)}});
        failures[t] += vomrex_set_property(path.c_str(), value) != 0;
        vomrex_variant_t* got = vomrex_get_property(path.c_str());
        failures[t] += vomrex_variant_compare(got, value) != 0;
        vomrex_variant_unref(got);
        vomrex_variant_unref(value);
        failures[t] += vomrex_remove_stream("session", id.c_str()) != 0;
      }
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << t;
  }
}

}  // namespace
}  // namespace vomrex::testing
