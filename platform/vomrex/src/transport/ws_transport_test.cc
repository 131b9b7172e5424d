// The control leg against the test voice service on 127.0.0.1: joining,
// refusals, the server's reconnect request, lost sessions, data frames both
// ways, certificate checks and servers that misbehave.
#include "transport/ws_transport.h"
#include "vomrex/vomrex_test_hooks.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

namespace vomrex::testing {
namespace {

using base::json::JsonValue;
using base::threading::test::WaitUntil;
using internal::transport::MediaLegOf;
using internal::transport::SetTimings;
using internal::transport::Timings;

constexpr const char* kChannel = "tavelin-channel";

// The heap the process holds now: what a hostile server made it keep. The
// resident set alone says little under the sanitizer, whose quarantine
// keeps up to 256 MiB of freed memory resident.
int64_t HeldBytes() {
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

std::mutex g_seen_mu;
std::vector<Seen> g_seen;
std::vector<SeenReport> g_reports;

// While closed, the handler of device events waits: a caller's handler that
// falls behind the server.
std::mutex g_gate_mu;
std::condition_variable g_gate_cv;
bool g_gate_closed = false;
int g_gate_waiting = 0;  // handlers waiting at the gate

void SetGate(bool closed) {
  {
    std::lock_guard<std::mutex> lock(g_gate_mu);
    g_gate_closed = closed;
  }
  g_gate_cv.notify_all();
}

std::string TypeOf(const vomrex_variant_t* v) {
  if (v == nullptr) {
    return "";
  }
  return vomrex_variant_get_type(v) == VOMREX_TYPE_STRING
             ? vomrex_variant_get_string(v)
             : std::to_string(vomrex_variant_get_int32(v));
}

void Record(void* user_data, vomrex_variant_t* event) {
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

void ClearSeen() {
  std::lock_guard<std::mutex> lock(g_seen_mu);
  g_seen.clear();
  g_reports.clear();
}

std::vector<SeenReport> ReportsSoFar() {
  std::lock_guard<std::mutex> lock(g_seen_mu);
  return g_reports;
}

std::vector<Seen> SeenSoFar() {
  std::lock_guard<std::mutex> lock(g_seen_mu);
  return g_seen;
}

Seen Event(const std::string& category, const std::string& type) {
  Seen seen;
  seen.category = category;
  seen.type = type;
  return seen;
}
Seen Channel(int type, int state) {
  Seen seen = Event("event.channel", std::to_string(type));
  seen.state = state;
  return seen;
}
Seen NetworkState(bool broken) {
  Seen seen = Event("event.exception", "network.state");
  seen.state = broken ? 1 : 0;
  seen.broken = broken;
  return seen;
}
Seen Fatal(uint32_t err) {
  Seen seen = Event("event.exception", "network.fatal-error");
  seen.err = err;
  return seen;
}
Seen Reconnect() {
  Seen seen = Event("event.channel", "4");
  seen.name = "reconnect";
  return seen;
}
Seen StreamEvent(int type, const std::string& source, int state = -1) {
  Seen seen = Event("event.stream", std::to_string(type));
  seen.state = state;
  seen.source = source;
  return seen;
}
// An update of one of the caller's own streams (side 1) or of a server's.
Seen StreamUpdate(const std::string& source, int state, bool own) {
  Seen seen = StreamEvent(2, source, state);
  seen.direction = own ? 1 : 2;
  return seen;
}
// The transport state of one of the caller's streams.
Seen TransState(const std::string& id, bool connected, uint32_t err) {
  Seen seen = Event("event.custom", "vosket-trans-state");
  seen.id = id;
  seen.connected = connected;
  seen.err = err;
  return seen;
}
Seen DeviceFrame(const std::string& device, const std::string& frame) {
  Seen seen = Event("event.device", "4");
  seen.source = device;
  seen.frame = frame;
  return seen;
}

size_t Count(const Seen& wanted) {
  size_t n = 0;
  for (const Seen& seen : SeenSoFar()) {
    n += seen == wanted;
  }
  return n;
}

std::string Describe(const Seen& s) {
  return s.category + " type=" + s.type + " state=" + std::to_string(s.state) +
         (s.name.empty() ? "" : " name=" + s.name) +
         (s.source.empty() ? "" : " source=" + s.source) +
         (s.broken ? " broken" : "") +
         (s.err != 0 ? " err=" + std::to_string(s.err) : "") +
         (s.id.empty() ? "" : " id=" + s.id) +
         (s.connected ? " connected" : "") +
         (s.frame.empty() ? "" : " frame of " + std::to_string(s.frame.size()));
}

// Waits until `wanted` has been seen `times` times in all; says what was
// seen instead when it was not.
::testing::AssertionResult Saw(const Seen& wanted, size_t times = 1) {
  if (WaitUntil([&] { return Count(wanted) >= times; }, 20000)) {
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
bool SawInOrder(const Seen& first, const Seen& second) {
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
    // Short clocks, so that lost and silent connections are found out in
    // well under a second; pings keep a live connection from going silent.
    Timings timings;
    timings.ping = std::chrono::milliseconds(100);
    timings.silence = std::chrono::milliseconds(800);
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

TEST_F(VoiceTransportTest, JoinsWithTheRightSignatureAndLeaves) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  const std::string auth = test::VoicePeer::AuthBuffer(kIdentifier);
  // "voice.test" has no DNS answer: the anycast addresses are the way in,
  // in order, past one where nothing listens, while the certificate is
  // still checked for "voice.test".
  Var parameters = JoinParameters(*peer, auth, "voice.test", "https",
                                  "127.0.0.2, 127.0.0.1");
  ASSERT_EQ(vomrex_join_channel(kChannel, parameters.get()), VOMREX_OK);
  ASSERT_TRUE(Saw(Channel(2, 2)));

  // The join as the peer read it: every member the document lists, the
  // identifier as a decimal text, the auth buffer and a 30-byte key (the
  // record keeps only their lengths).
  ASSERT_TRUE(PeerGot(*peer, "join"));
  const JsonValue join = peer->Received("join")[0]["message"];
  EXPECT_EQ(join["version"].AsInteger(), 1);
  EXPECT_EQ(join["channel"].AsString(), kChannel);
  EXPECT_EQ(join["role"].AsString(), "user");
  EXPECT_EQ(join["appid"].AsInteger(), 7);
  EXPECT_TRUE(join["identifier"].IsString());
  EXPECT_EQ(join["identifier"].AsString(), std::to_string(kIdentifier));
  EXPECT_EQ(join["relation_id"].AsInteger(), 5);
  EXPECT_EQ(join["auth"]["type"].AsInteger(), 1);
  EXPECT_EQ(join["auth"]["bits"].AsInteger(), -1);
  EXPECT_EQ(join["auth"]["buffer_len"].AsUInt64(),
            internal::transport::Base64Encode(auth).size());
  EXPECT_EQ(join["product_id"].AsString(), "tavelin-test");
  EXPECT_EQ(join["srtp"]["suite"].AsString(), "AES_CM_128_HMAC_SHA1_80");
  EXPECT_EQ(join["srtp"]["key_len"].AsInteger(), 30);
  EXPECT_GT(join["ssrc"].AsUInt64(), 0u);
  ASSERT_EQ(peer->Entries("auth").size(), 1u);
  EXPECT_TRUE(peer->Entries("auth")[0]["ok"].AsBoolean());
  ASSERT_EQ(peer->Entries("upgrade").size(), 1u);
  EXPECT_EQ(peer->Entries("upgrade")[0]["path"].AsString(), "/v");

  // What the media leg gets: the session's port and both keys.
  std::optional<internal::transport::MediaLeg> leg = MediaLegOf(kChannel);
  ASSERT_TRUE(leg.has_value());
  const JsonValue session = peer->Entries("session")[0];
  EXPECT_EQ(leg->session, session["session"].AsString());
  EXPECT_EQ(leg->host, "127.0.0.1");
  EXPECT_EQ(leg->port, session["media_port"].AsInteger());
  EXPECT_EQ(leg->server_ssrc_base, session["ssrc_base"].AsUInt64());
  EXPECT_EQ(leg->server_key.size(), 30u);
  EXPECT_EQ(leg->client_key.size(), 30u);
  EXPECT_NE(leg->server_key, leg->client_key);
  EXPECT_EQ(leg->client_ssrc, join["ssrc"].AsUInt64());

  // Keep-alive pings reach the server.
  EXPECT_TRUE(WaitUntil([&] { return !peer->Entries("ping").empty(); }));

  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
  ASSERT_TRUE(Saw(Channel(3, 0)));
  EXPECT_TRUE(PeerGot(*peer, "leave"));
  EXPECT_TRUE(WaitUntil([&] {
    for (const JsonValue& close : peer->Entries("ws_close")) {
      if (close["by"].AsString() == "client" &&
          close["code"].AsInteger() == 1000)
        return true;
    }
    return false;
  }));
  EXPECT_FALSE(MediaLegOf(kChannel).has_value());
}

// Without anycast addresses the URL's host is the way in; an address as the
// host is checked against the certificate's address.
TEST_F(VoiceTransportTest, AnAddressAsTheHostIsCheckedAsAnAddress) {
  auto peer = StartPeer("voiceip");
  ASSERT_GT(peer->port(), 0);
  Var parameters =
      JoinParameters(*peer, test::VoicePeer::AuthBuffer(kIdentifier),
                     "127.0.0.1", "https", "");
  ASSERT_EQ(vomrex_join_channel(kChannel, parameters.get()), VOMREX_OK);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  EXPECT_EQ(peer->Entries("upgrade").size(), 1u);
}

TEST_F(VoiceTransportTest, AWrongSignatureIsRefusedAndNotRetried) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer, test::VoicePeer::AuthBuffer(kIdentifier, "another key"));
  ASSERT_TRUE(Saw(Fatal(401)));
  EXPECT_TRUE(Saw(Channel(2, 0)));
  EXPECT_EQ(Count(Channel(2, 2)), 0u);
  // The close that follows the refusal (4401) is the same failure, not a
  // second one.
  ASSERT_TRUE(
      WaitUntil([&] { return !peer->Entries("connection_end").empty(); }));
  EXPECT_EQ(vomrex_test_flush_events(), VOMREX_OK);
  EXPECT_EQ(Count(Fatal(4401)), 0u);
  // Refused is final: no further connection within many back-off periods.
  EXPECT_FALSE(
      WaitUntil([&] { return peer->Entries("auth").size() > 1; }, 500));
  EXPECT_FALSE(MediaLegOf(kChannel).has_value());
}

TEST_F(VoiceTransportTest, TheServersReconnectRequestIsAnsweredWithARejoin) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  const std::string first_key = MediaLegOf(kChannel)->client_key;

  ASSERT_TRUE(peer->Ok(R"({"cmd": "reconnect", "reason": "stale"})"));
  ASSERT_TRUE(Saw(Reconnect()));
  // The caller fetches fresh authentication and asks for the reconnect.
  Set("preference.net.auth-info",
      D({{"auth_bits", I32(3)},
         {"auth_buffer", Buf(test::VoicePeer::AuthBuffer(kIdentifier))},
         {"auth_type", I32(7)}}));
  Set(std::string("channel.") + kChannel + ".session.reconnect", B(true));
  ASSERT_TRUE(PeerGot(*peer, "rejoin"));
  const JsonValue rejoin = peer->Received("rejoin")[0]["message"];
  EXPECT_EQ(rejoin["auth"]["type"].AsInteger(), 7);
  EXPECT_EQ(rejoin["auth"]["bits"].AsInteger(), 3);
  EXPECT_EQ(rejoin["srtp"]["key_len"].AsInteger(), 30);
  ASSERT_TRUE(Saw(Channel(2, 2), 2));

  // One session throughout, on one connection; the rejoin brought a fresh
  // client key.
  EXPECT_EQ(Sessions(*peer).size(), 1u);
  EXPECT_EQ(peer->Entries("upgrade").size(), 1u);
  EXPECT_EQ(peer->Entries("auth").size(), 2u);
  EXPECT_EQ(MediaLegOf(kChannel)->session, Sessions(*peer)[0]);
  EXPECT_NE(MediaLegOf(kChannel)->client_key, first_key);
  EXPECT_EQ(Count(Reconnect()), 1u);
  EXPECT_EQ(Count(NetworkState(true)), 0u);
}

TEST_F(VoiceTransportTest, ALostSessionIsReportedAndRestored) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  AddExternalDevice("send-dev");
  AddRawStream("up", "send-dev", /*up_only=*/true);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  // The data stream runs as soon as the server knows it.
  ASSERT_TRUE(Saw(StreamUpdate("up", 2, /*own=*/true)));
  const std::vector<std::string> first = Sessions(*peer);
  ASSERT_EQ(first.size(), 1u);

  ASSERT_TRUE(peer->Ok(R"({"cmd": "drop"})"));
  ASSERT_TRUE(Saw(NetworkState(true)));
  ASSERT_TRUE(Saw(NetworkState(false)));
  EXPECT_TRUE(SawInOrder(NetworkState(true), NetworkState(false)));
  EXPECT_TRUE(Saw(Channel(2, 1)));
  ASSERT_TRUE(Saw(Channel(2, 2), 2));
  const std::vector<std::string> sessions = Sessions(*peer);
  ASSERT_EQ(sessions.size(), 2u);
  // The stream is announced again in the new session, with its settings.
  ASSERT_TRUE(WaitUntil([&] {
    for (const JsonValue& add : peer->Received("stream.add")) {
      if (add["session"].AsString() == sessions[1] &&
          add["message"]["id"].AsString() == "up")
        return true;
    }
    return false;
  }));
  for (const JsonValue& add : peer->Received("stream.add")) {
    if (add["session"].AsString() == sessions[1]) {
      EXPECT_EQ(add["message"]["type"].AsInteger(), 3);
      EXPECT_TRUE(add["message"]["reliable"].AsBoolean());
      EXPECT_EQ(add["message"]["fourcc"].AsInteger(), 544694642);
      EXPECT_TRUE(add["message"]["up_only"].AsBoolean());
    }
  }
  EXPECT_TRUE(Saw(StreamUpdate("up", 2, /*own=*/true), 2));
  EXPECT_EQ(MediaLegOf(kChannel)->session, sessions[1]);
  EXPECT_EQ(Count(NetworkState(true)), 1u);
  EXPECT_EQ(Count(NetworkState(false)), 1u);
}

// A device's data frame (type 4): the sound devices raise their own device
// events beside them (a sound server found or lost).
bool IsDataFrame(const Seen& seen) {
  return seen.category == "event.device" && seen.type == "4";
}

TEST_F(VoiceTransportTest, DataFramesTravelBothWaysByteForByte) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  AddExternalDevice("send-dev");
  AddExternalDevice("recv-dev");
  AddRawStream("up", "send-dev");
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  // The server answers the send stream with its receive stream, which enters
  // the registry so that its output can be bound.
  ASSERT_TRUE(Saw(StreamEvent(1, "up-recv")));
  Set("stream.up-recv.output", A({S("recv-dev")}));
  // The server's messages come in 16 KiB fragments from here on.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "fragment", "size": 16384})"));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "echo", "on": true})"));

