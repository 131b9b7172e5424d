// The media service on the real runtime: the channel's authorisation asked
// of the service stand-in, the audio/video library's join, renewal, rejoin
// and leave against the test voice service, the retries and the
// configuration key that times them, and the library's fatal errors. Time
// that the service waits for (retries, the signature's validity) passes on
// the loopers' manual clock.
#include "kevda/services/media/media_service_impl.h"
#include "vomrex/vomrex_test_hooks.h"

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/future.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/network_event_handler.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/media/asr_controller.h"
#include "kevda/services/media/audio/audio_controller_impl.h"
#include "kevda/services/media/audio_controller.h"
#include "kevda/services/media/call/call_controller_impl.h"
#include "kevda/services/media/call_controller.h"
#include "kevda/services/media/media_service.h"
#include "kevda/services/media/media_service_fixture_for_test.h"
#include "kevda/services/media/tones_controller.h"
#include "kevda/services/media/tts_controller.h"
#include "kevda/services/media/video_controller.h"
#include "kevda/services/media/video_controller_impl.h"
#include "util/applifecycle/app_lifecycle.h"
#include "util/crypto/crypto.h"
#include "util/networkinfo/network_info.h"

namespace kevda {
namespace {

using base::json::JsonValue;
using base::threading::test::ManualClock;
using std::chrono::milliseconds;
using test::MediaServiceTest;

constexpr char kMediaResultLine[] = "[media service] get auth info, success = ";
constexpr char kMediaRetryLine[] = ", from_retry = 1";
constexpr char kMediaRetryTimerLine[] =
    "[media service] call start media cgi retry request timer.";
constexpr char kMediaRefreshLine[] = "refresh auth token need_reconnect = ";
constexpr char kMediaArmLine[] = "start refresh token timer expire_timer = ";
constexpr char kMediaJoinLine[] = "[channel controller] join channel ret = ";
constexpr char kMediaReconnectLine[] = "[channel controller] reconnect ret = ";
constexpr uint64_t kMediaScriptedTinyId = 777001;
// The validity the renewal cases ask of the stand-in. It signs until a whole
// second of the wall clock, so a validity of n s holds between n - 1 and n s
// of real time, and the voice service refuses a join that arrives later:
// that must not happen however slow the build. The renewal is due on the
// manual clock, which jumps over it.
constexpr uint64_t kMediaValiditySeconds = 60;
constexpr uint64_t kMediaValidityMs = kMediaValiditySeconds * 1000;

std::string MediaScriptedValidity() {
  return R"({"expire_seconds": )" + std::to_string(kMediaValiditySeconds) + "}";
}

bool MediaServiceHasName(const JsonValue& names, const std::string& name) {
  for (size_t i = 0; i < names.Size(); ++i) {
    if (names[i].AsString() == name)
      return true;
  }
  return false;
}

std::string MediaResultLine(int success, uint64_t retry_number) {
  return kMediaResultLine + std::to_string(success) +
         ", retry_number = " + std::to_string(retry_number) + ",";
}

// A getAuthInfo reply the voice service accepts, for `tiny_id`, scripted
// into the stand-in (with a delay when given).
std::string MediaScriptedAuthReply(uint64_t tiny_id, int delay_ms = 0) {
  const std::string sign = util::crypto::Encode64(
      ::test::VoicePeer::AuthBuffer(tiny_id, test::kMediaStandinKey));
  return std::string(R"({"replies": {")") + test::kMediaAuthPath +
         R"(": {"delay_ms": )" + std::to_string(delay_ms) +
         R"(, "body": {"code": 0, "appId": 1600000001, "tinyId": ")" +
         std::to_string(tiny_id) + R"(", "expireTime": 3600, "sign": ")" +
         sign + R"("}}}})";
}

std::string MediaScriptedAuthFailure(const std::string& reply) {
  return std::string(R"({"replies": {")") + test::kMediaAuthPath +
         "\": " + reply + "}}";
}

// No runtime, no service; nothing is made.
TEST(MediaServiceLookupTest, NullWithoutRuntime) {
  EXPECT_EQ(QueryMediaService(), nullptr);
}

