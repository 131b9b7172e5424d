// Tests only: the read-aloud session manager on the real runtime. The main
// and file loopers run on threads of their own, the test user is signed in
// (the cache lives in "<case folder>/app/Users/<user>/tts/audio/"), the
// audio/video library is started and its channel joined at the test voice
// service on 127.0.0.1, which speaks with espeak-ng or sends the frames a
// case asks for, and the players play on a sound server of the case's own
// whose default output "spk" a case may record.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/channel_controller.h"
#include "kevda/av/voice_peer_case_for_test.h"
#include "kevda/av/vomrex_engine.h"
#include "kevda/platform/desktop/av/linux/audio_engine_for_test.h"
#include "kevda/services/media/tts_file_fixture_for_test.h"
#include "kevda/services/media/tts_manager.h"
#include "kevda/services/media/tts_media_player_manager.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/domain/static_domains_for_test.h"
#include "tests/peers/voice/voice_peer_for_test.h"
#include "util/file/temp_dir_for_test.h"
#include "vomrex/vomrex_test_hooks.h"

namespace kevda::test {

inline constexpr uint64_t kTTSManagerWaitMs = 30000;
inline constexpr uint64_t kTTSManagerIdentifier = 5151;

// The synthesis handler's frame time-outs (10 s to the first frame and
// between frames) run on the real clock. On a stalled machine they ran out
// before the voice service's late frames came and ended sessions that were
// only slow, with no audio: these are longer than any wait of a case, so
// that each case's own bounded wait decides.
inline constexpr char kLongTTSFrameTimeouts[] =
    R"({"kevda_tts_first_frame_with_think_time_out": 120000,
        "kevda_tts_first_frame_without_think_time_out": 120000,
        "kevda_tts_inner_frame_time_out": 120000})";

// Gives the read-aloud manager the frame time-outs `json` ("{}": the
// defaults) as the configuration would: they are the process's, so a case
// that changed them gives the defaults back at its end. The manager reads
// them on the main looper, after this returns.
template <typename Adapters>
void SetTTSFrameTimeouts(Adapters& adapters, const std::string& json) {
  adapters.config->Set(TTSManager::kTimeoutConfigKey, json);
  adapters.config->Fire(TTSManager::kTimeoutConfigKey,
                        TTSManager::kTimeoutConfigKey);
}

// The lines a delegate of the read-aloud road noted, one an event, for a
// case to read and wait on: noted on the main looper, read from the case's
// thread.
class LineJournal {
 public:
  // Runs after each line is noted, on the main looper, outside the lock.
  std::function<void(const std::string& line)> on_line;

  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> Lines(const std::string& prefix = "") const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.rfind(prefix, 0) == 0)
        out.push_back(line);
    }
    return out;
  }
  bool WaitFor(const std::string& prefix) const {
    return base::threading::test::WaitUntil(
        [&] { return !Lines(prefix).empty(); }, kTTSManagerWaitMs);
  }

 protected:
  void Note(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    }
    if (on_line)
      on_line(line);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What the manager told its delegate, one line each: "eof <id> <type>/
// <status>/<message>", "prepared <id>", "completion <id>", "error <id>
// <code>", "old <id>", "loader <id> <code>". Called on the main looper;
// read from the case's thread.
class TTSManagerJournal : public LineJournal, public TTSManagerDelegate {
 public:
  void PlayerOnCompletion(const std::string& id) override {
    Note("completion " + id);
  }
  void PlayerOnPrepared(const std::string& id) override {
    Note("prepared " + id);
  }
  void PlayerOnError(const std::string& id,
                     int code,
                     const std::string&) override {
    Note("error " + id + " " + std::to_string(code));
  }
  void EOFStatus(const std::string& id,
                 uint32_t type,
                 int status,
                 const std::string& message) override {
    Note("eof " + id + " " + std::to_string(type) + "/" +
         std::to_string(status) + "/" + message);
  }
  void DetectOldRepeatPlayer(const std::string& id) override {
    Note("old " + id);
  }
  void PlayerResourceLoaderError(const std::string& id,
                                 int code,
                                 const std::string&) override {
    Note("loader " + id + " " + std::to_string(code));
  }
};