  // Sizes around the text limit and up to the payload limit.
  std::vector<std::string> payloads;
  for (size_t size :
       {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{1} << 20}) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      bytes[i] = static_cast<char>((i * 7 + size) & 0xFF);
    }
    payloads.push_back(std::move(bytes));
  }
  for (const std::string& payload : payloads) {
    ASSERT_EQ(Feed("send-dev", payload), VOMREX_OK);
  }
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t frames = 0;
        for (const Seen& seen : SeenSoFar()) {
          frames += IsDataFrame(seen);
        }
        return frames >= payloads.size();
      },
      20000));
  std::vector<Seen> frames;
  for (const Seen& seen : SeenSoFar()) {
    if (IsDataFrame(seen)) {
      frames.push_back(seen);
    }
  }
  ASSERT_EQ(frames.size(), payloads.size());
  for (size_t i = 0; i < payloads.size(); ++i) {
    EXPECT_EQ(frames[i].source, "recv-dev");
    EXPECT_TRUE(frames[i].frame == payloads[i]) << "frame " << i;
  }
  // The peer saw them in order, numbered from 0, on the stream it knows.
  std::vector<JsonValue> in;
  for (const JsonValue& data : peer->Entries("data")) {
    if (data["direction"].AsString() == "in")
      in.push_back(data);
  }
  ASSERT_EQ(in.size(), payloads.size());
  for (size_t i = 0; i < in.size(); ++i) {
    EXPECT_EQ(in[i]["stream"].AsString(), "up");
    EXPECT_EQ(in[i]["seq"].AsUInt64(), i);
    EXPECT_TRUE(in[i]["known"].AsBoolean());
    EXPECT_TRUE(in[i]["in_order"].AsBoolean());
    EXPECT_EQ(in[i]["length"].AsUInt64(), payloads[i].size());
  }

  // A frame of a stream this side does not know is dropped; the connection
  // goes on and the next frame arrives.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "data", "stream": "nobody", "size": 5})"));
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "data", "stream": "up-recv", "payload_b64": "bGFzdA=="})"));
  ASSERT_TRUE(Saw(DeviceFrame("recv-dev", "last")));
  EXPECT_EQ(Count(NetworkState(true)), 0u);
}

