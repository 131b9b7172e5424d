// Tests only: the media service on the real runtime (its main looper on a
// thread of its own, as in production) with the service stand-in's call
// road answering the channel's authorisation over TLS on 127.0.0.1, and the
// test voice service taking the audio/video library's join. The voice
// service checks the authentication buffer with the stand-in's own key: the
// key file is written into the stand-in's folder before it starts, and the
// voice service is given the same key.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/channel_controller_interface.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/services/media/media_cgi_fixture_for_test.h"
#include "kevda/services/media/media_service.h"
#include "kevda/services/media/media_service_impl.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"
#include "vomrex/vomrex.h"
#include "vomrex/vomrex_test_hooks.h"

namespace kevda::test {

inline constexpr char kMediaAuthPath[] = "/api/user/vomrex/getAuthInfo";
// 32 bytes, the length the stand-in's key file must have to be kept.
inline constexpr char kMediaStandinKey[] = "media-service-test-key-32-bytes!";
static_assert(sizeof(kMediaStandinKey) - 1 == 32);

// Writes the stand-in's key file into `dir` before the stand-in starts; true
// when written.
inline bool WriteMediaStandinKey(const std::string& dir) {
  const std::string path = dir + "/voice_auth.key";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << kMediaStandinKey;
    if (!out)
      return false;
  }
  return ::chmod(path.c_str(), 0600) == 0;
}

// The stand-in's spoken greetings (voice_greeting-<hash of the text and
// voice>.wav beside its record), kept for the program's later stand-ins:
// each case's stand-in has a folder of its own and rendered the same
// greeting again with espeak-ng and sox at its start.
inline void CopyStandinGreetings(const std::string& from,
                                 const std::string& to) {
  namespace fs = std::filesystem;
  std::error_code error;
  if (from.empty() || to.empty())
    return;
  for (const fs::directory_entry& entry : fs::directory_iterator(from, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("voice_greeting-", 0) != 0 ||
        entry.path().extension() != ".wav" || fs::exists(to + "/" + name)) {
      continue;
    }
    // The stand-in writes its greeting whole (by a rename); a copy goes the
    // same way, so that no reader takes half of one.
    const std::string part = to + "/." + name + ".part";
    fs::copy_file(entry.path(), part, fs::copy_options::overwrite_existing,
                  error);
    if (!error)
      fs::rename(part, to + "/" + name, error);
  }
}
inline const std::string& StandinGreetingCache() {
  static const std::string folder =
      util::file::ProgramFolderForTest("media_standin_greetings");
  return folder;
}

// The stand-in's folder before it starts: its key file (true when written)
// and the greetings earlier stand-ins rendered.
inline bool PrepareMediaStandin(const std::string& dir) {
  CopyStandinGreetings(StandinGreetingCache(), dir);
  return WriteMediaStandinKey(dir);
}

// The library's settings file as the build installs it, beside the test
// program.
inline std::string InstalledVomrexConf() {
  std::error_code ec;
  const std::filesystem::path exe =
      std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : (exe.parent_path() / "vomrex.conf").string();
}

// The voice service a suite's cases share: an interpreter's start and its
// TLS set-up took a good part of every case on two busy cores. Each case
// gets it back in its first state (MediaServiceTest::SetUp), and it ends
// with the suite, or with the process when that one is killed (TestPeer).
struct SharedVoiceService {
  SharedVoiceService() {
    certs.reset(::test::VoicePeer::TrustedCertificates());
    if (!certs)
      return;
    for (const char* file : {"voice_cert.pem", "voice_key.pem"}) {
      std::error_code error;
      std::filesystem::copy_file(
          certs->Path(file), dir.Path(file),
          std::filesystem::copy_options::overwrite_existing, error);
      if (error)
        return;
    }
    peer = std::make_unique<::test::VoicePeer>(
        dir.path(), "voice",
        std::vector<std::string>{"--auth-key", kMediaStandinKey});
  }

  std::unique_ptr<util::file::TempDirForTest> certs;
  util::file::TempDirForTest dir;
  std::unique_ptr<::test::VoicePeer> peer;
};