// The controllers this build has are there, the others answer null, and
// the state queries answer without a channel.
TEST_F(MediaServiceTest, HandsOutTheControllersItHas) {
  MediaService* service = Service();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(FromMain([] { return QueryMediaService(); }), service);
  OnMain([service] {
    EXPECT_NE(service->GetCallController(), nullptr);
    EXPECT_NE(service->GetAudioController(), nullptr);
    ASSERT_NE(service->GetChannelController(), nullptr);
    EXPECT_FALSE(service->GetChannelController()->IsChannelConnected());
    EXPECT_NE(service->GetASRController(), nullptr);
    EXPECT_NE(service->GetTTSController(), nullptr);
    EXPECT_NE(service->GetVideoController(), nullptr);
    EXPECT_NE(service->GetTonesController(), nullptr);
    EXPECT_FALSE(service->AppWillSuspend());
    EXPECT_EQ(service->GetLatestNetworkFatalError(), 0);
  });
  // Nobody signed in: nothing asked, nothing joined.
  RunMain();
  EXPECT_TRUE(AuthRequests().empty());
  EXPECT_EQ(LogCount(kMediaJoinLine), 0u);
}

// A registrant that goes clears only its own delegate: the one that came
// after it keeps hearing the controller.
template <typename Controller, typename Impl, typename Delegate>
void ExpectClearDelegateKeepsALaterOne(Controller* controller) {
  ASSERT_NE(controller, nullptr);
  auto* impl = dynamic_cast<Impl*>(controller);
  ASSERT_NE(impl, nullptr);
  Delegate* const earlier = reinterpret_cast<Delegate*>(0x1000);
  Delegate* const later = reinterpret_cast<Delegate*>(0x2000);
  controller->SetDelegate(earlier);
  controller->SetDelegate(later);
  controller->ClearDelegate(earlier);
  EXPECT_EQ(impl->delegate(), later);
  controller->ClearDelegate(later);
  EXPECT_EQ(impl->delegate(), nullptr);
  controller->ClearDelegate(later);
  EXPECT_EQ(impl->delegate(), nullptr);
}

TEST_F(MediaServiceTest, AControllerLetsGoOnlyOfTheDelegateItStillHas) {
  MediaService* service = Service();
  ASSERT_NE(service, nullptr);
  OnMain([service] {
    SCOPED_TRACE("call");
    ExpectClearDelegateKeepsALaterOne<CallController, CallControllerImpl,
                                      CallControllerDelegate>(
        service->GetCallController());
  });
  OnMain([service] {
    SCOPED_TRACE("audio");
    ExpectClearDelegateKeepsALaterOne<AudioController, AudioControllerImpl,
                                      AudioControllerDelegate>(
        service->GetAudioController());
  });
  OnMain([service] {
    SCOPED_TRACE("video");
    ExpectClearDelegateKeepsALaterOne<VideoController, VideoControllerImpl,
                                      VideoControllerDelegate>(
        service->GetVideoController());
  });
}

// The order of the service's start, the sign-in and the media
// configuration: whatever it is, one authorisation is asked once both are
// there, and the channel is joined with it.
enum class MediaStep { kCreate, kSignIn, kSignInAgain, kConfig };

struct MediaSignInRow {
  const char* name;
  std::vector<MediaStep> steps;
  // Sign-ins that waited for the configuration.
  size_t parked;
};

class MediaSignInTest : public test::MediaServiceTest,
                        public ::testing::WithParamInterface<MediaSignInRow> {};