// A connection that goes while frames at the payload limit are still being
// written (the client closing on a bad message, or the server dropping the
// socket) leaves the frames behind unharmed; the session is restored.
// 1 MiB frames faster than the caller's handler takes them: the stream's
// waiting frames stay within their byte bound, the oldest are dropped and
// counted, and the newest reach the handler once it catches up.
TEST_F(VoiceTransportTest, FramesAheadOfASlowHandlerAreBounded) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  AddExternalDevice("send-dev");
  AddExternalDevice("recv-dev");
  AddRawStream("up", "send-dev");
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  ASSERT_TRUE(Saw(StreamEvent(1, "up-recv")));
  Set("stream.up-recv.output", A({S("recv-dev")}));
  struct Open {
    ~Open() { SetGate(false); }
  } open_at_end;
  SetGate(true);
  util::system::test::ResidentPeak peak;
  const int64_t held_before = HeldBytes();
  const uint64_t dropped_before = internal::DroppedDataFrames();
  constexpr size_t kSize = size_t{1} << 20;
  auto send = [&](size_t size, size_t count) {
    return peer->Ok(R"({"cmd": "data", "stream": "up-recv", "size": )" +
                    std::to_string(size) + R"(, "count": )" +
                    std::to_string(count) + "}");
  };
  // One frame the handler holds, then 63 more, each a byte shorter.
  ASSERT_TRUE(send(kSize, 1));
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> lock(g_gate_mu);
    return g_gate_waiting == 1;
  }));
  constexpr size_t kMore = 63;
  ASSERT_TRUE(send(kSize - 1, kMore));
  // As many as fit in the bound wait; the others were dropped.
  const size_t waiting = internal::kQueuedFrameBytesLimit / kSize;
  const uint64_t expect_dropped = kMore - waiting;
  ASSERT_TRUE(WaitUntil(
      [&] {
        return internal::DroppedDataFrames() - dropped_before >= expect_dropped;
      },
      30000));
  // Unbounded, the 64 MiB all waited.
  EXPECT_LT(HeldBytes() - held_before, 20 << 20);
  EXPECT_LT(peak.GrowthKiB(), kSanitizerKiB + 20 * 1024);
  SetGate(false);
  ASSERT_EQ(vomrex_test_flush_events(), VOMREX_OK);
  EXPECT_EQ(internal::DroppedDataFrames() - dropped_before, expect_dropped);
  std::vector<size_t> sizes;
  for (const Seen& seen : SeenSoFar()) {
    if (IsDataFrame(seen)) {
      sizes.push_back(seen.frame.size());
    }
  }
  // The first, then the newest in order.
  ASSERT_EQ(sizes.size(), 1 + waiting);
  EXPECT_EQ(sizes.front(), kSize);
  for (size_t i = 1; i < sizes.size(); ++i) {
    EXPECT_EQ(sizes[i], kSize - 1 - (kMore - waiting - 1 + i)) << i;
  }
  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
}

