// Custom frame filters: which paths they take, the frames of a receive
// stream they see (against the test voice service on 127.0.0.1, which
// echoes a send stream's frames on its receive stream), their references,
// and that a removed filter is never called again.
#include "filters.h"
#include "vomrex/vomrex_test_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper_test_util.h"
#include "engine.h"
#include "test_variants.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "transport/ws_transport.h"
#include "util/file/temp_dir_for_test.h"

namespace vomrex::testing {
// Named, so that these helpers stay apart from those of the other transport
// cases they are compiled together with.
namespace filter_cases {
namespace {

using base::threading::test::WaitUntil;
using internal::FilterQueueLimits;

constexpr const char* kChannel = "tavelin-channel";
constexpr uint64_t kIdentifier = 0x100000007ull;

// Stamps that order a filter's calls against the device events.
std::atomic<uint64_t> g_clock{0};

struct DeviceFrame {
  std::string device;
  std::string bytes;
  uint64_t stamp = 0;
};

std::mutex g_frames_mu;
std::vector<DeviceFrame> g_frames;
std::atomic<int> g_broken{0};

void RecordEvent(void* user_data, vomrex_variant_t* event) {
  const std::string category = static_cast<const char*>(user_data);
  Var type(vomrex_variant_dict_get(event, "type"));
  if (category == "event.exception" &&
      vomrex_variant_get_type(type.get()) == VOMREX_TYPE_STRING &&
      std::string(vomrex_variant_get_string(type.get())) == "network.state") {
    Var broken(vomrex_variant_dict_get(event, "broken"));
    g_broken += vomrex_variant_get_bool(broken.get());
    return;
  }
  Var frame_value(vomrex_variant_dict_get(event, "media-frame"));
  if (category != "event.device" || frame_value == nullptr) {
    return;
  }
  DeviceFrame seen;
  seen.stamp = ++g_clock;
  Var source(vomrex_variant_dict_get(event, "source"));
  seen.device = vomrex_variant_get_string(source.get());
  vomrex_media_frame_t* frame =
      vomrex_variant_get_media_frame(frame_value.get());
  vomrex_variant_t* buffer = vomrex_data_frame_get_variant(frame);
  seen.bytes.assign(static_cast<const char*>(vomrex_variant_get_buf(buffer)),
                    vomrex_variant_get_size(buffer));
  vomrex_media_frame_unref(frame);
  std::lock_guard<std::mutex> lock(g_frames_mu);
  g_frames.push_back(std::move(seen));
}

std::vector<DeviceFrame> DeviceFrames() {
  std::lock_guard<std::mutex> lock(g_frames_mu);
  return g_frames;
}

bool DeviceFramesReach(size_t count) {
  return WaitUntil([&] { return DeviceFrames().size() >= count; }, 20000);
}

std::string BytesOf(vomrex_media_frame_t* frame) {
  vomrex_variant_t* buffer = vomrex_data_frame_get_variant(frame);
  return std::string(static_cast<const char*>(vomrex_variant_get_buf(buffer)),
                     vomrex_variant_get_size(buffer));
}

// What one filter saw, and what it does on its calls.
struct Probe {
  enum class References { kNone, kOne, kOneAndKeepOne };
  References references = References::kOne;

  std::mutex mu;
  std::vector<std::string> payloads;
  std::vector<uint64_t> stamps;
  std::set<std::thread::id> threads;
  std::vector<vomrex_media_frame_t*> kept;
  std::atomic<int> calls{0};

  // Runs inside the call with its number (1 on), before the references are
  // taken.
  std::function<void(int call)> during;

  std::vector<std::string> Payloads() {
    std::lock_guard<std::mutex> lock(mu);
    return payloads;
  }
};

int32_t ProbeFilter(vomrex_media_frame_t* frame,
                    void* reserved,
                    void* user_data) {
  auto* probe = static_cast<Probe*>(user_data);
  EXPECT_EQ(reserved, nullptr);
  const int call = ++probe->calls;
  {
    std::lock_guard<std::mutex> lock(probe->mu);
    probe->payloads.push_back(BytesOf(frame));
    probe->stamps.push_back(++g_clock);
    probe->threads.insert(std::this_thread::get_id());
  }
  if (probe->during) {
    probe->during(call);
  }
  switch (probe->references) {
    case Probe::References::kNone:
      break;
    case Probe::References::kOne:
      vomrex_media_frame_ref(frame);
      break;
    case Probe::References::kOneAndKeepOne: {
      vomrex_media_frame_ref(frame);
      std::lock_guard<std::mutex> lock(probe->mu);
      probe->kept.push_back(vomrex_media_frame_ref(frame));
      break;
    }
  }
  return 0;
}

// A gate a filter call waits at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool waiting = false;