TEST_P(MediaSignInTest, JoinsOnceSignedInWithTheConfiguration) {
  for (MediaStep step : GetParam().steps) {
    switch (step) {
      case MediaStep::kCreate:
        ASSERT_NE(Service(), nullptr);
        break;
      case MediaStep::kSignIn:
        SignIn("user-1", "token-1");
        break;
      case MediaStep::kSignInAgain:
        SignIn("user-1", "token-2");
        break;
      case MediaStep::kConfig:
        RunMain();
        EXPECT_TRUE(AuthRequests().empty())
            << "asked before the configuration was known";
        SetConfig();
        break;
    }
  }
  ASSERT_TRUE(JoinedTimes(1));
  RunMain();
  const std::vector<JsonValue> asked = AuthRequests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["method"].AsString(), "POST");
  for (const char* name : {"x-instance-id", "x-a3", "x-token"})
    EXPECT_TRUE(MediaServiceHasName(asked[0]["headers"], name)) << name;
  EXPECT_EQ(RefusedJoins(), 0u);

  // The session is the user's tiny id; its signature never reaches the log.
  const std::vector<JsonValue> sessions = voice_->Entries("session");
  ASSERT_EQ(sessions.size(), 1u);
  const uint64_t identifier =
      static_cast<uint64_t>(sessions[0]["identifier"].AsInteger());
  EXPECT_GT(identifier, 0u);
  EXPECT_EQ(LogCount("v1." + std::to_string(identifier) + "."), 0u);
  EXPECT_EQ(LogCount(kMediaJoinLine), 1u);
  EXPECT_EQ(LogCount(kMediaArmLine + std::string("3600000")), 1u);
  EXPECT_EQ(LogCount("[media service] login successed, media config null"),
            GetParam().parked);
  // A replaced wait is dropped, not merely kept out by the request in
  // flight.
  EXPECT_EQ(LogCount("[media service] get auth info, this = "), 1u);
  // The join named the installed settings file, and the library read it.
  EXPECT_EQ(LogCount("[vomrex config] in force"), 1u);
  EXPECT_EQ(LogCount("[vomrex config] cannot read"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Orders,
    MediaSignInTest,
    ::testing::Values(MediaSignInRow{"ConfigurationFirst",
                                     {MediaStep::kCreate, MediaStep::kConfig,
                                      MediaStep::kSignIn},
                                     0},
                      MediaSignInRow{"SignInFirst",
                                     {MediaStep::kCreate, MediaStep::kSignIn,
                                      MediaStep::kConfig},
                                     1},
                      MediaSignInRow{"SignedInBeforeTheService",
                                     {MediaStep::kSignIn, MediaStep::kCreate,
                                      MediaStep::kConfig},
                                     1},
                      MediaSignInRow{
                          "TwoSignInsBeforeTheConfiguration",
                          {MediaStep::kCreate, MediaStep::kSignIn,
                           MediaStep::kSignInAgain, MediaStep::kConfig},
                          2}),
    [](const ::testing::TestParamInfo<MediaSignInRow>& info) {
      return std::string(info.param.name);
    });

// An answer the channel cannot be joined with is a failure: it is retried
// (once here), never joined, and the next good answer joins.
struct MediaUnjoinableRow {
  const char* name;
  std::string reply;
};

class MediaUnjoinableTest
    : public test::MediaServiceTest,
      public ::testing::WithParamInterface<MediaUnjoinableRow> {
 protected:
  MediaUnjoinableTest() {
    cgi_info_ = R"({"retry_interval": 50, "retry_frequency": 1})";
  }
};

TEST_P(MediaUnjoinableTest, NeverJoinsAndRetries) {
  standin_.Control(MediaScriptedAuthFailure(GetParam().reply));
  ManualClock clock;
  ASSERT_NE(Service(), nullptr);
  SetConfig();
  SignIn("user-1", "token-1");
  ASSERT_TRUE(LogReaches(MediaResultLine(0, 0), 1));
  // The retry timer is armed after the failure is written, in the same
  // main-looper task: let that end before time moves on.
  RunMain();
  clock.Advance(milliseconds(50));
  ASSERT_TRUE(LogReaches(MediaResultLine(0, 1), 1));
  for (int i = 0; i < 3; ++i)
    clock.Advance(milliseconds(50));
  RunMain();
  EXPECT_EQ(LogCount(kMediaRetryLine), 1u);
  EXPECT_EQ(AuthRequests().size(), 2u);
  EXPECT_EQ(LogCount(kMediaJoinLine), 0u);
  EXPECT_TRUE(voice_->Entries("auth").empty());
  EXPECT_FALSE(ChannelConnected());

  // The server answers again: the next sign-in joins.
  standin_.Control("{}");
  PlatformLogout();
  RunMain();
  SignIn("user-1", "token-2");
  EXPECT_TRUE(JoinedTimes(1));
  EXPECT_EQ(AuthRequests().size(), 3u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies,
    MediaUnjoinableTest,
    ::testing::Values(
        MediaUnjoinableRow{"RefusedCode",
                           R"({"body": {"code": 1001, "message": "no"}})"},
        MediaUnjoinableRow{"AppIdZero", R"({"body": {"code": 0, "appId": 0,
            "tinyId": "5", "expireTime": 60, "sign": "djEuNQ=="}})"},
        MediaUnjoinableRow{"TinyIdZero", R"({"body": {"code": 0, "appId": 7,
            "tinyId": "0", "expireTime": 60, "sign": "djEuNQ=="}})"},
        MediaUnjoinableRow{"TinyIdNotANumber", R"({"body": {"code": 0,
            "appId": 7, "tinyId": "abc", "sign": "djEuNQ=="}})"},
        MediaUnjoinableRow{"EmptySignature", R"({"body": {"code": 0, "appId": 7,
            "tinyId": "5", "expireTime": 60, "sign": ""}})"},
        MediaUnjoinableRow{"BodyNotJson", R"({"text": "<html>busy</html>"})"},
        MediaUnjoinableRow{"BodyAnArray", R"({"body": [1, 2]})"},
        MediaUnjoinableRow{"ServerError", R"({"status": 500, "body": {}})"}),
    [](const ::testing::TestParamInfo<MediaUnjoinableRow>& info) {
      return std::string(info.param.name);
    });