TEST_F(VoiceTransportTest, AConnectionThatGoesMidFrameIsRestored) {
  const struct {
    const char* what;
    const char* command;
  } cases[] = {
      {"the client closes", R"({"cmd": "send", "text": "[\"joined\"]"})"},
      {"the server drops it", R"({"cmd": "drop"})"},
  };
  // The peer takes the 8 MiB in a second or so, seconds on busy cores, and
  // answers the pings only as it gets to them: a short silence bound would
  // break the session before the case does.
  Timings timings = internal::transport::CurrentTimings();
  timings.silence = Timings().silence;
  SetTimings(timings);
  AddExternalDevice("send-dev");
  AddRawStream("up", "send-dev");
  const std::string payload(size_t{1} << 20, '\x5a');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = StartPeer();
    ASSERT_GT(peer->port(), 0);
    ClearSeen();
    Join(*peer);
    ASSERT_TRUE(Saw(Channel(2, 2)));
    // Far more than the socket takes at once: the first frame has arrived
    // while the next ones are still being written.
    for (int i = 0; i < 8; ++i)
      ASSERT_EQ(Feed("send-dev", payload), VOMREX_OK);
    ASSERT_TRUE(WaitUntil([&] { return !peer->Entries("data").empty(); }));
    ASSERT_TRUE(peer->Ok(c.command));
    ASSERT_TRUE(Saw(NetworkState(true)));
    ASSERT_TRUE(Saw(NetworkState(false)));
    EXPECT_EQ(Sessions(*peer).size(), 2u);
    ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
    ASSERT_TRUE(Saw(Channel(3, 0)));
  }
}

TEST_F(VoiceTransportTest, FramesOfOtherDevicesAndStreamsAreNotSent) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  AddExternalDevice("send-dev");
  AddExternalDevice("other-dev");
  AddRawStream("up", "send-dev");
  // A data stream that is not reliable raw carries no frames of its device.
  Var plain(D({{"type", I32(3)}}));
  ASSERT_EQ(vomrex_add_stream("session", "plain", plain.get()), VOMREX_OK);
  Set("stream.plain.input", A({S("other-dev")}));
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  ASSERT_TRUE(Saw(StreamUpdate("plain", 2, /*own=*/true)));
  ASSERT_EQ(Feed("other-dev", "not sent"), VOMREX_OK);
  ASSERT_EQ(Feed("send-dev", "sent"), VOMREX_OK);
  ASSERT_TRUE(WaitUntil([&] { return !peer->Entries("data").empty(); }));
  std::vector<JsonValue> data = peer->Entries("data");
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0]["stream"].AsString(), "up");
  EXPECT_EQ(data[0]["length"].AsInteger(), 4);
}

