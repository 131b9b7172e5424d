// Tests only: the call page's control buttons (microphone, hang-up, tool bar,
// background music) over the live call of CallPageTest, with what those
// tests share: the call connected as the page connects it, the toasts the
// typed "kCall" raises, the current agent and its fetched configuration, a
// recording tones model, and a main looper that briefly has no network.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/type_model.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/generated/tones/tones_type_models.h"
#include "quenmark/models/call/call_page_fixture_for_test.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "util/networkinfo/network_info.h"

namespace tv::Call::test {

// A stand-in for the tones model, which has no implementation here yet: it
// answers the UI style and the selected tone it is given and fires the
// UI-style event on cue. Main looper only.
class RecordingTonesModel : public kevda::TypeModel {
 public:
  using Stub = Tones::TonesBizModelStub;

  // The model the runtime made for "kTones", or null.
  static RecordingTonesModel* Find() {
    return dynamic_cast<RecordingTonesModel*>(TypeModelOf("kTones"));
  }

  void SetUiStyle(int64_t style) { ui_style_ = style; }
  void SetSelectedTone(const std::string& tone_id) { tone_id_ = tone_id; }
  // The style changed, as the model announces it.
  void FireUiStyle(int64_t style) {
    ui_style_ = style;
    auto event = std::make_unique<Stub::OnUiStyleChangedEvent>();
    event->ui_style = style;
    FireEvent(Stub::kEventOnUiStyleChangedEvent, std::move(event));
  }

 protected:
  std::unique_ptr<kevda::TypedActionResult> OnInvokeCall(
      int action,
      kevda::TypedActionArgs&&) override {
    if (action == Stub::kMethodGetUIStyle) {
      auto result = std::make_unique<Stub::GetUIStyleResult>();
      result->ui_style = ui_style_;
      return result;
    }
    if (action == Stub::kMethodGetSelectTone) {
      auto result = std::make_unique<Stub::GetSelectToneResult>();
      result->tts_config.tone_id = tone_id_;
      return result;
    }
    return nullptr;
  }

 private:
  int64_t ui_style_ = 0;
  std::string tone_id_;
};

class CallControlPageTest : public CallPageTest {
 protected:
  static constexpr char kAudioStream[] = "ai-audio-stream";
  // States of a stream as the voice service tells them.
  static constexpr int64_t kStreamStarting = 1;
  static constexpr int64_t kStreamRunning = 2;

  void SetUp() override {
    CallPageTest::SetUp();
    if (HasFatalFailure())
      return;
    OnMain([this] {
      scope_ = std::make_unique<kevda::AsyncScope>();
      if (std::optional<CallBizModelProxy> call = CallBizModelProxy::Create()) {
        call->SubscribeOnShowToastEvent(
            *scope_, [this](const CallBizModelStub::OnShowToastEvent& e) {
              toasts_.push_back(e.toast_key);
            });
      }
    });
  }

  void TearDown() override {
    OnMain([this] { scope_.reset(); });
    CallPageTest::TearDown();
  }

  // The toast keys raised so far. The typed "kCall" clears the page's
  // toast (key 0) before each, so that the same toast shows again; those
  // are left out.
  std::vector<int32_t> Toasts() {
    std::vector<int32_t> out;
    for (int32_t key : FromMain([this] { return toasts_; })) {
      if (key != 0)
        out.push_back(key);
    }
    return out;
  }