// A server that keeps failing: the first request and three retries, each
// 50 ms after the failure before it, then none.
TEST_F(MediaServiceTest, FailingServerIsAskedFourTimes) {
  standin_.Control(MediaScriptedAuthFailure(R"({"status": 500, "body": {}})"));
  ManualClock clock;
  ASSERT_NE(Service(), nullptr);
  SetConfig();
  SignIn("user-1", "token-1");
  for (uint64_t retry = 0; retry <= 3; ++retry) {
    SCOPED_TRACE(retry);
    ASSERT_TRUE(LogReaches(MediaResultLine(0, retry), 1));
    if (retry == 3)
      break;
    RunMain();  // the retry timer is armed after that line
    clock.Advance(milliseconds(49));
    EXPECT_EQ(LogCount(kMediaRetryLine), retry);
    clock.Advance(milliseconds(1));
    EXPECT_EQ(LogCount(kMediaRetryLine), retry + 1);
  }
  for (int i = 0; i < 4; ++i)
    clock.Advance(milliseconds(50));
  RunMain();
  EXPECT_EQ(LogCount(kMediaRetryLine), 3u);
  EXPECT_EQ(LogCount(kMediaRetryTimerLine), 3u);
  EXPECT_EQ(AuthRequests().size(), 4u);
  EXPECT_EQ(LogCount(kMediaJoinLine), 0u);
}

// "media.service.cgi_info": each member replaces its default when it is an
// integer; text that is not JSON keeps them all. Read at the start and
// again when the configuration changes.
struct MediaCgiInfoRow {
  const char* name;
  const char* text;
  bool pushed;
  uint64_t timeout;
  uint64_t frequency;
  uint64_t interval;
  bool parse_failure;
};

class MediaCgiInfoTest : public test::MediaServiceTest,
                         public ::testing::WithParamInterface<MediaCgiInfoRow> {
 protected:
  MediaCgiInfoTest() {
    if (!GetParam().pushed)
      cgi_info_ = GetParam().text;
  }
};