TEST_F(VoiceTransportTest, StreamsFollowTheRegistryAndTheServer) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  AddExternalDevice("send-dev");
  AddRawStream("late", "send-dev", /*up_only=*/true);
  ASSERT_TRUE(Saw(StreamUpdate("late", 2, /*own=*/true)));
  Set("stream.late.enabled", D({{"enabled", B(false)}}));
  ASSERT_TRUE(Saw(StreamUpdate("late", 3, /*own=*/true)));
  ASSERT_TRUE(PeerGot(*peer, "stream.enable"));
  EXPECT_FALSE(
      peer->Received("stream.enable")[0]["message"]["enabled"].AsBoolean());
  ASSERT_EQ(vomrex_remove_stream("session", "late"), VOMREX_OK);
  ASSERT_TRUE(PeerGot(*peer, "stream.remove"));

  // The server's own streams come and go as events and in the registry.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "add_stream", "id": "news", "type": 3})"));
  ASSERT_TRUE(Saw(StreamEvent(1, "news")));
  Var output(A({S("send-dev")}));
  EXPECT_EQ(vomrex_set_property("stream.news.output", output.get()), VOMREX_OK);
  ASSERT_TRUE(peer->Ok(R"({"cmd": "state", "id": "news", "state": 2})"));
  ASSERT_TRUE(Saw(StreamUpdate("news", 2, /*own=*/false)));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "remove_stream", "id": "news"})"));
  ASSERT_TRUE(Saw(StreamEvent(3, "news")));
  EXPECT_EQ(vomrex_set_property("stream.news.output", output.get()),
            VOMREX_ERR_NOT_FOUND);
}

// The transport of one of the caller's streams is up once the server says
// the stream runs (said before that update, so that a caller waiting for
// the stream finds it up), and lost, once, when the connection breaks or
// the server ends the session; the caller's own disabling is no loss, and
// the stream is up again when it runs again.
TEST_F(VoiceTransportTest, AStreamsTransportIsUpWhileItRunsAndLostWithTheLeg) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  AddExternalDevice("send-dev");
  AddRawStream("up", "send-dev", /*up_only=*/true);
  Join(*peer);
  ASSERT_TRUE(Saw(StreamUpdate("up", 2, /*own=*/true)));
  ASSERT_TRUE(Saw(TransState("up", true, 0)));
  EXPECT_TRUE(
      SawInOrder(TransState("up", true, 0), StreamUpdate("up", 2, true)));

  ASSERT_TRUE(peer->Ok(R"({"cmd": "drop"})"));
  ASSERT_TRUE(Saw(TransState("up", false, 1)));
  EXPECT_TRUE(SawInOrder(NetworkState(true), TransState("up", false, 1)));
  ASSERT_TRUE(Saw(NetworkState(false)));
  ASSERT_TRUE(Saw(TransState("up", true, 0), 2));

  Set("stream.up.enabled", D({{"enabled", B(false)}}));
  ASSERT_TRUE(Saw(StreamUpdate("up", 3, /*own=*/true)));
  Set("stream.up.enabled", D({{"enabled", B(true)}}));
  ASSERT_TRUE(Saw(TransState("up", true, 0), 3));
  EXPECT_EQ(Count(TransState("up", false, 1)), 1u);

  ASSERT_TRUE(peer->Ok(R"({"cmd": "bye", "code": 0, "reason": "done"})"));
  ASSERT_TRUE(Saw(TransState("up", false, 1), 2));
  ASSERT_TRUE(Saw(Channel(3, 0)));
  EXPECT_EQ(Count(TransState("up", true, 0)), 3u);
}