  void Wait() {
    std::unique_lock<std::mutex> lock(mu);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  bool Waiting() {
    std::lock_guard<std::mutex> lock(mu);
    return waiting;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Each frame its own bytes, so that a frame out of place shows.
std::string Payload(size_t index, size_t size = 24) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((index * 31 + i * 7) & 0xFF);
  }
  return "#" + std::to_string(index) + ":" + bytes;
}

class FilterTest : public VariantLeakCheck {
 protected:
  static void SetUpTestSuite() {
    certs_ = test::VoicePeer::TrustedCertificates();
    ASSERT_NE(certs_, nullptr);
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    VariantLeakCheck::SetUp();
    ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
    for (std::string_view category : internal::kEventCategories) {
      ASSERT_EQ(vomrex_handle_event(category.data(), &RecordEvent,
                                    const_cast<char*>(category.data())),
                VOMREX_OK);
    }
    {
      std::lock_guard<std::mutex> lock(g_frames_mu);
      g_frames.clear();
    }
    g_broken = 0;
    // Pings every 100 ms and a connection silent for 2.5 s is broken: a
    // network thread held up by a filter would show within a case, while a
    // peer kept off two busy cores for a second is not taken for a dead
    // one (a reconnect would lose the frames under way).
    internal::transport::Timings timings;
    timings.ping = std::chrono::milliseconds(100);
    timings.silence = std::chrono::milliseconds(2500);
    timings.first_retry = std::chrono::milliseconds(20);
    timings.last_retry = std::chrono::milliseconds(160);
    timings.close_grace = std::chrono::milliseconds(500);
    internal::transport::SetTimings(timings);
    Var start(D({{"product-id", S("tavelin-test")}}));
    ASSERT_EQ(vomrex_startup(start.get()), VOMREX_OK);
  }

  void TearDown() override {
    // Filters a failed case left behind, and frames still on their way.
    internal::ResetFilters();
    EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
    VariantLeakCheck::TearDown();
    internal::transport::SetTimings(internal::transport::Timings());
  }

  // A joined channel with the caller's reliable raw stream `send` and the
  // server's answer `send` + "-recv" bound to the device "recv-dev", the
  // server echoing every frame.
  std::unique_ptr<test::VoicePeer> JoinWithEcho(const std::string& send) {
    dirs_.push_back(std::make_unique<util::file::TempDirForTest>());
    for (const char* file : {"_cert.pem", "_key.pem"}) {
      std::filesystem::copy_file(
          certs_->Path(std::string("voice") + file),
          dirs_.back()->Path(std::string("voice") + file),
          std::filesystem::copy_options::overwrite_existing);
    }
    auto peer =
        std::make_unique<test::VoicePeer>(dirs_.back()->path(), "voice");
    EXPECT_GT(peer->port(), 0);
    for (const char* device : {"send-dev", "recv-dev"}) {
      Var settings(D({{"source-type", I32(0)}, {"pending-size", I32(512)}}));
      EXPECT_EQ(
          vomrex_add_device(VOMREX_DEVICE_EXTERNAL, device, settings.get()),
          VOMREX_OK);
    }
    Var stream(D({{"type", I32(3)},
                  {"source-type", I32(0)},
                  {"direct", I32(1)},
                  {"up-only", B(false)}}));
    EXPECT_EQ(vomrex_add_stream("session", send.c_str(), stream.get()),
              VOMREX_OK);
    Set("stream." + send + ".setting",
        D({{"reliable", B(true)}, {"four-char-code", I32(544694642)}}));
    Set("stream." + send + ".input", A({S("send-dev")}));
    const std::string url =
        "https://voice.test:" + std::to_string(peer->port()) + "/v";
    Var join(D(
        {{"role", S("user")},
         {"appid", U32(7)},
         {"identifier", U64(kIdentifier)},
         {"relation_id", U32(5)},
         {"auth_info",
          D({{"auth_bits", I32(-1)},
             {"auth_buffer", Buf(test::VoicePeer::AuthBuffer(kIdentifier))}})},
         {"auth_type", I32(1)},
         {"sso", D({{"vosket-url", S(url.c_str())},
                    {"vosket-anycast", S("127.0.0.1")}})}}));
    EXPECT_EQ(vomrex_join_channel(kChannel, join.get()), VOMREX_OK);
    // The receive stream is in the registry once the server announced it.
    const std::string recv_output = "stream." + send + "-recv.output";
    EXPECT_TRUE(WaitUntil(
        [&] {
          Var out(A({S("recv-dev")}));
          return vomrex_set_property(recv_output.c_str(), out.get()) ==
                 VOMREX_OK;
        },
        20000));
    EXPECT_TRUE(peer->Ok(R"({"cmd": "echo", "on": true})"));
    return peer;
  }