TEST_P(MediaCgiInfoTest, TimesTheRequests) {
  const MediaCgiInfoRow& row = GetParam();
  standin_.Control(MediaScriptedAuthFailure(R"({"status": 500, "body": {}})"));
  ManualClock clock;
  ASSERT_NE(Service(), nullptr);
  if (row.pushed)
    ChangeCgiInfo(row.text);
  SetConfig();
  SignIn("user-1", "token-1");
  const std::string line =
      MediaResultLine(0, 0) + " timeout = " + std::to_string(row.timeout) +
      ", retry_frequency = " + std::to_string(row.frequency) +
      ", retry_interval = " + std::to_string(row.interval);
  ASSERT_TRUE(LogReaches(line, 1)) << line;
  RunMain();
  EXPECT_EQ(LogCount(kMediaRetryTimerLine), row.frequency > 0 ? 1u : 0u);
  EXPECT_EQ(LogCount("refresh media cgi info failed! json parse failed!"),
            row.parse_failure ? 1u : 0u);
  if (row.frequency > 0) {
    clock.Advance(milliseconds(row.interval - 1));
    EXPECT_EQ(LogCount(kMediaRetryLine), 0u);
    clock.Advance(milliseconds(1));
    EXPECT_EQ(LogCount(kMediaRetryLine), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Settings,
    MediaCgiInfoTest,
    ::testing::Values(
        MediaCgiInfoRow{"LongerTimeoutNoRetry",
                        R"({"timeout": 8000, "retry_frequency": 0})", false,
                        8000, 0, 2000, false},
        MediaCgiInfoRow{"TimeoutAsTextKeepsDefault", R"({"timeout": "8000"})",
                        false, 5000, 3, 2000, false},
        MediaCgiInfoRow{"NotJsonKeepsDefaults", "timeout=8000", false, 5000, 3,
                        2000, true},
        MediaCgiInfoRow{"EmptyKeepsDefaults", "", false, 5000, 3, 2000, false},
        MediaCgiInfoRow{"AllThree",
                        R"({"timeout": 300, "retry_frequency": 2,
                       "retry_interval": 50})",
                        false, 300, 2, 50, false},
        MediaCgiInfoRow{"PushedChange",
                        R"({"retry_frequency": 1, "retry_interval": 70})", true,
                        5000, 1, 70, false},
        // A server's wish beyond the bounds would ask a failing server
        // without end or keep the call waiting: it keeps the default.
        MediaCgiInfoRow{"BeyondTheBoundsKeepDefaults",
                        R"({"timeout": 3600000, "retry_frequency": 1000000,
                       "retry_interval": 86400000})",
                        false, 5000, 3, 2000, false},
        MediaCgiInfoRow{"AtTheBounds",
                        R"({"timeout": 60000, "retry_frequency": 10,
                       "retry_interval": 300000})",
                        false, 60000, 10, 300000, false}),
    [](const ::testing::TestParamInfo<MediaCgiInfoRow>& info) {
      return std::string(info.param.name);
    });

// The signature is renewed when its validity ends, given to the channel and
// the timer armed again, without a reconnect.
TEST_F(MediaServiceTest, ExpiryRefreshesAndRearmsWithoutReconnect) {
  standin_.Control(MediaScriptedValidity());
  ManualClock clock;
  ASSERT_NE(Service(), nullptr);
  SetConfig();
  SignIn("user-1", "token-1");
  ASSERT_TRUE(JoinedTimes(1));
  ASSERT_TRUE(LogReaches(kMediaArmLine + std::to_string(kMediaValidityMs), 1));
  const size_t auth_set = LogCount("set authinfo ret = ");

  clock.Advance(milliseconds(kMediaValidityMs - 1));
  EXPECT_EQ(LogCount(kMediaRefreshLine), 0u);
  clock.Advance(milliseconds(1));
  EXPECT_EQ(LogCount(kMediaRefreshLine + std::string("0, check_result = 1")),
            1u);
  ASSERT_TRUE(AuthRequestsReach(2));
  ASSERT_TRUE(LogReaches(kMediaArmLine + std::to_string(kMediaValidityMs), 2));
  EXPECT_EQ(LogCount("set authinfo ret = "), auth_set + 1);

  clock.Advance(milliseconds(kMediaValidityMs));
  ASSERT_TRUE(AuthRequestsReach(3));
  ASSERT_TRUE(LogReaches(kMediaArmLine + std::to_string(kMediaValidityMs), 3));
  RunMain();
  EXPECT_EQ(LogCount(kMediaReconnectLine), 0u);
  EXPECT_EQ(LogCount(kMediaJoinLine), 1u);
  EXPECT_EQ(AcceptedJoins("rejoin"), 0u);
  EXPECT_TRUE(ChannelConnected());
}

// The voice service asks for fresh authentication: the service renews the
// signature, then the library rejoins with it.
TEST_F(MediaServiceTest, PeerReconnectRefreshesThenRejoins) {
  ASSERT_NE(Service(), nullptr);
  SetConfig();
  SignIn("user-1", "token-1");
  ASSERT_TRUE(JoinedTimes(1));
  ASSERT_TRUE(voice_->Ok(R"({"cmd": "reconnect"})"));
  ASSERT_TRUE(AuthRequestsReach(2));
  ASSERT_TRUE(RunUntil([&] { return AcceptedJoins("rejoin") == 1; }));
  EXPECT_TRUE(JoinedTimes(1));
  EXPECT_EQ(LogCount(kMediaRefreshLine + std::string("1, check_result = 1")),
            1u);
  EXPECT_EQ(LogCount(kMediaReconnectLine), 1u);
  // The refresh came before the rejoin it made.
  const std::string text = log_.Text();
  EXPECT_LT(text.find(kMediaRefreshLine), text.find(kMediaReconnectLine));
  EXPECT_EQ(RefusedJoins(), 0u);
  EXPECT_EQ(AuthRequests().size(), 2u);
}

