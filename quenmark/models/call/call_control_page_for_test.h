// Tests only: the call page's control buttons (microphone, hang-up, tool bar,
// background music) over the live call of CallPageTest, with what those
// tests share: the toasts the typed "kCall" raises, the current agent and
// its fetched configuration, and the scripted tones model.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/async_scope.h"
#include "quenmark/generated/call/call_type_models.h"
#include "quenmark/models/call/call_page_fixture_for_test.h"
#include "quenmark/module_runtime/model_registry.h"

namespace tv::Call::test {

class CallControlPageTest : public CallPageTest {
 protected:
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

  // Main looper.
  std::unique_ptr<kevda::AsyncScope> scope_;
  std::vector<int32_t> toasts_;
};

// The same page with the scripted tones model bound.
class CallControlPageWithTonesTest : public CallControlPageTest {
 protected:
  void Bind(ModelBindings& bindings) override {
    ASSERT_TRUE(
        bindings.BindTypeModel(RegisterTypeModel<ScriptedTonesModel>()));
  }
  // The tones model's answers, set on the main looper.
  void Tones(const std::function<void(ScriptedTonesModel&)>& change) {
    OnMain([&] {
      ScriptedTonesModel* tones = ScriptedTonesModel::Current();
      ASSERT_NE(tones, nullptr);
      change(*tones);
    });
  }
};

}  // namespace tv::Call::test