class MediaServiceTest : public ApiClientTest {
 protected:
  static void SetUpTestSuite() { shared_voice_ = new SharedVoiceService; }
  static void TearDownTestSuite() {
    delete shared_voice_;
    shared_voice_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(key_written_);
    ASSERT_NE(standin_.port(), 0) << "the stand-in did not start";
    ASSERT_TRUE(standin_.trusted());
    ASSERT_NE(shared_voice_, nullptr);
    ASSERT_NE(shared_voice_->certs, nullptr);
    ASSERT_TRUE(std::filesystem::exists(InstalledVomrexConf()))
        << InstalledVomrexConf();
    voice_ = shared_voice_->peer.get();
    ASSERT_NE(voice_, nullptr);
    ASSERT_GT(voice_->port(), 0);
    // The previous case's script, sessions and record go; its client has
    // left with its service (TearDown).
    const base::json::JsonValue reset =
        voice_->Command(R"({"cmd": "reset", "wait_ms": 10000})");
    ASSERT_TRUE(reset["ok"].AsBoolean()) << reset["error"].AsString();

    // Every environment and both endpoints lead to the voice service:
    // "voice.test" has no DNS answer, the address list is the way in.
    utils::NetSettings settings = saved_net_settings_;
    const std::string url =
        "https://voice.test:" + std::to_string(voice_->port()) + "/v1/channel";
    for (utils::VoiceEndpoints* voice :
         {&settings.voice.production, &settings.voice.test,
          &settings.voice.pre_release}) {
      voice->url = voice->access_url = url;
      voice->anycast = voice->access_anycast = {"127.0.0.1"};
    }
    utils::SetNetSettingsForTest(settings);

    // A fresh library for each case; the service starts it.
    vomrex_test_reset();
    adapters_.config->Set(kMediaCgiInfoKey, cgi_info_);
    ApiClientTest::SetUp();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kApi, "a.test:" + std::to_string(standin_.port()));
  }

  void TearDown() override {
    ApiClientTest::TearDown();
    vomrex_test_reset();
    utils::SetNetSettingsForTest(saved_net_settings_);
    CopyStandinGreetings(standin_dir_.Path(""), StandinGreetingCache());
  }

  // The service, made on the main looper by the first call.
  MediaService* Service() {
    if (!service_)
      service_ = FromMain([] { return QueryMediaService(); });
    return service_;
  }
  void SetConfig() {
    MediaService* service = Service();
    OnMain([service] { service->SetMediaConfigInfo(InstalledVomrexConf()); });
  }
  bool ChannelConnected() {
    MediaService* service = Service();
    return FromMain([service] {
      return service->GetChannelController() != nullptr &&
             service->GetChannelController()->IsChannelConnected();
    });
  }
  // Waits until the channel is connected with `joins` accepted joins. After
  // the authorisation, the library connects to the voice service on the
  // real clock: 10 s to the end of its handshake, tried again 1 s after one
  // that failed, and the service gives the join message 10 s of its own.
  // When the machine stalls, one of those time-outs runs out and the channel
  // comes only with the next attempt, later than the generic 20 s: the wait
  // holds for a time-out and a whole attempt after it on two busy cores.
  bool JoinedTimes(size_t joins) {
    MediaService* service = Service();
    return base::threading::test::WaitUntilOnMainLooper(
        [&] {
          return AcceptedJoins("join") >= joins &&
                 service->GetChannelController()->IsChannelConnected();
        },
        kMediaJoinWaitMs);
  }
  static constexpr uint64_t kMediaJoinWaitMs = 60000;

  std::vector<base::json::JsonValue> AuthRequests() const {
    return standin_.Entries(kMediaAuthPath);
  }
  bool AuthRequestsReach(size_t count) {
    return RunUntil([&] { return AuthRequests().size() >= count; });
  }
  // The voice service's verdicts on joins (`op` "join") or rejoins
  // ("rejoin") that it accepted.
  size_t AcceptedJoins(const std::string& op) const {
    size_t accepted = 0;
    for (const base::json::JsonValue& entry : voice_->Entries("auth", op)) {
      if (entry["ok"].AsBoolean())
        ++accepted;
    }
    return accepted;
  }
  size_t RefusedJoins() const {
    size_t refused = 0;
    for (const base::json::JsonValue& entry : voice_->Entries("auth")) {
      if (!entry["ok"].AsBoolean())
        ++refused;
    }
    return refused;
  }

  // The log so far: the count of lines holding `needle`.
  size_t LogCount(const std::string& needle) const {
    return log_.Count(needle);
  }
  // Waits until the log holds `needle` `count` times.
  bool LogReaches(const std::string& needle, size_t count) {
    return base::threading::test::WaitUntil(
        [&] { return log_.Count(needle) >= count; }, 20000);
  }

  // Changes the configuration key and tells the service, as a pushed
  // configuration does.
  void ChangeCgiInfo(const std::string& text) {
    adapters_.config->Set(kMediaCgiInfoKey, text);
    adapters_.config->Fire(kMediaCgiInfoKey, kMediaCgiInfoKey);
    RunMain();
  }

  static inline SharedVoiceService* shared_voice_ = nullptr;

  // Read at the service's start; a case changes it before SetUp or through
  // ChangeCgiInfo.
  std::string cgi_info_ = R"({"retry_interval": 50})";
  util::file::TempDirForTest standin_dir_;
  const bool key_written_ = PrepareMediaStandin(standin_dir_.Path(""));
  CallRoadStandin standin_{standin_dir_.Path("")};
  // The suite's, set by SetUp.
  ::test::VoicePeer* voice_ = nullptr;
  const utils::NetSettings saved_net_settings_ = utils::GetNetSettings();
  MediaService* service_ = nullptr;
};

}  // namespace kevda::test