// Sign-out leaves the channel and stops the renewal; the configuration
// stays, so the next sign-in joins at once.
TEST_F(MediaServiceTest, SignOutLeavesAndStopsTheRenewal) {
  standin_.Control(MediaScriptedValidity());
  ManualClock clock;
  ASSERT_NE(Service(), nullptr);
  SetConfig();
  SignIn("user-1", "token-1");
  ASSERT_TRUE(JoinedTimes(1));

  PlatformLogout();
  ASSERT_TRUE(RunUntil([&] { return voice_->Received("leave").size() == 1; }));
  EXPECT_EQ(LogCount("[media service] leave channel because of logout"), 1u);
  EXPECT_EQ(LogCount("stop refresh token timer"), 1u);
  clock.Advance(milliseconds(2 * kMediaValidityMs));
  RunMain();
  EXPECT_EQ(LogCount(kMediaRefreshLine), 0u);
  EXPECT_EQ(AuthRequests().size(), 1u);

  SignIn("user-1", "token-2");
  ASSERT_TRUE(AuthRequestsReach(2));
  ASSERT_TRUE(RunUntil([&] { return AcceptedJoins("join") == 2; }));
}

// A join the voice service refuses (a signature it did not make) is the
// library's fatal error 401: reported and kept; so are the fan-out's own.
TEST_F(MediaServiceTest, FatalErrorsAreReportedAndKept) {
  // Valid Base64 of the right form, signed with another key.
  standin_.Control(std::string(R"({"replies": {")") + test::kMediaAuthPath +
                   R"(": {"body": {"code": 0, "appId": 1600000001,
                   "tinyId": "4242", "expireTime": 60, "sign": ")" +
                   util::crypto::Encode64(
                       ::test::VoicePeer::AuthBuffer(4242, "another-key")) +
                   R"("}}}})");
  MediaService* service = Service();
  ASSERT_NE(service, nullptr);
  SetConfig();
  SignIn("user-1", "token-1");
  ASSERT_TRUE(RunUntil([&] { return RefusedJoins() == 1; }));
  ASSERT_TRUE(
      RunUntil([&] { return EventsOf("av_network_fatal_error").size() == 1; }));
  EXPECT_EQ(
      FromMain([service] { return service->GetLatestNetworkFatalError(); }),
      401);

  OnMain([] {
    av::NetworkEventHandler::GetInstance()->NotifyNetworkFatalError(12);
    av::NetworkEventHandler::GetInstance()->NotifyNetworkFatalError(
        static_cast<uint32_t>(-3));
  });
  RunMain();
  const std::vector<test::ReportedEvent> events =
      EventsOf("av_network_fatal_error");
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::string> codes;
  for (const test::ReportedEvent& event : events) {
    EXPECT_EQ(event.params.size(), 1u);
    codes.push_back(event.params.count("MV501") ? event.params.at("MV501")
                                                : "");
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"401", "12", "-3"}));
  EXPECT_EQ(
      FromMain([service] { return service->GetLatestNetworkFatalError(); }),
      -3);
  EXPECT_EQ(
      LogCount(
          "[channel controller] update latest network fatal error, err = "),
      3u);
  // Nothing else follows: no new request, no new join.
  EXPECT_EQ(AuthRequests().size(), 1u);
  EXPECT_EQ(LogCount(kMediaJoinLine), 1u);
}