// An audio stream that sends while the server falls silent on the media
// leg (its reports and audio withheld, the control leg as it was): after
// the receive time-out the stream's transport is lost (err 2), said once
// with the record of what the session received, and up again with the
// first report after. The session's end leaves its record too.
TEST_F(VoiceTransportTest, ASilentMediaLegLosesTheSendingStreamsTransport) {
  constexpr auto kTimeout = std::chrono::milliseconds(1500);
  media::SetReceiveTimeout(kTimeout);
  struct Restore {
    ~Restore() { media::SetReceiveTimeout(std::chrono::milliseconds(0)); }
  } restore;
  // The server reports every 200 ms, as a live one does at least every
  // second.
  auto peer = StartPeer("voice", {"--rtcp-ms", "200"});
  ASSERT_GT(peer->port(), 0);
  // A microphone the caller feeds: silence while it feeds nothing.
  Var fake(D({{"source-type", I32(4)}, {"pending-size", I32(512)}}));
  ASSERT_EQ(vomrex_add_device(VOMREX_DEVICE_EXTERNAL, "fake-mic", fake.get()),
            VOMREX_OK);
  Set("device.external.fake-mic.setting", D({{"sample-rate", I32(16000)},
                                             {"format", I32(1)},
                                             {"channels", I32(1)},
                                             {"samples", I32(320)}}));
  Var settings(D({{"type", I32(1)},
                  {"source-type", I32(0)},
                  {"direct", I32(0)},
                  {"up-only", B(true)},
                  {"channels", I32(1)}}));
  ASSERT_EQ(vomrex_add_stream("session", "talk", settings.get()), VOMREX_OK);
  Set("stream.talk.input", A({S("fake-mic")}));
  Set("stream.talk.enabled", D({{"enabled", B(true)}}));
  Join(*peer);
  // Up once the server heard its first packet.
  ASSERT_TRUE(Saw(TransState("talk", true, 0)));

  // While the server's reports come, twice the time-out passes unremarked.
  auto reports = [] {
    const auto counters = media::MediaCountersOf(kChannel);
    return counters ? counters->rtcp_received : 0;
  };
  const uint64_t heard = reports();
  ASSERT_TRUE(WaitUntil([&] { return reports() >= heard + 15; }, 20000));
  EXPECT_EQ(Count(TransState("talk", false, 2)), 0u);

  ASSERT_TRUE(peer->Ok(R"({"cmd": "stop_media", "on": true})"));
  ASSERT_TRUE(Saw(TransState("talk", false, 2)));
  auto report_of = [](const std::string& type, const std::string& reason) {
    for (const SeenReport& r : ReportsSoFar()) {
      if (r.type == type && r.code == "e#ai_audio_stream_recv_info" &&
          std::find(r.fields.begin(), r.fields.end(), "reason=" + reason) !=
              r.fields.end()) {
        return std::optional<SeenReport>(r);
      }
    }
    return std::optional<SeenReport>();
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        return report_of("report.immediately", "receive-timeout").has_value();
      },
      20000));
  const SeenReport lost = *report_of("report.immediately", "receive-timeout");
  // The reports heard before are in the record.
  EXPECT_EQ(
      std::find(lost.fields.begin(), lost.fields.end(), "rtcp_received=0"),
      lost.fields.end());
  for (const std::string& field : lost.fields) {
    EXPECT_NE(field.find('='), std::string::npos) << field;
  }

  ASSERT_TRUE(peer->Ok(R"({"cmd": "stop_media", "on": false})"));
  ASSERT_TRUE(Saw(TransState("talk", true, 0), 2));
  EXPECT_EQ(Count(TransState("talk", false, 2)), 1u);

  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
  EXPECT_TRUE(WaitUntil(
      [&] { return report_of("report.leave-channel", "leave").has_value(); },
      20000));
  // Left by the caller: no loss to tell.
  EXPECT_EQ(Count(TransState("talk", false, 1)), 0u);
}

// A server that has not reported on the leg gives no silence to go by: a
// stream that sends to it for longer than the time-out is not lost.
TEST_F(VoiceTransportTest, AServerThatNeverReportsLeavesTheLegUnwatched) {
  media::SetReceiveTimeout(std::chrono::milliseconds(500));
  struct Restore {
    ~Restore() { media::SetReceiveTimeout(std::chrono::milliseconds(0)); }
  } restore;
  auto peer = StartPeer();  // reports only when told
  ASSERT_GT(peer->port(), 0);
  Var fake(D({{"source-type", I32(4)}, {"pending-size", I32(512)}}));
  ASSERT_EQ(vomrex_add_device(VOMREX_DEVICE_EXTERNAL, "fake-mic", fake.get()),
            VOMREX_OK);
  Var settings(D({{"type", I32(1)},
                  {"source-type", I32(0)},
                  {"direct", I32(0)},
                  {"up-only", B(true)},
                  {"channels", I32(1)}}));
  ASSERT_EQ(vomrex_add_stream("session", "talk", settings.get()), VOMREX_OK);
  Set("stream.talk.input", A({S("fake-mic")}));
  Set("stream.talk.enabled", D({{"enabled", B(true)}}));
  Join(*peer);
  ASSERT_TRUE(Saw(TransState("talk", true, 0)));
  // 1.5 s of 20 ms packets: three time-outs.
  auto sent = [] {
    const auto counters = media::MediaCountersOf(kChannel);
    return counters ? counters->rtp_sent : 0;
  };
  const uint64_t from = sent();
  ASSERT_TRUE(WaitUntil([&] { return sent() >= from + 75; }, 20000));
  EXPECT_EQ(Count(TransState("talk", false, 2)), 0u);
}

// A server that announces its own audio streams without end: the first 16
// are entered and told, the rest refused, and what the client holds stays
// bounded however many come.
TEST_F(VoiceTransportTest, ServerStreamsPastTheLimitAreRefused) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  util::system::test::ResidentPeak peak;
  const int64_t held_before = HeldBytes();
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "add_stream", "id": "hostile", "type": 1, "count": 2000})"));
  // Messages are taken in order: once this one is seen, all are. A stream
  // refused has no states either.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "state", "id": "hostile-17", "state": 2})"));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "state", "id": "hostile-1", "state": 3})"));
  ASSERT_TRUE(Saw(StreamUpdate("hostile-1", 3, false)));
  EXPECT_EQ(Count(StreamUpdate("hostile-17", 2, false)), 0u);
  size_t added = 0;
  for (const Seen& seen : SeenSoFar()) {
    added += seen.category == "event.stream" && seen.type == "1";
  }
  EXPECT_EQ(added, 16u);
  EXPECT_EQ(Count(StreamEvent(1, "hostile-16", -1)), 1u);
  EXPECT_EQ(Count(StreamEvent(1, "hostile-17", -1)), 0u);
  // Unbounded, 2,000 streams kept some 80 MiB.
  EXPECT_LT(HeldBytes() - held_before, 4 << 20);
  EXPECT_LT(peak.GrowthKiB(), kSanitizerKiB + 16 * 1024);
  // A removal makes room for the next one.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "remove_stream", "id": "hostile-3"})"));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "add_stream", "id": "late", "type": 1})"));
  ASSERT_TRUE(Saw(StreamEvent(1, "late", -1)));
  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
}

