// The control leg's cases' fixture (ws_transport_*_test.cc): the library
// started with short clocks, the events it hands out recorded, and the test
// voice service (tests/peers/voice) as the server, one per case.
#pragma once

#include "transport/ws_transport.h"
#include "vomrex/vomrex_test_hooks.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/threading/looper_test_util.h"
#include "media/media_session.h"
#include "test_variants.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "transport/messages.h"
#include "util/file/temp_dir_for_test.h"
#include "util/system/resident_peak_for_test.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VOMREX_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) && !defined(VOMREX_TEST_ASAN)
#define VOMREX_TEST_ASAN 1
#endif
#ifdef VOMREX_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#endif

namespace vomrex::testing::voice_transport {

using base::json::JsonValue;
using base::threading::test::WaitUntil;
using internal::transport::MediaLegOf;
using internal::transport::SetTimings;
using internal::transport::Timings;

constexpr const char* kChannel = "tavelin-channel";

// The heap the process holds now: what a hostile server made it keep. The
// resident set alone says little under the sanitizer, whose quarantine
// keeps up to 256 MiB of freed memory resident.
inline int64_t HeldBytes() {
#ifdef VOMREX_TEST_ASAN
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  return static_cast<int64_t>(mallinfo2().uordblks);
#endif
}
// What the sanitizers keep resident beside the program's own memory: the
// address sanitizer's quarantine of freed memory (256 MiB unless told
// otherwise), the thread sanitizer's shadow of what was touched. Bounds on
// the resident set's peak allow for it.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VOMREX_TEST_TSAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) && !defined(VOMREX_TEST_TSAN)
#define VOMREX_TEST_TSAN 1
#endif
#if defined(VOMREX_TEST_ASAN)
constexpr int64_t kSanitizerKiB = 256 * 1024;
#elif defined(VOMREX_TEST_TSAN)
constexpr int64_t kSanitizerKiB = 64 * 1024;
#else
constexpr int64_t kSanitizerKiB = 0;
#endif
constexpr uint64_t kIdentifier = 0x100000005ull;

// What the cases look at of one event.
struct Seen {
  std::string category;
  std::string type;  // a number's decimal form, or the text
  int32_t state = -1;
  int32_t direction = -1;  // a stream update's side
  std::string name;
  std::string source;
  bool broken = false;
  uint32_t err = 0;
  std::string frame;  // a device event's data frame bytes
  std::string id;     // a transport state's stream
  bool connected = false;
  bool operator==(const Seen&) const = default;
};

// A report event's code and fields, in order.
struct SeenReport {
  std::string type;
  std::string code;
  std::vector<std::string> fields;
};

inline std::mutex g_seen_mu;
inline std::vector<Seen> g_seen;
inline std::vector<SeenReport> g_reports;

// While closed, the handler of device events waits: a caller's handler that
// falls behind the server.
inline std::mutex g_gate_mu;
inline std::condition_variable g_gate_cv;
inline bool g_gate_closed = false;
inline int g_gate_waiting = 0;  // handlers waiting at the gate

inline void SetGate(bool closed) {
  {
    std::lock_guard<std::mutex> lock(g_gate_mu);
    g_gate_closed = closed;
  }
  g_gate_cv.notify_all();
}

inline std::string TypeOf(const vomrex_variant_t* v) {
  if (v == nullptr) {
    return "";
  }
  return vomrex_variant_get_type(v) == VOMREX_TYPE_STRING
             ? vomrex_variant_get_string(v)
             : std::to_string(vomrex_variant_get_int32(v));
}

inline void Record(void* user_data, vomrex_variant_t* event) {
  Seen seen;
  seen.category = static_cast<const char*>(user_data);
  if (seen.category == "event.device") {
    std::unique_lock<std::mutex> lock(g_gate_mu);
    ++g_gate_waiting;
    g_gate_cv.wait(lock, [] { return !g_gate_closed; });
    --g_gate_waiting;
  }
  auto get = [&](const char* key) {
    return Var(vomrex_variant_dict_get(event, key));
  };
  seen.type = TypeOf(get("type").get());
  if (Var v = get("state"); v != nullptr) {
    seen.state = vomrex_variant_get_type(v.get()) == VOMREX_TYPE_UINT32
                     ? static_cast<int32_t>(vomrex_variant_get_uint32(v.get()))
                     : vomrex_variant_get_int32(v.get());
  }
  if (Var v = get("direction"); v != nullptr) {
    seen.direction = vomrex_variant_get_int32(v.get());
  }
  if (Var v = get("name"); v != nullptr) {
    seen.name = vomrex_variant_get_string(v.get());
  }
  if (Var v = get("source"); v != nullptr) {
    seen.source = vomrex_variant_get_string(v.get());
  }
  if (Var v = get("broken"); v != nullptr) {
    seen.broken = vomrex_variant_get_bool(v.get());
  }
  if (Var v = get("err"); v != nullptr) {
    seen.err = vomrex_variant_get_uint32(v.get());
  }
  if (Var v = get("id"); v != nullptr) {
    seen.id = vomrex_variant_get_string(v.get());
  }
  if (Var v = get("connected"); v != nullptr) {
    seen.connected = vomrex_variant_get_bool(v.get());
  }
  if (seen.category == "event.exception" &&
      seen.type.rfind("report.", 0) == 0) {
    SeenReport report{seen.type, "", {}};
    if (Var v = get("event-code"); v != nullptr) {
      report.code = vomrex_variant_get_string(v.get());
    }
    if (Var v = get("report-fields"); v != nullptr) {
      for (uint32_t i = 0; i < vomrex_variant_get_size(v.get()); ++i) {
        Var item(vomrex_variant_array_index(v.get(), i));
        report.fields.push_back(vomrex_variant_get_string(item.get()));
      }
    }
    std::lock_guard<std::mutex> lock(g_seen_mu);
    g_reports.push_back(std::move(report));
  }
  if (Var v = get("media-frame"); v != nullptr) {
    vomrex_media_frame_t* frame = vomrex_variant_get_media_frame(v.get());
    vomrex_variant_t* buffer = vomrex_data_frame_get_variant(frame);
    seen.frame.assign(static_cast<const char*>(vomrex_variant_get_buf(buffer)),
                      vomrex_variant_get_size(buffer));
    vomrex_media_frame_unref(frame);
  }
  std::lock_guard<std::mutex> lock(g_seen_mu);
  g_seen.push_back(std::move(seen));
}

inline void ClearSeen() {
  std::lock_guard<std::mutex> lock(g_seen_mu);
  g_seen.clear();
  g_reports.clear();
}

inline std::vector<SeenReport> ReportsSoFar() {
  std::lock_guard<std::mutex> lock(g_seen_mu);
  return g_reports;
}

inline std::vector<Seen> SeenSoFar() {
  std::lock_guard<std::mutex> lock(g_seen_mu);
  return g_seen;
}

inline Seen Event(const std::string& category, const std::string& type) {
  Seen seen;
  seen.category = category;
  seen.type = type;
  return seen;
}
inline Seen Channel(int type, int state) {
  Seen seen = Event("event.channel", std::to_string(type));
  seen.state = state;
  return seen;
}
inline Seen NetworkState(bool broken) {
  Seen seen = Event("event.exception", "network.state");
  seen.state = broken ? 1 : 0;
  seen.broken = broken;
  return seen;
}
inline Seen Fatal(uint32_t err) {
  Seen seen = Event("event.exception", "network.fatal-error");
  seen.err = err;
  return seen;
}
inline Seen Reconnect() {
  Seen seen = Event("event.channel", "4");
  seen.name = "reconnect";
  return seen;
}
inline Seen StreamEvent(int type, const std::string& source, int state = -1) {
  Seen seen = Event("event.stream", std::to_string(type));
  seen.state = state;
  seen.source = source;
  return seen;
}
// An update of one of the caller's own streams (side 1) or of a server's.
inline Seen StreamUpdate(const std::string& source, int state, bool own) {
  Seen seen = StreamEvent(2, source, state);
  seen.direction = own ? 1 : 2;
  return seen;
}
// The transport state of one of the caller's streams.
inline Seen TransState(const std::string& id, bool connected, uint32_t err) {
  Seen seen = Event("event.custom", "vosket-trans-state");
  seen.id = id;
  seen.connected = connected;
  seen.err = err;
  return seen;
}
inline Seen DeviceFrame(const std::string& device, const std::string& frame) {
  Seen seen = Event("event.device", "4");
  seen.source = device;
  seen.frame = frame;
  return seen;
}

inline size_t Count(const Seen& wanted) {
  size_t n = 0;
  for (const Seen& seen : SeenSoFar()) {
    n += seen == wanted;
  }
  return n;
}

inline std::string Describe(const Seen& s) {
  return s.category + " type=" + s.type + " state=" + std::to_string(s.state) +
         (s.name.empty() ? "" : " name=" + s.name) +
         (s.source.empty() ? "" : " source=" + s.source) +
         (s.broken ? " broken" : "") +
         (s.err != 0 ? " err=" + std::to_string(s.err) : "") +
         (s.id.empty() ? "" : " id=" + s.id) +
         (s.connected ? " connected" : "") +
         (s.frame.empty() ? "" : " frame of " + std::to_string(s.frame.size()));
}

// Waits until `wanted` has been seen `times` times in all (for up to `ms`);
// says what was seen instead when it was not.
inline ::testing::AssertionResult Saw(const Seen& wanted,
                                      size_t times = 1,
                                      uint64_t ms = 20000) {
  if (WaitUntil([&] { return Count(wanted) >= times; }, ms)) {
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult failure = ::testing::AssertionFailure();
  failure << "waited for " << Describe(wanted) << " x" << times << "; seen:";
  for (const Seen& seen : SeenSoFar()) {
    failure << "\n  " << Describe(seen);
  }
  return failure;
}

// `first` before `second`, both seen.
inline bool SawInOrder(const Seen& first, const Seen& second) {
  std::vector<Seen> seen = SeenSoFar();
  auto a = std::find(seen.begin(), seen.end(), first);
  return a != seen.end() && std::find(a, seen.end(), second) != seen.end();
}

class VoiceTransportTest : public VariantLeakCheck {
 protected:
  static void SetUpTestSuite() {
    certs_ = new util::file::TempDirForTest;
    ASSERT_TRUE(base::net::test::MakeTestCertificates(certs_->path(), "voice",
                                                      "voice.test"));
    ASSERT_TRUE(base::net::test::MakeTestCertificates(
        certs_->path(), "stranger", "voice.test"));
    ASSERT_TRUE(base::net::test::MakeTestCertificates(certs_->path(), "voiceip",
                                                      "127.0.0.1"));
    // Only the first set's CA is trusted, as the HTTP client's tests do.
    ASSERT_TRUE(base::net::AddTrustedCaFile(certs_->Path("voice_ca.pem")));
    ASSERT_TRUE(base::net::AddTrustedCaFile(certs_->Path("voiceip_ca.pem")));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    VariantLeakCheck::SetUp();
    ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
    // The categories are literals: their views end with a NUL.
    for (std::string_view category : internal::kEventCategories) {
      ASSERT_EQ(vomrex_handle_event(category.data(), &Record,
                                    const_cast<char*>(category.data())),
                VOMREX_OK);
    }
    ClearSeen();
    // Short clocks, so that lost and silent connections are found out
    // within a case; pings keep a live connection from going silent. The
    // silence bound leaves room for a peer kept off two busy cores for a
    // second or so, which is not a dead one: under 2.5 s it was, and the
    // reconnect lost what was under way.
    Timings timings;
    timings.ping = std::chrono::milliseconds(100);
    timings.silence = std::chrono::milliseconds(2500);
    timings.first_retry = std::chrono::milliseconds(20);
    timings.last_retry = std::chrono::milliseconds(160);
    timings.close_grace = std::chrono::milliseconds(500);
    SetTimings(timings);
    Var start(D({{"product-id", S("tavelin-test")}}));
    ASSERT_EQ(vomrex_startup(start.get()), VOMREX_OK);
  }

  void TearDown() override {
    EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
    // Ends the transport: its connections and its thread go, and with them
    // every variant it held.
    VariantLeakCheck::TearDown();
    SetTimings(Timings());
  }

  std::unique_ptr<test::VoicePeer> StartPeer(
      const std::string& cert = "voice",
      const std::vector<std::string>& args = {}) {
    dirs_.push_back(std::make_unique<util::file::TempDirForTest>());
    // The peer reads its certificate from the folder it records into.
    for (const char* file : {"_cert.pem", "_key.pem"}) {
      std::filesystem::copy_file(
          certs_->Path(cert + file), dirs_.back()->Path(cert + file),
          std::filesystem::copy_options::overwrite_existing);
    }
    auto peer =
        std::make_unique<test::VoicePeer>(dirs_.back()->path(), cert, args);
    EXPECT_GT(peer->port(), 0);
    return peer;
  }

  static Var JoinParameters(const test::VoicePeer& peer,
                            const std::string& auth,
                            const std::string& url_host = "voice.test",
                            const std::string& scheme = "https",
                            const std::string& anycast = "127.0.0.1") {
    const std::string url =
        scheme + "://" + url_host + ":" + std::to_string(peer.port()) + "/v";
    return Var(D(
        {{"role", S("user")},
         {"appid", U32(7)},
         {"identifier", U64(kIdentifier)},
         {"relation_id", U32(5)},
         {"auth_info", D({{"auth_bits", I32(-1)}, {"auth_buffer", Buf(auth)}})},
         {"auth_type", I32(1)},
         {"sso", D({{"vosket-url", S(url.c_str())},
                    {"vosket-anycast", S(anycast.c_str())}})}}));
  }

  static void Join(
      const test::VoicePeer& peer,
      const std::string& auth = test::VoicePeer::AuthBuffer(kIdentifier)) {
    Var parameters = JoinParameters(peer, auth);
    ASSERT_EQ(vomrex_join_channel(kChannel, parameters.get()), VOMREX_OK);
  }

  static void Set(const std::string& path, vomrex_variant_t* value) {
    Var held(value);
    ASSERT_EQ(vomrex_set_property(path.c_str(), held.get()), VOMREX_OK) << path;
  }

  // The caller's reliable raw data stream `id`, fed by the external device
  // `device`.
  static void AddRawStream(const std::string& id,
                           const std::string& device,
                           bool up_only = false) {
    Var settings(D({{"type", I32(3)},
                    {"source-type", I32(0)},
                    {"direct", I32(1)},
                    {"up-only", B(up_only)}}));
    ASSERT_EQ(vomrex_add_stream("session", id.c_str(), settings.get()),
              VOMREX_OK);
    Set("stream." + id + ".setting",
        D({{"reliable", B(true)}, {"four-char-code", I32(544694642)}}));
    Set("stream." + id + ".input", A({S(device.c_str())}));
  }

  static void AddExternalDevice(const std::string& name) {
    Var settings(D({{"source-type", I32(0)}, {"pending-size", I32(512)}}));
    ASSERT_EQ(
        vomrex_add_device(VOMREX_DEVICE_EXTERNAL, name.c_str(), settings.get()),
        VOMREX_OK);
  }

  static int32_t Feed(const std::string& device, const std::string& bytes) {
    Var buffer(Buf(bytes));
    vomrex_media_frame_t* frame = vomrex_data_frame_attach(buffer.get());
    Var input(D({{"media-frame", vomrex_variant_media_frame_alloc(frame)}}));
    return vomrex_set_property(("device.external." + device + ".input").c_str(),
                               input.get());
  }

  // The ids of the sessions the peer made, in order.
  static std::vector<std::string> Sessions(const test::VoicePeer& peer) {
    std::vector<std::string> ids;
    for (const JsonValue& entry : peer.Entries("session")) {
      ids.push_back(entry["session"].AsString());
    }
    return ids;
  }

  // Waits until the peer has received `count` messages of `op`.
  static bool PeerGot(const test::VoicePeer& peer,
                      const std::string& op,
                      size_t count = 1) {
    return WaitUntil([&] { return peer.Received(op).size() >= count; }, 20000);
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  std::vector<std::unique_ptr<util::file::TempDirForTest>> dirs_;
};

}  // namespace vomrex::testing::voice_transport