  // Signed in, joined, the call context made and the call `trace` connected
  // as the page does it; server commands of the call name `trace` as their
  // session.
  void Connected(const std::string& trace) {
    // The first lookup makes the legacy model, which configures the media
    // service: before that no channel joins.
    LegacyStatus();
    if (!ChannelConnected()) {
      Joined();
      if (HasFatalFailure())
        return;
    }
    // The call's audio stream runs once the voice service says it runs. It
    // says so at the stream's first packet, but when that packet overtakes
    // its answer to the stream's enable, the answer (starting) comes after
    // the running state, and the client takes that for a failed stream. So
    // every answer is awaited first: a stream the service left running is
    // up, one still starting (a muted microphone sends no packet) is told to
    // run, and a failed one is connected again, quietly.
    for (int attempt = 0; attempt < 3; ++attempt) {
      const size_t said = voice_->Entries("message").size();
      ASSERT_TRUE(Legacy(LegacyMethods::Sync::kInitContext, "{}"));
      ASSERT_TRUE(Legacy(LegacyMethods::Sync::kConnect, ConnectJson(trace)))
          << log_.Text();
      std::optional<std::vector<int64_t>> states;
      ASSERT_TRUE(base::threading::test::WaitUntil(
          [&] { return (states = AudioStreamStates(said)).has_value(); },
          kWaitMs))
          << log_.Text();
      bool failed = false;
      for (size_t i = 1; i < states->size(); ++i) {
        failed = failed || ((*states)[i - 1] == kStreamRunning &&
                            (*states)[i] == kStreamStarting);
      }
      if (!failed) {
        if (states->empty() || states->back() != kStreamRunning) {
          ASSERT_TRUE(voice_->Ok(
              R"({"cmd": "state", "id": "ai-audio-stream", "state": 2})"));
        }
        ASSERT_TRUE(LegacyStatusReaches(2)) << log_.Text();
        return;
      }
      ASSERT_TRUE(Legacy(LegacyMethods::Sync::kDisconnect,
                         R"({"need_fire_event": false})"));
      ASSERT_TRUE(LegacyStatusReaches(0));
    }
    FAIL() << "the call did not connect: " << log_.Text();
  }
  // Since the voice service's first `said` messages: the states of the
  // call's audio stream it has sent, once it has had the client's enable of
  // that stream and has answered everything the client said of it; empty
  // before. The service answers each addition and enable of the stream
  // with "starting" or "stopped"; "running" comes from its packets.
  std::optional<std::vector<int64_t>> AudioStreamStates(size_t said) const {
    const std::vector<base::json::JsonValue> entries =
        voice_->Entries("message");
    bool enabled = false;
    size_t asked = 0;
    size_t answers = 0;
    std::vector<int64_t> states;
    for (size_t i = said; i < entries.size(); ++i) {
      const base::json::JsonValue& entry = entries[i];
      if (entry["message"]["id"].AsString() != kAudioStream)
        continue;
      if (entry["direction"].AsString() == "in") {
        const std::string op = entry["op"].AsString();
        enabled = enabled || (op == "stream.enable" &&
                              entry["message"]["enabled"].AsBoolean());
        asked += op == "stream.enable" || op == "stream.add" ? 1 : 0;
      } else if (entry["op"].AsString() == "stream.state") {
        const int64_t state = entry["message"]["state"].AsInteger();
        answers += state != kStreamRunning ? 1 : 0;
        states.push_back(state);
      }
    }
    if (!enabled || answers < asked)
      return std::nullopt;
    return states;
  }
  static std::string ConnectJson(const std::string& trace) {
    return R"({"trace_id": ")" + trace + R"(", "agent_id": "agent-1",
        "tone_id": "tone-1", "tone_source": 1, "voice_call_id": "vc-1",
        "voice_share": 0, "is_temporary": 0, "voice_interrupt": "1"})";
  }

  // The typed "kCall"'s current agent, as the main view model sets it.
  void SetAgent(const std::string& agent_id) {
    OnMain([&] {
      std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
      ASSERT_TRUE(call);
      CallBizModelStub::SetCurrentCallAgentIdArgs args;
      args.agent_id = agent_id;
      call->SetCurrentCallAgentId(std::move(args));
    });
  }
  // The call road answers the next configuration requests with a
  // configuration whose video phone is enabled or not.
  void ScriptConfig(bool video_enable) {
    standin_.Control(
        R"({"replies": {"/api/voicecall/getCallConfig": {"status": 200,
        "body": {"code": 0, "message": "ok",
          "conversation": {"id": "conv-1"},
          "voiceCall": {"voice_call_id": "vc-1", "toneId": "t-call"},
          "inputControl": {"phone": {"enable": true},
                           "videoPhone": {"enable": )" +
        std::string(video_enable ? "true" : "false") + "}}}}}}");
  }
  // FetchCallConfig of `agent_id` through the typed "kCall", as the main
  // view model fetches it; true when it succeeded.
  bool FetchConfig(const std::string& agent_id) {
    auto answer = std::make_shared<std::optional<bool>>();
    OnMain([&] {
      std::optional<CallBizModelProxy> call = CallBizModelProxy::Create();
      ASSERT_TRUE(call);
      CallBizModelStub::FetchCallConfigArgs args;
      args.agent_id = agent_id;
      auto job = call->FetchCallConfig(*scope_, std::move(args));
      ASSERT_NE(job, nullptr);
      job->OnResult([answer](const CallBizModelStub::FetchCallConfigResult& r) {
        *answer = r.result.success;
      });
    });
    EXPECT_TRUE(WaitOnMain([&] { return answer->has_value(); }));
    return answer->value_or(false);
  }

  // Runs `task` on the main looper while that thread sees a network
  // namespace of its own, which has no route: the machine looks offline to
  // whatever the task asks, and to nothing else. The network watcher, which
  // would answer from what it saw before, is paused meanwhile and started
  // again afterwards. False (nothing run) where namespaces are not allowed.
  bool OfflineOnMain(const std::function<void()>& task) {
    return FromMain([&] {
      const int home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
      if (home < 0)
        return false;
      util::networkinfo::UninitializeNetworkAdapter();
      bool ran = false;
      if (::unshare(CLONE_NEWNET) == 0) {
        task();
        ran = true;
        EXPECT_EQ(::setns(home, CLONE_NEWNET), 0);
      }
      ::close(home);
      util::networkinfo::InitializeNetworkAdapter();
      return ran;
    });
  }

  // Main looper.
  std::unique_ptr<kevda::AsyncScope> scope_;
  std::vector<int32_t> toasts_;
};

// The same page with the recording tones model bound.
class CallControlPageWithTonesTest : public CallControlPageTest {
 protected:
  void Bind(ModelBindings& bindings) override {
    ASSERT_TRUE(bindings.BindTypeModel(
        ::tv::test::StandInTypeModel<RecordingTonesModel>("kTones")));
  }
  // The tones model's answers, set on the main looper.
  void Tones(const std::function<void(RecordingTonesModel&)>& change) {
    OnMain([&] {
      RecordingTonesModel* tones = RecordingTonesModel::Find();
      ASSERT_NE(tones, nullptr);
      change(*tones);
    });
  }
};

}  // namespace tv::Call::test