  static void Set(const std::string& path, vomrex_variant_t* value) {
    Var held(value);
    ASSERT_EQ(vomrex_set_property(path.c_str(), held.get()), VOMREX_OK) << path;
  }

  static int32_t Feed(const std::string& bytes) {
    Var buffer(Buf(bytes));
    vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer.get());
    Var input(D({{"media-frame", vomrex_variant_media_frame_alloc(frame)}}));
    return vomrex_set_property("device.external.send-dev.input", input.get());
  }

  static int32_t AddProbe(const std::string& path,
                          const char* name,
                          Probe* probe) {
    Var settings(D({{"media-type", I32(3)}, {"realloc-frame", B(false)}}));
    return vomrex_add_custom_filter(path.c_str(), name, &ProbeFilter, probe,
                                    settings.get());
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  std::vector<std::unique_ptr<util::file::TempDirForTest>> dirs_;
};

// Paths, names and settings, with channels joined through the test
// transport: no frame flows here.
TEST_F(FilterTest, PathsAreReadWithTheJoinedChannelsAndNamesAreUnique) {
  ASSERT_EQ(vomrex_test_transport_answer("join", VOMREX_OK, nullptr),
            VOMREX_OK);
  Var join(D({}));
  for (const char* channel : {kChannel, "a", "a.b"}) {
    ASSERT_EQ(vomrex_join_channel(channel, join.get()), VOMREX_OK) << channel;
  }
  Probe probe;
  Var uint_type(D({{"media-type", U32(3)}}));
  Var int_realloc(D({{"realloc-frame", I32(0)}}));
  Var audio(D({{"media-type", I32(1)}}));
  Var not_dict(I32(3));
  struct Case {
    const char* what;
    const char* path;
    const char* name;
    vomrex_filter_callback_t callback;
    const vomrex_variant_t* settings;
    int32_t result;
  };
  const Case refused[] = {
      {"null path", nullptr, "f", &ProbeFilter, nullptr,
       VOMREX_ERR_INVALID_ARGUMENT},
      {"empty name", "channel.a.s.filters", "", &ProbeFilter, nullptr,
       VOMREX_ERR_INVALID_ARGUMENT},
      {"null callback", "channel.a.s.filters", "f", nullptr, nullptr,
       VOMREX_ERR_INVALID_ARGUMENT},
      {"another tail", "channel.a.s.filter", "f", &ProbeFilter, nullptr,
       VOMREX_ERR_UNKNOWN_PATH},
      {"another head", "stream.a.s.filters", "f", &ProbeFilter, nullptr,
       VOMREX_ERR_UNKNOWN_PATH},
      {"no stream after the channel", "channel.tavelin-channel.filters", "f",
       &ProbeFilter, nullptr, VOMREX_ERR_UNKNOWN_PATH},
      {"an empty stream", "channel.a..filters", "f", &ProbeFilter, nullptr,
       VOMREX_ERR_UNKNOWN_PATH},
      {"a channel never joined", "channel.other.s.filters", "f", &ProbeFilter,
       nullptr, VOMREX_ERR_NOT_FOUND},
      {"a channel's prefix only", "channel.tavelin.s.filters", "f",
       &ProbeFilter, nullptr, VOMREX_ERR_NOT_FOUND},
      {"read by two joined channels", "channel.a.b.c.filters", "f",
       &ProbeFilter, nullptr, VOMREX_ERR_AMBIGUOUS_NAME},
      {"settings no dictionary", "channel.a.s.filters", "f", &ProbeFilter,
       not_dict.get(), VOMREX_ERR_TYPE_MISMATCH},
      {"media type of another type", "channel.a.s.filters", "f", &ProbeFilter,
       uint_type.get(), VOMREX_ERR_TYPE_MISMATCH},
      {"realloc-frame of another type", "channel.a.s.filters", "f",
       &ProbeFilter, int_realloc.get(), VOMREX_ERR_TYPE_MISMATCH},
      {"audio frames", "channel.a.s.filters", "f", &ProbeFilter, audio.get(),
       VOMREX_ERR_UNSUPPORTED},
  };
  for (const Case& c : refused) {
    EXPECT_EQ(vomrex_add_custom_filter(c.path, c.name, c.callback, &probe,
                                       c.settings),
              c.result)
        << c.what;
  }
  // Nothing refused was kept.
  for (const char* path : {"channel.a.s.filters", "channel.a.b.c.filters"}) {
    EXPECT_EQ(vomrex_remove_filter(path, "f"), VOMREX_ERR_NOT_FOUND) << path;
  }

  // Names with dots: the stream's ("tts.v1-recv"), a channel's ("a.b"
  // leaves no stream in "channel.a.b.filters", so that is "a"'s "b").
  for (const char* path :
       {"channel.tavelin-channel.tts.v1-recv.filters", "channel.a.b.filters"}) {
    EXPECT_EQ(AddProbe(path, "f", &probe), VOMREX_OK) << path;
    EXPECT_EQ(AddProbe(path, "f", &probe), VOMREX_ERR_EXISTS) << path;
    EXPECT_EQ(
        vomrex_add_custom_filter(path, "g", &ProbeFilter, &probe, nullptr),
        VOMREX_OK)
        << path;
  }
  EXPECT_EQ(
      vomrex_remove_filter("channel.tavelin-channel.tts.v1-recv.filters", "f"),
      VOMREX_OK);
  EXPECT_EQ(
      vomrex_remove_filter("channel.tavelin-channel.tts.v1-recv.filters", "f"),
      VOMREX_ERR_NOT_FOUND);
  // Removing one leaves the other of the path, and the same name elsewhere.
  EXPECT_EQ(
      vomrex_remove_filter("channel.tavelin-channel.tts.v1-recv.filters", "g"),
      VOMREX_OK);
  EXPECT_EQ(vomrex_remove_filter("channel.a.b.filters", "f"), VOMREX_OK);
  EXPECT_EQ(vomrex_remove_filter("channel.a.b.filters", "g"), VOMREX_OK);
  const Case remove_refused[] = {
      {"null path", nullptr, "f", nullptr, nullptr,
       VOMREX_ERR_INVALID_ARGUMENT},
      {"null name", "channel.a.b.filters", nullptr, nullptr, nullptr,
       VOMREX_ERR_INVALID_ARGUMENT},
      {"another tail", "channel.a.b.filter", "f", nullptr, nullptr,
       VOMREX_ERR_UNKNOWN_PATH},
      {"removed already", "channel.a.b.filters", "g", nullptr, nullptr,
       VOMREX_ERR_NOT_FOUND},
  };
  for (const Case& c : remove_refused) {
    EXPECT_EQ(vomrex_remove_filter(c.path, c.name), c.result) << c.what;
  }
  EXPECT_EQ(probe.calls, 0);
}

// Frames the server echoes on a receive stream whose name has dots pass
// three filters, one per way of holding references, in the order they came
// and before their device gets them; every frame and every variant is
// given back in the end.
TEST_F(FilterTest, FiltersSeeEveryFrameInOrderBeforeItsDevice) {
  auto peer = JoinWithEcho("tts.v1");
  const std::string path = internal::FilterPath(kChannel, "tts.v1-recv");
  Probe none, one, kept;
  none.references = Probe::References::kNone;
  one.references = Probe::References::kOne;
  kept.references = Probe::References::kOneAndKeepOne;
  ASSERT_EQ(AddProbe(path, "none", &none), VOMREX_OK);
  ASSERT_EQ(AddProbe(path, "one", &one), VOMREX_OK);
  ASSERT_EQ(AddProbe(path, "kept", &kept), VOMREX_OK);
  std::mutex order_mu;
  std::vector<const Probe*> order;
  for (Probe* probe : {&none, &one, &kept}) {
    probe->during = [&, probe](int) {
      std::lock_guard<std::mutex> lock(order_mu);
      order.push_back(probe);
    };
  }

  // An empty frame, small ones and one at the payload limit.
  std::vector<std::string> sent = {""};
  for (size_t i = 1; i < 40; ++i) {
    sent.push_back(Payload(i));
  }
  sent.push_back(Payload(40, (size_t{1} << 20) - 4));
  for (const std::string& bytes : sent) {
    ASSERT_EQ(Feed(bytes), VOMREX_OK);
  }
  ASSERT_TRUE(DeviceFramesReach(sent.size()));
  ASSERT_TRUE(internal::FlushFilters());

  const std::vector<DeviceFrame> frames = DeviceFrames();
  ASSERT_EQ(frames.size(), sent.size());
  for (Probe* probe : {&none, &one, &kept}) {
    std::lock_guard<std::mutex> lock(probe->mu);
    ASSERT_EQ(probe->payloads.size(), sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(probe->payloads[i] == sent[i]) << "frame " << i;
      // The device has the frame after the filter saw it.
      EXPECT_LT(probe->stamps[i], frames[i].stamp) << "frame " << i;
    }
    // The filter thread, one and the same, and not this one.
    ASSERT_EQ(probe->threads.size(), 1u);
    EXPECT_NE(*probe->threads.begin(), std::this_thread::get_id());
  }
  EXPECT_EQ(none.threads, one.threads);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(frames[i].device, "recv-dev");
    EXPECT_TRUE(frames[i].bytes == sent[i]) << "frame " << i;
  }
  // Each frame through the three in the order they were added.
  {
    std::lock_guard<std::mutex> lock(order_mu);
    ASSERT_EQ(order.size(), 3 * sent.size());
    for (size_t i = 0; i < order.size(); i += 3) {
      EXPECT_EQ(order[i], &none);
      EXPECT_EQ(order[i + 1], &one);
      EXPECT_EQ(order[i + 2], &kept);
    }
  }
  EXPECT_EQ(g_broken, 0);