class TTSManagerCaseTest : public TTSFileCacheTest {
 protected:
  static void SetUpTestSuite() {
    certs_ = ::test::VoicePeer::TrustedCertificates();
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(certs_, nullptr);
    // Before the runtime: the players find the sound server by environment.
    ASSERT_TRUE(sound_.Start());
    TTSFileCacheTest::SetUp();
    if (HasFatalFailure())
      return;
    voice_ = std::make_unique<av::test::VoicePeerCase>(*certs_);
    ASSERT_TRUE(voice_->started());
    peer_ = &voice_->peer();
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kBackend, "backend.test");
    // The manager (and so its synthesis handler) is made and listening
    // before the join, as the media service's is.
    OnMain([&] {
      ASSERT_EQ(av::StartUp(), 0);
      manager_ = std::make_shared<TTSManager>();
      manager_->Init();
      manager_->SetDelegate(&journal_);
      manager_->UpdateVoice(kVoice, kSource);
      channel_ = std::make_shared<av::ChannelController>();
      av::ChannelJoinInfo info;
      info.appid = 1400;
      info.identifier = kTTSManagerIdentifier;
      info.auth.buffer = ::test::VoicePeer::AuthBuffer(kTTSManagerIdentifier);
      info.config_path = "/cfg/tolvik.json";
      EXPECT_EQ(channel_->Join(info), 0);
    });
    ASSERT_TRUE(base::threading::test::WaitUntil(
        [&] { return LogCount("[tts handler] channel connected") > 0; },
        kTTSManagerWaitMs));
  }

  void TearDown() override {
    if (manager_) {
      OnMain([&] {
        for (const std::string& id : ids_)
          manager_->StopPlay(id);
        manager_->SetDelegate(nullptr);
        manager_.reset();
        channel_.reset();
      });
    }
    Settle();
    vomrex_test_reset();
    RunMain();
    kevda::utils::domain::StaticDomainsTestPeer::Reset(
        *utils::domain::StaticDomainsInterceptorImpl::GetInstance());
    voice_.reset();
    TTSFileCacheTest::TearDown();
  }

  // A history request of `text` at `speed`; its content names its file.
  static TTSUserConfig Request(const std::string& text, double speed = 1.0) {
    TTSUserConfig config = Config(text);
    config.speed = speed;
    return config;
  }

  // Plays on the main looper; the id ("" when none was made), kept for the
  // end of the case.
  std::string PlayHistory(const TTSUserConfig& config, bool expect = true) {
    return Play(config, /*history=*/true, expect);
  }
  std::string PlayRealTime(const TTSUserConfig& config, bool expect = true) {
    return Play(config, /*history=*/false, expect);
  }
  std::string Play(const TTSUserConfig& config, bool history, bool expect) {
    std::string id;
    bool result = false;
    OnMain([&] {
      result = history ? manager_->PlayHistory(config, &id)
                       : manager_->PlayRealTime(config, &id);
    });
    EXPECT_EQ(result, expect) << "session " << id;
    if (!id.empty())
      ids_.push_back(id);
    return id;
  }
  bool StopPlay(const std::string& id) {
    return FromMain([&] { return manager_->StopPlay(id); });
  }

  // What the voice service does with the configure frames that come next.
  void Plan(const std::string& json) {
    ASSERT_TRUE(peer_->Ok(R"({"cmd": "tts_plan")" +
                          (json.empty() ? "" : ", " + json) + "}"));
  }
  // The synthesis frames the voice service received for the session, of
  // `type` (0 configure, 3 close).
  size_t FramesIn(const std::string& id, int64_t type) const {
    size_t n = 0;
    for (base::json::JsonValue& entry : peer_->Entries("tts_in")) {
      if (entry["type"].AsInteger() == type &&
          entry["stream"].AsString() == "tts-" + id)
        ++n;
    }
    return n;
  }
  size_t AllConfigures() const {
    size_t n = 0;
    for (base::json::JsonValue& entry : peer_->Entries("tts_in")) {
      if (entry["type"].AsInteger() == 0)
        ++n;
    }
    return n;
  }
  bool ConfigureReached(const std::string& id) {
    return base::threading::test::WaitUntil([&] { return FramesIn(id, 0) > 0; },
                                            kTTSManagerWaitMs);
  }
  // One frame on the session's reply stream: data of `size` zero bytes
  // (type 1, numbered `seq`) or the end (type 2, with `status`).
  void DataFrame(const std::string& id, int seq, int size) {
    ASSERT_TRUE(peer_->Ok(R"({"cmd": "tts_frame", "stream": "tts-)" + id +
                          R"(", "type": 1, "seq": )" + std::to_string(seq) +
                          R"(, "size": )" + std::to_string(size) + "}"));
  }
  void EndFrame(const std::string& id, int status) {
    ASSERT_TRUE(peer_->Ok(R"({"cmd": "tts_frame", "stream": "tts-)" + id +
                          R"(", "type": 2, "status": )" +
                          std::to_string(status) + "}"));
  }
  // Waits until the session's file holds `ms` of audio and its notices
  // have run.
  bool CachedReaches(const std::string& id, uint64_t ms) {
    const bool reached = base::threading::test::WaitUntil(
        [&] { return manager_->GetDownloadTime(id) >= ms; }, kTTSManagerWaitMs);
    Settle();
    return reached;
  }

  // How often the manager asked the player manager to play the session,
  // and with which local-file flag.
  size_t PlayAudios(const std::string& id, bool local) const {
    return LogCount("[tts manager] preprocess PlayAudio, session_id = " + id +
                    ", is_local_file = " + (local ? "1" : "0"));
  }
  bool HasPlayer(const std::string& id) {
    return FromMain([&] {
      return TTSMediaPlayerManager::GetInstance()->GetPlayer(id) != nullptr;
    });
  }

  static inline util::file::TempDirForTest* certs_ = nullptr;
  audio::test::EngineSoundForTest sound_;
  std::unique_ptr<av::test::VoicePeerCase> voice_;
  ::test::VoicePeer* peer_ = nullptr;
  std::shared_ptr<av::ChannelController> channel_;
  TTSManagerJournal journal_;
  std::shared_ptr<TTSManager> manager_;
  // Every session the case made (main looper and case thread, never at
  // once).
  std::vector<std::string> ids_;
};

}  // namespace kevda::test