// Shut down, the service hears nothing more: the library's fatal errors
// and the application's life cycle go to nobody (a listener left behind
// would be called on a freed service).
TEST_F(MediaServiceTest, NothingReachesTheServiceAfterShutdown) {
  ASSERT_NE(Service(), nullptr);
  SetConfig();
  SignIn("user-1", "token-1");
  ASSERT_TRUE(JoinedTimes(1));
  Runtime::ShutdownRuntime();
  RunMain();
  EXPECT_EQ(LogCount("[media service] on uninit, this = "), 1u);
  EXPECT_EQ(LogCount("[media service] dealloc, this = "), 1u);
  EXPECT_EQ(QueryMediaService(), nullptr);
  // The library the service started stopped with it.
  EXPECT_EQ(LogCount("shut down = 0"), 1u);
  vomrex_variant_t* start = vomrex_test_startup_settings();
  EXPECT_EQ(start, nullptr);
  vomrex_variant_unref(start);
  // The runtime took its loopers with it: the fan-out runs on this thread.
  ASSERT_EQ(base::threading::LooperThread::MainLooper(), nullptr);
  av::NetworkEventHandler::GetInstance()->NotifyNetworkFatalError(7);
  util::applifecycle::ReportAppPause();
  util::applifecycle::ReportAppResume();
  RunMain();
  EXPECT_TRUE(EventsOf("av_network_fatal_error").empty());
  EXPECT_EQ(LogCount("[media service] on pause"), 0u);
  // The channel is not left at shut-down: only a sign-out leaves it.
  EXPECT_TRUE(voice_->Received("leave").empty());
  // TearDown shuts a runtime down again.
  StartRuntime();
}

// The controllers' wait for the channel: completed at once on a joined
// channel, completed by the join otherwise, and never once dropped or
// replaced.
TEST_F(MediaServiceTest, JoinFuturesCompleteWithTheChannel) {
  MediaServiceImpl* impl = static_cast<MediaServiceImpl*>(Service());
  ASSERT_NE(impl, nullptr);
  struct Waits {
    base::threading::Future<bool> reset, replaced, live;
    bool live_value = false;
  };
  auto waits = std::make_shared<Waits>();
  OnMain([impl, waits] {
    waits->reset = impl->JoinChannelIfNeeded();
    impl->ResetJoinChannelFuture();
    waits->replaced = impl->JoinChannelIfNeeded();
    waits->live = impl->JoinChannelIfNeeded();
    waits->live.Then(base::threading::LooperThread::MainLooper(),
                     [waits](const bool& value) { waits->live_value = value; });
  });
  EXPECT_EQ(LogCount("[media service] reset join channel future"), 1u);
  SetConfig();
  SignIn("user-1", "token-1");
  ASSERT_TRUE(JoinedTimes(1));
  ASSERT_TRUE(RunUntil([&] { return waits->live_value; }));
  OnMain([impl, waits] {
    EXPECT_FALSE(waits->reset.IsReady());
    EXPECT_FALSE(waits->replaced.IsReady());
    base::threading::Future<bool> now = impl->JoinChannelIfNeeded();
    ASSERT_TRUE(now.IsReady());
    EXPECT_TRUE(now.client()->GetValue());
    EXPECT_TRUE(impl->IsChannelConnected());
    EXPECT_TRUE(impl->ReconnectIfNeeded());
  });
  RunMain();
  // A connected channel is left alone.
  EXPECT_EQ(AuthRequests().size(), 1u);
}

// The voice service ends the channel's session: the library gives the
// channel up, and the next wait for it authorises and joins again, once,
// however many wait; a wait while it is connected asks for nothing.
TEST_F(MediaServiceTest, AWaitAfterTheServiceEndedTheChannelJoinsAgain) {
  MediaServiceImpl* impl = static_cast<MediaServiceImpl*>(Service());
  ASSERT_NE(impl, nullptr);
  SetConfig();
  SignIn("user-1", "token-1");
  ASSERT_TRUE(JoinedTimes(1));
  ASSERT_EQ(AuthRequests().size(), 1u);
  ASSERT_TRUE(voice_->Ok(R"({"cmd": "bye", "code": 0, "reason": "done"})"));
  ASSERT_TRUE(RunUntil([&] { return !ChannelConnected(); }));
  auto joined = std::make_shared<bool>(false);
  OnMain([impl, joined] {
    impl->JoinChannelIfNeeded();  // replaced by the next
    impl->JoinChannelIfNeeded().Then(
        base::threading::LooperThread::MainLooper(),
        [joined](const bool& value) { *joined = value; });
  });
  ASSERT_TRUE(RunUntil([&] { return *joined; }));
  EXPECT_EQ(AuthRequests().size(), 2u);
  EXPECT_EQ(AcceptedJoins("join"), 2u);
  // The second wait found the first one's request out.
  EXPECT_EQ(LogCount("[media service] join channel if needed, the channel has "
                     "stopped: authorise again"),
            2u);
  OnMain([impl] { EXPECT_TRUE(impl->JoinChannelIfNeeded().IsReady()); });
  RunMain();
  EXPECT_EQ(AuthRequests().size(), 2u);
}