  // The frames the third kept are whole after their calls; once it gives
  // them back, with the filters gone, nothing of them is alive.
  for (const char* name : {"none", "one", "kept"}) {
    EXPECT_EQ(vomrex_remove_filter(path.c_str(), name), VOMREX_OK) << name;
  }
  ASSERT_EQ(kept.kept.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_TRUE(BytesOf(kept.kept[i]) == sent[i]) << "frame " << i;
    vomrex_media_frame_unref(kept.kept[i]);
  }
}

// A filter removed while frames stream in is not called once the removal
// has returned, also when a call is under way as the removal starts; the
// frames go on to the device, in order.
TEST_F(FilterTest, ARemovedFilterIsNeverCalledAgain) {
  auto peer = JoinWithEcho("up");
  const std::string path = internal::FilterPath(kChannel, "up-recv");
  Probe probe;
  std::atomic<bool> removing{false};
  std::atomic<bool> removed{false};
  std::atomic<bool> held_call_done{false};
  std::atomic<int> calls_after_removal{0};
  Gate in_call;
  probe.during = [&](int call) {
    if (removed) {
      ++calls_after_removal;
    }
    if (call == 20) {
      // Held until the removal is about to start, then until it has taken
      // the filter off its path: from there on it waits for this call.
      in_call.Wait();
      EXPECT_TRUE(removing);
      EXPECT_TRUE(
          WaitUntil([&] { return internal::FilterCount(path) == 0; }, 20000));
      if (removed) {
        ++calls_after_removal;
      }
      held_call_done = true;
    }
  };
  ASSERT_EQ(AddProbe(path, "counted", &probe), VOMREX_OK);

  constexpr size_t kFrames = 200;
  std::thread feeder([&] {
    for (size_t i = 0; i < kFrames; ++i) {
      EXPECT_EQ(Feed(Payload(i)), VOMREX_OK);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return in_call.Waiting(); }, 20000));
  removing = true;
  in_call.Open();
  EXPECT_EQ(vomrex_remove_filter(path.c_str(), "counted"), VOMREX_OK);
  removed = true;
  EXPECT_TRUE(held_call_done);
  const int calls_at_removal = probe.calls;
  feeder.join();

  ASSERT_TRUE(DeviceFramesReach(kFrames));
  ASSERT_TRUE(internal::FlushFilters());
  EXPECT_EQ(calls_after_removal, 0);
  EXPECT_EQ(probe.calls, calls_at_removal);
  EXPECT_GE(calls_at_removal, 20);
  const std::vector<DeviceFrame> frames = DeviceFrames();
  ASSERT_EQ(frames.size(), kFrames);
  for (size_t i = 0; i < kFrames; ++i) {
    EXPECT_TRUE(frames[i].bytes == Payload(i)) << "frame " << i;
  }
  const std::vector<std::string> seen = probe.Payloads();
  for (size_t i = 0; i < seen.size(); ++i) {
    EXPECT_TRUE(seen[i] == Payload(i)) << "call " << i;
  }
}

// A filter removes another filter of its path, then itself, from inside
// its calls: neither removal waits for the call under way, the other filter
// is not called for the frame it was removed on, and no later frame
// reaches either.
TEST_F(FilterTest, FiltersRemovedFromInsideAFilterCallAreDoneAtOnce) {
  auto peer = JoinWithEcho("up");
  const std::string path = internal::FilterPath(kChannel, "up-recv");
  Probe remover, removed;
  std::vector<int32_t> results;
  remover.during = [&](int call) {
    if (call == 2) {
      results.push_back(vomrex_remove_filter(path.c_str(), "removed"));
    }
    if (call == 3) {
      results.push_back(vomrex_remove_filter(path.c_str(), "remover"));
      // Gone from the path already, while this call still runs.
      results.push_back(vomrex_remove_filter(path.c_str(), "remover"));
    }
  };
  ASSERT_EQ(AddProbe(path, "remover", &remover), VOMREX_OK);
  ASSERT_EQ(AddProbe(path, "removed", &removed), VOMREX_OK);
  constexpr size_t kFrames = 6;
  for (size_t i = 0; i < kFrames; ++i) {
    ASSERT_EQ(Feed(Payload(i)), VOMREX_OK);
  }
  ASSERT_TRUE(DeviceFramesReach(kFrames));
  ASSERT_TRUE(internal::FlushFilters());
  EXPECT_EQ(remover.calls, 3);
  EXPECT_EQ(removed.calls, 1);
  EXPECT_EQ(results,
            (std::vector<int32_t>{VOMREX_OK, VOMREX_OK, VOMREX_ERR_NOT_FOUND}));
  EXPECT_EQ(DeviceFrames().size(), kFrames);
}

// A filter that does not return for a while holds up neither the connection
// (its pings, the frames it reads) nor anything else: the frames queue up
// to the bound, those past it are dropped and counted, and the ones queued
// reach the filter and the device in order once it returns.
TEST_F(FilterTest, ASlowFilterQueuesUpToTheBoundAndDropsThePast) {
  auto peer = JoinWithEcho("up");
  const std::string path = internal::FilterPath(kChannel, "up-recv");
  FilterQueueLimits limits;
  limits.frames = 4;
  internal::SetFilterQueueLimits(limits);
  Probe probe;
  Gate held;
  probe.during = [&](int call) {
    if (call == 1) {
      held.Wait();
    }
  };
  ASSERT_EQ(AddProbe(path, "slow", &probe), VOMREX_OK);
  const uint64_t dropped_before = internal::DroppedFilterFrames();

  ASSERT_EQ(Feed(Payload(0)), VOMREX_OK);
  ASSERT_TRUE(WaitUntil([&] { return held.Waiting(); }, 20000));
  constexpr size_t kFrames = 10;
  for (size_t i = 1; i < kFrames; ++i) {
    ASSERT_EQ(Feed(Payload(i)), VOMREX_OK);
  }
  // The network thread reads on: four frames wait, five are dropped.
  ASSERT_TRUE(WaitUntil(
      [&] { return internal::DroppedFilterFrames() - dropped_before >= 5; },
      20000));
  // And it keeps the connection alive: the server hears its pings.
  const size_t pings = peer->Entries("ping").size();
  ASSERT_TRUE(WaitUntil(
      [&] { return peer->Entries("ping").size() >= pings + 3; }, 20000));
  held.Open();

  ASSERT_TRUE(DeviceFramesReach(5));
  ASSERT_TRUE(internal::FlushFilters());
  EXPECT_EQ(internal::DroppedFilterFrames() - dropped_before, 5u);
  const std::vector<std::string> seen = probe.Payloads();
  const std::vector<DeviceFrame> frames = DeviceFrames();
  ASSERT_EQ(seen.size(), 5u);
  ASSERT_EQ(frames.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(seen[i] == Payload(i)) << "call " << i;
    EXPECT_TRUE(frames[i].bytes == Payload(i)) << "frame " << i;
  }
  EXPECT_EQ(g_broken, 0);
  // Once the queue has room again frames pass as before.
  ASSERT_EQ(Feed(Payload(kFrames)), VOMREX_OK);
  ASSERT_TRUE(DeviceFramesReach(6));
  EXPECT_TRUE(DeviceFrames()[5].bytes == Payload(kFrames));
}

}  // namespace
}  // namespace filter_cases
}  // namespace vomrex::testing