// The server says how streams run that the client does not hold: one never
// announced, one the server removed, one the caller removed (past the
// server's answer to the removal). Each state is dropped with no update and
// no transport state for the caller; those of the streams it holds are told
// as before.
TEST_F(VoiceTransportTest, StatesOfStreamsTheClientDoesNotHoldAreDropped) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  AddExternalDevice("send-dev");
  AddRawStream("mine", "send-dev", /*up_only=*/true);
  ASSERT_TRUE(Saw(StreamUpdate("mine", 2, /*own=*/true)));
  AddRawStream("left", "send-dev", /*up_only=*/true);
  ASSERT_TRUE(Saw(StreamUpdate("left", 2, /*own=*/true)));
  // The caller's removal is answered with state 3, which is told once.
  ASSERT_EQ(vomrex_remove_stream("session", "left"), VOMREX_OK);
  ASSERT_TRUE(Saw(StreamUpdate("left", 3, /*own=*/false)));
  for (const char* id : {"theirs", "gone"}) {
    ASSERT_TRUE(peer->Ok(std::string(R"({"cmd": "add_stream", "id": ")") + id +
                         R"(", "type": 3})"));
    ASSERT_TRUE(Saw(StreamEvent(1, id)));
  }
  ASSERT_TRUE(peer->Ok(R"({"cmd": "remove_stream", "id": "gone"})"));
  ASSERT_TRUE(Saw(StreamEvent(3, "gone")));
  const char* const dropped[] = {"nobody", "gone", "left"};
  // What the caller was told of them so far: of "left" and "gone" while
  // they were there.
  const auto told = [&] {
    std::map<std::string, size_t> n;
    for (const Seen& seen : SeenSoFar()) {
      for (const char* id : dropped) {
        n[id] += (seen.category == "event.stream" && seen.type == "2" &&
                  seen.source == id) ||
                 (seen.type == "vosket-trans-state" && seen.id == id);
      }
    }
    return n;
  };
  const std::map<std::string, size_t> before = told();
  for (const char* id : dropped) {
    for (const char* state : {"1", "2", "3", "2"}) {
      ASSERT_TRUE(peer->Ok(std::string(R"({"cmd": "state", "id": ")") + id +
                           R"(", "state": )" + state + "}"));
    }
  }
  // Messages are taken in order: once these are seen, all before are.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "state", "id": "theirs", "state": 3})"));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "state", "id": "mine", "state": 3})"));
  ASSERT_TRUE(Saw(StreamUpdate("theirs", 3, /*own=*/false)));
  ASSERT_TRUE(Saw(StreamUpdate("mine", 3, /*own=*/true)));
  EXPECT_EQ(told(), before);
  EXPECT_EQ(before.at("nobody"), 0u);
  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
}

TEST_F(VoiceTransportTest, UntrustedServersAndOtherSchemesAreRefusedUnspoken) {
  struct Case {
    const char* what;
    const char* cert;
    const char* url_host;
    const char* scheme;
    uint32_t fatal;
    bool reaches_tls;
  } cases[] = {
      {"a CA nobody trusts", "stranger", "voice.test", "https", 1002, true},
      {"a certificate of another host", "voice", "other.test", "https", 1002,
       true},
      {"plain http", "voice", "voice.test", "http", 1001, false},
      {"wss itself", "voice", "voice.test", "wss", 1001, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = StartPeer(c.cert);
    ASSERT_GT(peer->port(), 0);
    ClearSeen();
    Var parameters = JoinParameters(
        *peer, test::VoicePeer::AuthBuffer(kIdentifier), c.url_host, c.scheme);
    ASSERT_EQ(vomrex_join_channel(kChannel, parameters.get()), VOMREX_OK);
    ASSERT_TRUE(Saw(Fatal(c.fatal)));
    if (c.reaches_tls) {
      ASSERT_TRUE(
          WaitUntil([&] { return !peer->Entries("tls_failed").empty(); }));
    }
    // Nothing went over the connection, and nothing more is tried.
    EXPECT_FALSE(
        WaitUntil([&] { return peer->Entries("tls_failed").size() > 1; }, 300));
    EXPECT_TRUE(peer->Entries("upgrade").empty());
    EXPECT_TRUE(peer->Entries("message").empty());
    EXPECT_EQ(Count(Channel(2, 2)), 0u);
    ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
  }
}

TEST_F(VoiceTransportTest, MisbehavingServersAreLeftAndTheSessionRestored) {
  struct Case {
    const char* what;
    std::string command;
    int client_close;  // the close code the client sends; 0: none
  } cases[] = {
      {"a text over 64 KiB",
       R"({"cmd": "send", "text": ")" + std::string(70000, 'x') + R"("})",
       1009},
      {"a text that is not a JSON object",
       R"({"cmd": "send", "text": "[\"joined\"]"})", 1007},
      {"a data frame payload over 1 MiB",
       R"({"cmd": "data", "stream": "up-recv", "size": 1048577})", 1009},
      {"a joined without its keys",
       R"({"cmd": "send", "message": {"op": "joined", "session": "x"}})", 1007},
      // Nothing at all, not even pongs: the silence bound.
      {"a silent server", R"({"cmd": "mute", "on": true})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto peer = StartPeer();
    ASSERT_GT(peer->port(), 0);
    ClearSeen();
    Join(*peer);
    ASSERT_TRUE(Saw(Channel(2, 2)));
    ASSERT_TRUE(peer->Ok(c.command));
    ASSERT_TRUE(Saw(NetworkState(true)));
    ASSERT_TRUE(Saw(NetworkState(false)));
    EXPECT_EQ(Sessions(*peer).size(), 2u);
    if (c.client_close != 0) {
      bool closed = false;
      for (const JsonValue& close : peer->Entries("ws_close")) {
        closed |= close["by"].AsString() == "client" &&
                  close["code"].AsInteger() == c.client_close;
      }
      EXPECT_TRUE(closed);
    }
    ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
    ASSERT_TRUE(Saw(Channel(3, 0)));
  }
}

// A long message in small fragments takes the server longer than the
// silence bound to send: each fragment is a sign of life, so the client
// waits for it, and closes on the text's limit, not on silence.
TEST_F(VoiceTransportTest, FragmentsOfAMessageCountAsHeard) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  // 70 fragments 20 ms apart, 1.4 s against the bound of 0.8 s, and no
  // pong between them: only the fragments speak.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "fragment", "size": 1000, "pace_ms": 20})"));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "send", "text": ")" +
                       std::string(70000, 'x') + R"("})"));
  ASSERT_TRUE(Saw(NetworkState(true)));
  bool closed_on_size = false;
  ASSERT_TRUE(WaitUntil([&] {
    for (const JsonValue& close : peer->Entries("ws_close")) {
      closed_on_size |= close["by"].AsString() == "client" &&
                        close["code"].AsInteger() == 1009;
    }
    return closed_on_size;
  }));
  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
}