// A reading or a speech start asks for the channel while the sign-in's
// join is still under way: that join goes on alone, with no second
// authorisation and no second join over it; once connected, the channel is
// the first join's.
TEST_F(MediaServiceTest, AskingWhileJoiningLeavesTheJoinAlone) {
  ASSERT_TRUE(voice_->Command(R"({"cmd": "hold_joins", "on": true})")["ok"]
                  .AsBoolean());
  MediaService* service = Service();
  ASSERT_NE(service, nullptr);
  SetConfig();
  SignIn("user-1", "token-1");
  ASSERT_TRUE(LogReaches(kMediaJoinLine, 1));
  if (!FromMain([] {
        return util::networkinfo::GetActiveNetworkInfo()->IsConnected();
      })) {
    GTEST_SKIP() << "no active network: nothing would authorise again";
  }
  for (int asked = 0; asked < 2; ++asked) {
    EXPECT_TRUE(FromMain([service] {
      return static_cast<MediaServiceImpl*>(service)->ReconnectIfNeeded();
    }));
  }
  RunMain();
  EXPECT_EQ(LogCount("[media service] reconnect if needed: a join is under "
                     "way"),
            2u);
  ASSERT_TRUE(voice_->Command(R"({"cmd": "hold_joins", "on": false})")["ok"]
                  .AsBoolean());
  ASSERT_TRUE(JoinedTimes(1));
  RunMain();
  EXPECT_EQ(AuthRequests().size(), 1u);
  EXPECT_EQ(LogCount(kMediaJoinLine), 1u);
  EXPECT_EQ(voice_->Entries("session").size(), 1u);
}

// A resume authorises again only while the channel is not connected, and
// not while a request is already out; so does a rejoin request.
class MediaNoRetryTest : public test::MediaServiceTest {
 protected:
  MediaNoRetryTest() { cgi_info_ = R"({"retry_frequency": 0})"; }
};

TEST_F(MediaNoRetryTest, ResumeAuthorisesOnlyWithoutTheChannel) {
  standin_.Control(MediaScriptedAuthFailure(R"({"status": 500, "body": {}})"));
  MediaService* service = Service();
  ASSERT_NE(service, nullptr);
  SetConfig();
  SignIn("user-1", "token-1");
  ASSERT_TRUE(LogReaches(MediaResultLine(0, 0), 1));
  RunMain();
  EXPECT_EQ(LogCount(kMediaRetryTimerLine), 0u);

  // The answer is slow: a resume meanwhile sends nothing.
  standin_.Control(MediaScriptedAuthReply(kMediaScriptedTinyId, 1500));
  util::applifecycle::ReportAppPause();
  util::applifecycle::ReportAppResume();
  ASSERT_TRUE(AuthRequestsReach(2));
  util::applifecycle::ReportAppPause();
  util::applifecycle::ReportAppResume();
  ASSERT_TRUE(LogReaches("media_cgi_requesting = 1", 1));
  ASSERT_TRUE(JoinedTimes(1));
  EXPECT_EQ(voice_->Entries("session")[0]["identifier"].AsInteger(),
            static_cast<int64_t>(kMediaScriptedTinyId));

  // Connected: neither a resume nor a rejoin request asks again.
  util::applifecycle::ReportAppPause();
  util::applifecycle::ReportAppResume();
  ASSERT_TRUE(LogReaches("rejoin channel promise, is_connected = 1", 1));
  const bool network_up =
      util::networkinfo::GetActiveNetworkInfo()->IsConnected();
  EXPECT_TRUE(FromMain([service] {
    return static_cast<MediaServiceImpl*>(service)->ReconnectIfNeeded();
  }));
  RunMain();
  EXPECT_EQ(LogCount(network_up
                         ? "[media service] reconnect, channel is connected = 1"
                         : "reconnect failed! active network none."),
            1u);
  EXPECT_EQ(AuthRequests().size(), 2u);
  EXPECT_EQ(LogCount("[media service] on pause"), 3u);
}

}  // namespace
}  // namespace kevda
