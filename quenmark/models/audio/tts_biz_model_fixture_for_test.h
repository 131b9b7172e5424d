// Tests only: "kTTS" over a read-aloud controller whose answers a case sets,
// on a running kevda runtime (the real media service) with calls made on the
// main looper as the exports make them. The controller notes every call it
// gets; the case also hears the model's event 0 as "<status>/<code>/
// <message>/<session>" lines.
//
// The scripted controller is for what the real one cannot be made to do on
// demand (refuse a pause, report 302 for a given session, say how much it
// downloaded); the road of a real reading is tested over the real
// controller.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/variant/variant.h"
#include "kevda/framework/runtime/service_accessors.h"
#include "kevda/services/media/tts_controller.h"
#include "quenmark/models/audio/tts_biz_model.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/platform/desktop/main_looper_call.h"

namespace tv::test {

// Main looper only, like the real controller.
class ScriptedTTSController : public kevda::TTSController {
 public:
  // Answers by operation name ("play_history", "pause", "stop", ...); true
  // when not set.
  std::map<std::string, bool> answers;
  // What GetDownloadTime and GetPlayTime answer.
  uint64_t download_time = 0;
  int64_t play_time = 0;
  // Every call, in order: "<name> <argument>".
  std::vector<std::string> calls;
  kevda::TTSUserConfig last_config;
  kevda::TTSControllerDelegate* delegate = nullptr;

  std::vector<std::string> Take() { return std::exchange(calls, {}); }

  void SetDelegate(kevda::TTSControllerDelegate* d) override { delegate = d; }
  bool PlayRealTime(const kevda::TTSUserConfig& c, std::string* id) override {
    return Play("play_real_time", c, id);
  }
  bool PlayHistory(const kevda::TTSUserConfig& c, std::string* id) override {
    return Play("play_history", c, id);
  }
  bool PlayText(const kevda::TTSUserConfig& c, std::string* id) override {
    return Play("play_text", c, id);
  }
  bool PausePlay(const std::string& id) override { return Note("pause", id); }
  // As the real controller: a session that was stopped is gone, so it
  // can be neither resumed nor stopped again.
  bool ResumePlay(const std::string& id) override {
    return Note("resume", id) && (live_.count(id) > 0 || !known(id));
  }
  bool StopPlay(const std::string& id) override {
    return Note("stop", id) && live_.erase(id) > 0;
  }
  bool UpdateVoice(const std::string& type, uint32_t source) override {
    return Note("voice", type + "/" + std::to_string(source));
  }
  bool UpdatePlaySpeed(const std::string& id, double speed) override {
    return Note("speed", id + "/" + std::to_string(speed));
  }
  bool UpdateAcceptCodecs(const std::string& codecs) override {
    return Note("codecs", codecs);
  }
  bool UpdateShareVoice(bool share) override {
    return Note("share_voice", share ? "1" : "0");
  }
  uint64_t GetDownloadTime(const std::string&) override {
    return download_time;
  }
  int64_t GetPlayTime(const std::string&) override { return play_time; }
  bool ReportIllegalArgumentException(const std::string& message) override {
    return Note("illegal", message);
  }

 private:
  bool Answer(const std::string& name) const {
    auto it = answers.find(name);
    return it == answers.end() || it->second;
  }
  bool Note(const std::string& name, const std::string& arg) {
    calls.push_back(name + " " + arg);
    return Answer(name);
  }
  bool Play(const std::string& name,
            const kevda::TTSUserConfig& config,
            std::string* id) {
    last_config = config;
    *id = "s" + std::to_string(++sessions_);
    calls.push_back(name + " " + *id);
    if (!Answer(name))
      return false;
    live_.insert(*id);
    return true;
  }
  // A session id this controller never made (a case's own "x").
  bool known(const std::string& id) const {
    return id.size() > 1 && id[0] == 's' &&
           id.find_first_not_of("0123456789", 1) == std::string::npos &&
           std::stoi(id.substr(1)) <= sessions_;
  }
  int sessions_ = 0;
  std::set<std::string> live_;
};

// "kTTS" as the runtime makes it on first lookup, over the scripted
// controller of the case that is running (set while it runs).
class ScriptedTTSBizModel : public TTSBizModel {
 public:
  ScriptedTTSBizModel() : TTSBizModel(Current()) {}

  static TTSBizModel::Services& Current() {
    static TTSBizModel::Services services;
    return services;
  }
};

class TTSBizModelCaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    model_ = Make();
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      model_->Subscribe(
          TTSBizModel::kEventPlayStatusChanged, kSubscriber,
          [this](const kevda::Variant* p) {
            events_.push_back(std::to_string(p->GetInt32("status", -1)) + "/" +
                              std::to_string(p->GetInt32("code", -1)) + "/" +
                              p->GetString("message") + "/" +
                              p->GetString("session_id"));
          });
    });
  }
  void TearDown() override {
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      if (model_)
        model_->UnInit();
      model_.reset();
    });
  }

  template <typename F>
  auto FromMain(F&& work) {
    using R = decltype(work());
    return CallOnMainLooper<R>(FROM_HERE, std::forward<F>(work), R{});
  }

  // A model of its own over the scripted controller.
  std::shared_ptr<TTSBizModel> Make() {
    TTSBizModel::Services services;
    services.media = [] { return kevda::QueryMediaService(); };
    services.controller = [this] { return &controller_; };
    auto model = std::make_shared<TTSBizModel>(std::move(services));
    model->SetType("kTTS");
    RunOnMainLooperAndWait(FROM_HERE, [&] { model->Init(); });
    return model;
  }

  // Method `method` with the JSON arguments (empty: none); the result's
  // JSON text in `result_json` when given.
  bool Call(int method,
            const std::string& json,
            std::string* result_json = nullptr) {
    kevda::Variant result(base::variant::kVariantTypeMap);
    const bool ok = BizModelEnvForTest::Call(*model_, method, json, &result);
    if (result_json)
      *result_json = base::json::VariantToJsonStr(result);
    return ok;
  }
  // "<status>/<code>/<session>" of a call's result.
  std::string CallResult(int method, const std::string& json, bool* ok) {
    kevda::Variant result(base::variant::kVariantTypeMap);
    *ok = BizModelEnvForTest::Call(*model_, method, json, &result);
    if (!result.Has("code"))
      return "none";
    return std::to_string(result.GetInt32("status", -1)) + "/" +
           std::to_string(result.GetInt32("code", -1)) + "/" +
           result.GetString("session_id");
  }
  // Starts a history play; its session id.
  std::string PlayHistory(const std::string& msg = "m1") {
    bool ok = false;
    const std::string r =
        CallResult(TTSBizModel::kPlayHistory,
                   R"({"msg_id": ")" + msg +
                       R"(", "conversation_id": "c1", "agent_id": "a1"})",
                   &ok);
    EXPECT_TRUE(ok) << r;
    return FromMain([&] { return model_->GetCurrentSessionId(); });
  }
  void OnMain(std::function<void()> work) {
    RunOnMainLooperAndWait(FROM_HERE, std::move(work));
  }
  std::vector<std::string> TakeEvents() {
    return FromMain([&] { return std::exchange(events_, {}); });
  }
  std::vector<std::string> TakeCalls() {
    return FromMain([&] { return controller_.Take(); });
  }

  static constexpr uint64_t kSubscriber = 137;

  BizModelEnvForTest env_;
  ScriptedTTSController controller_;
  std::shared_ptr<TTSBizModel> model_;
  // Main looper.
  std::vector<std::string> events_;
};

}  // namespace tv::test
