// "kTTS" over the media service's own read-aloud controller, session
// manager and engine: the channel joined at the test voice service (which
// speaks with espeak-ng), the cache under the signed-in test user, the
// player on a sound server of the case's own whose speaker is recorded.
// The player's and the stream's rarer notices (the loader's lack, an end
// without playback) are handed to the real controller as its session
// manager raises them, so that they take the controller's road to the
// model.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/threading/looper_test_util.h"
#include "kevda/av/call_audio_control_sound_for_test.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/media/media_service.h"
#include "kevda/services/media/media_service_fixture_for_test.h"
#include "kevda/services/media/tts_controller_impl.h"
#include "quenmark/models/audio/media_config.h"
#include "quenmark/models/audio/media_config_for_test.h"
#include "quenmark/models/audio/tts_biz_model.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv {
// Named: the unity build puts several test files into one unit.
namespace tts_biz_model_road_test {
namespace {

using Strings = std::vector<std::string>;

constexpr uint64_t kWaitMs = 30000;
constexpr uint64_t kSubscriber = 1370;
constexpr char kAnswer[] = "The weather is mild today, with light wind.";

class TTSBizModelRoadTest : public kevda::test::MediaServiceTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sound_.Start());
    MediaServiceTest::SetUp();
    if (HasFatalFailure())
      return;
    SignIn("user-1", "token-1");
    test::ResetMediaConfigStepForTest();
    runtime_.bindings().BindBizModel(RegisterBizModel<TTSBizModel>());
    runtime_.Init("");
    tts_ =
        FromMain([] { return dynamic_cast<TTSBizModel*>(BizModelOf("kTTS")); });
    ASSERT_NE(tts_, nullptr);
    OnMain([&] {
      tts_->Subscribe(
          TTSBizModel::kEventPlayStatusChanged, kSubscriber,
          [this](const kevda::Variant* p) {
            std::lock_guard<std::mutex> lock(mutex_);
            events_.push_back(std::to_string(p->GetInt32("status", -1)) + "/" +
                              std::to_string(p->GetInt32("code", -1)) + "/" +
                              p->GetString("session_id"));
          });
    });
    // Method 0 gives the media service its configuration: the channel's
    // authorisation and join follow.
    ASSERT_TRUE(
        Call(TTSBizModel::kInitConfig, R"({"media_config_path": ")" +
                                           kevda::test::InstalledVomrexConf() +
                                           R"(", "share_voice": false})"));
    ASSERT_TRUE(JoinedTimes(1));
    ASSERT_TRUE(Call(TTSBizModel::kUpdateVoice,
                     R"({"voice_type": "301", "voice_source": 2})"));
    ASSERT_TRUE(sound_.RecordSpeaker());
  }
  void TearDown() override {
    if (tts_) {
      const std::string id =
          FromMain([&] { return tts_->GetCurrentSessionId(); });
      if (!id.empty())
        Call(TTSBizModel::kStopPlay, R"({"session_id": ")" + id + R"("})");
    }
    runtime_.UnInit();
    MediaServiceTest::TearDown();
  }

  bool Call(int method, const std::string& json, std::string* out = nullptr) {
    kevda::Variant args = base::json::JsonStrToVariant(json);
    kevda::Variant result(base::variant::kVariantTypeMap);
    const bool ok =
        FromMain([&] { return tts_->Call(method, &args, &result); });
    if (out)
      *out = base::json::VariantToJsonStr(result);
    return ok;
  }
  // A history play of the answer; its session id.
  std::string PlayHistory() {
    std::string out;
    EXPECT_TRUE(Call(TTSBizModel::kPlayHistory,
                     std::string(R"({"msg_id": "msg-1", "conversation_id":
                         "conv-1", "agent_id": "agent-1", "text": ")") +
                         kAnswer + "\"}",
                     &out));
    kevda::Variant result = base::json::JsonStrToVariant(out);
    EXPECT_EQ(result.GetInt32("status", -1), 1) << out;
    EXPECT_EQ(result.GetInt32("code", -1), 0) << out;
    return result.GetString("session_id");
  }
  Strings Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  Strings TakeEvents() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(events_, {});
  }
  bool EventReaches(const std::string& event) {
    return base::threading::test::WaitUntil(
        [&] {
          const Strings seen = Events();
          return std::find(seen.begin(), seen.end(), event) != seen.end();
        },
        kWaitMs);
  }
  // The media service's controller, as its session manager's delegate.
  kevda::TTSManagerDelegate* SessionManagerSide() {
    return FromMain([]() -> kevda::TTSManagerDelegate* {
      kevda::MediaService* media = kevda::QueryMediaService();
      return media ? dynamic_cast<kevda::TTSControllerImpl*>(
                         media->GetTTSController())
                   : nullptr;
    });
  }

  kevda::av::test::CallSoundForTest sound_;
  test::ScopedTestRuntime runtime_;
  TTSBizModel* tts_ = nullptr;
  std::mutex mutex_;
  Strings events_;
};

// An answer read to its end: loading in the result, then prepared (2),
// completed (4) and the stop that follows (0), with sound on the speaker
// in between.
TEST_F(TTSBizModelRoadTest, AnAnswerIsReadToItsEnd) {
  const std::string id = PlayHistory();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(EventReaches("0/0/" + id));
  Strings seen;
  for (const std::string& e : TakeEvents()) {
    // The loader's lack and its end may come and go while the answer
    // streams in.
    if (e != "1/0/" + id)
      seen.push_back(e);
  }
  std::erase(seen, "2/0/" + id);
  EXPECT_EQ(seen, (Strings{"4/0/" + id, "0/0/" + id}));
  EXPECT_GT(sound_.LoudSince(0).size(), 0u);
  EXPECT_EQ(FromMain([&] { return tts_->GetCurrentSessionId(); }), "");
  EXPECT_EQ(FromMain([&] { return tts_->GetPlayStatus(); }), 0);
}

// The controller's rarer notices for a session that plays: an end without
// playback reports 5, then 0 from the stop, then 0; a lack too long pauses
// (3) and the resume that follows reports loading (1).
TEST_F(TTSBizModelRoadTest, RareNoticesTakeTheControllersRoad) {
  kevda::TTSManagerDelegate* controller = SessionManagerSide();
  ASSERT_NE(controller, nullptr);

  std::string id = PlayHistory();
  ASSERT_TRUE(EventReaches("2/0/" + id));
  TakeEvents();
  OnMain([&] {
    controller->PlayerResourceLoaderError(id, 302,
                                          "resource loader lack timeout");
  });
  EXPECT_EQ(TakeEvents(), Strings{"3/0/" + id});
  std::string out;
  EXPECT_TRUE(Call(TTSBizModel::kResumePlay,
                   R"({"session_id": ")" + id + R"("})", &out));
  EXPECT_EQ(TakeEvents(), Strings{"1/0/" + id});

  OnMain([&] { controller->EOFStatus(id, 0, 1001, ""); });
  EXPECT_EQ(TakeEvents(), (Strings{"5/0/" + id, "0/0/" + id, "0/0/" + id}));
  EXPECT_EQ(FromMain([&] { return tts_->GetCurrentSessionId(); }), "");
}

}  // namespace
}  // namespace tts_biz_model_road_test
}  // namespace tv