TEST_F(VoiceTransportTest, FatalCloseCodesStopTheChannel) {
  for (int code : {4400, 4429}) {
    SCOPED_TRACE(code);
    auto peer = StartPeer();
    ASSERT_GT(peer->port(), 0);
    ClearSeen();
    Join(*peer);
    ASSERT_TRUE(Saw(Channel(2, 2)));
    ASSERT_TRUE(
        peer->Ok(R"({"cmd": "close", "code": )" + std::to_string(code) + "}"));
    ASSERT_TRUE(Saw(Fatal(static_cast<uint32_t>(code))));
    EXPECT_FALSE(WaitUntil([&] { return Sessions(*peer).size() > 1; }, 300));
    ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
  }
  // A close that is not fatal is a lost connection.
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  ClearSeen();
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "close", "code": 1011})"));
  ASSERT_TRUE(Saw(NetworkState(false)));
  EXPECT_EQ(Sessions(*peer).size(), 2u);
}

// A server that takes every join and closes it at once: the joins do not
// reset the back-off, so the waits grow to the cap, and after the attempts
// the channel gives up with one fatal error instead of coming back for ever.
TEST_F(VoiceTransportTest, JoinsDroppedAtOnceBackOffAndGiveUp) {
  Timings timings = internal::transport::CurrentTimings();
  timings.attempts = 6;
  SetTimings(timings);
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "close_joins", "code": 1011})"));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "close", "code": 1011})"));
  ASSERT_TRUE(Saw(Fatal(1003)));
  std::vector<int64_t> starts;
  for (const JsonValue& entry : peer->Entries("session")) {
    starts.push_back(entry["t_ns"].AsInteger());
  }
  // The first session and one per attempt.
  ASSERT_EQ(starts.size(), 1u + 6u);
  // Each wait is at least its base: 20, 40, 80, then 160 ms at the cap.
  const int64_t bases_ms[] = {20, 40, 80, 160, 160, 160};
  for (size_t i = 0; i < 6; ++i) {
    EXPECT_GE((starts[i + 1] - starts[i]) / 1000000, bases_ms[i])
        << "wait " << i;
  }
  // Told once, and nothing more is tried.
  EXPECT_FALSE(WaitUntil([&] { return Sessions(*peer).size() > 7; }, 500));
  EXPECT_EQ(Count(Fatal(1003)), 1u);
  // The caller asking again starts afresh.
  ASSERT_TRUE(peer->Ok(R"({"cmd": "close_joins", "code": 0})"));
  Join(*peer);
  ASSERT_TRUE(Saw(NetworkState(false)));
  ASSERT_EQ(vomrex_leave_channel(kChannel), VOMREX_OK);
}

TEST_F(VoiceTransportTest, ByeEndsTheChannelWithoutReconnecting) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  ASSERT_TRUE(peer->Ok(R"({"cmd": "bye", "code": 0, "reason": "over"})"));
  ASSERT_TRUE(Saw(NetworkState(true)));
  ASSERT_TRUE(Saw(Channel(3, 0)));
  EXPECT_TRUE(WaitUntil([&] {
    for (const JsonValue& close : peer->Entries("ws_close")) {
      if (close["by"].AsString() == "client" &&
          close["code"].AsInteger() == 1000)
        return true;
    }
    return false;
  }));
  EXPECT_FALSE(WaitUntil([&] { return Sessions(*peer).size() > 1; }, 300));
}

// What the connection before had begun to read when a new join replaced it
// (a message the server was still sending) is not taken for the new
// connection's: the new one joins at once, with no close for bad data and
// no reconnect.
TEST_F(VoiceTransportTest, AJoinAgainReadsNothingOfTheConnectionBefore) {
  auto peer = StartPeer();
  ASSERT_GT(peer->port(), 0);
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2)));
  ASSERT_TRUE(peer->Ok(
      R"({"cmd": "send", "unfinished": true, "text": "{\"op\": \"stream."})"));
  Join(*peer);
  ASSERT_TRUE(Saw(Channel(2, 2), 2));
  EXPECT_EQ(Sessions(*peer).size(), 2u);
  EXPECT_EQ(peer->Entries("upgrade").size(), 2u);
  for (const JsonValue& close : peer->Entries("ws_close")) {
    EXPECT_NE(close["code"].AsInteger(), 1007) << close.ToCompactString();
  }
  EXPECT_FALSE(WaitUntil([&] { return Sessions(*peer).size() > 2; }, 300));
}

}  // namespace
}  // namespace vomrex::testing
