// Tests only: the photo-answer type models on the real kevda runtime (data in
// a fresh folder), the module runtime with the photo-answer and chat models
// bound, the API peer on 127.0.0.1 as the API base, and recording stand-ins
// for kUpload and kAnalytics, which are bound in the test runtime only.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation_token.h"
#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/mvvm/model.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/conversation/chat_conversation_manager.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/generated/photo_answer/photo_answer_type_models.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/chat/chat_biz_model_impl.h"
#include "quenmark/models/photo_answer/photo_answer_models_registration.h"
#include "quenmark/module_runtime/model_bindings_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "tests/peers/api/api_peer_for_test.h"

namespace tv::PhotoAnswer::test {

using base::json::JsonValue;

inline void OnMain(std::function<void()> work) {
  ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
}

// Waits (bounded) until `done` holds, checking on kevda's main looper.
inline bool WaitOnMain(std::function<bool()> done, int ms = 20000) {
  return base::threading::test::WaitUntil(
      [&] {
        bool yes = false;
        OnMain([&] { yes = done(); });
        return yes;
      },
      ms);
}

inline constexpr char kDetailPath[] = "/api/user/agent/conversation/v1/detail";
inline constexpr char kFileParsePath[] = "/api/resource/asyncFileParse";

// What the recording kUpload saw and how it answers; one per process, reset
// by the fixture.
struct UploadRecord {
  std::vector<std::string> calls;  // the arguments' JSON, one per call
  // The reply of the next calls; unset: the call is held in `pending`.
  std::optional<std::string> reply_json;
  std::vector<kevda::BaseModel::ResultCallback> pending;
  static UploadRecord& Get() {
    static UploadRecord record;
    return record;
  }
};

class RecordingUploadModel : public kevda::BaseModel {
 public:
  bool OnCall(int, const kevda::Variant*, kevda::Variant*) override {
    return false;
  }

 protected:
  bool OnAsyncCall(int action,
                   const kevda::Variant* args,
                   ResultCallback callback,
                   std::shared_ptr<base::CancellationToken>) override {
    if (action != 1)
      return false;
    UploadRecord& record = UploadRecord::Get();
    record.calls.push_back(
        args ? base::json::VariantToJson(*args).ToCompactString() : "");
    if (record.reply_json)
      callback(base::json::JsonStrToVariant(*record.reply_json));
    else
      record.pending.push_back(std::move(callback));
    return true;
  }
};

// The business events the recording kAnalytics got (action 4).
struct AnalyticsRecord {
  std::vector<std::string> events;  // JSON, one per event
  static AnalyticsRecord& Get() {
    static AnalyticsRecord record;
    return record;
  }
};

class RecordingAnalyticsModel : public kevda::BaseModel {
 public:
  bool OnCall(int action,
              const kevda::Variant* args,
              kevda::Variant*) override {
    if (action != 4)
      return false;
    AnalyticsRecord::Get().events.push_back(
        args ? base::json::VariantToJson(*args).ToCompactString() : "");
    return true;
  }
};

// The reports of the chat stream's monitor (kevda's report hook).
struct StreamReport {
  std::string code;
  std::unordered_map<std::string, std::string> params;
};
struct StreamReports {
  std::mutex lock;
  std::vector<StreamReport> reports;
  static StreamReports& Get() {
    static StreamReports record;
    return record;
  }
  static void Hook(int32_t,
                   const std::string& code,
                   std::unordered_map<std::string, std::string>&& params) {
    StreamReports& self = Get();
    std::lock_guard guard(self.lock);
    self.reports.push_back({code, std::move(params)});
  }
  std::vector<StreamReport> Take() {
    std::lock_guard guard(lock);
    return reports;
  }
};

// kevda's report hook records into StreamReports (emptied first) for the
// life of the object. The runtime's threads read the hooks without a lock
// (the long connection reports from a looper of its own), so the object
// must begin before the kevda runtime starts and end after it has stopped:
// a fixture holds it ahead of its runtime, as a first base or member.
class ScopedStreamReportHook {
 public:
  ScopedStreamReportHook() {
    {
      std::lock_guard guard(StreamReports::Get().lock);
      StreamReports::Get().reports.clear();
    }
    kevda::MutableRuntimeHooks().report_event = &StreamReports::Hook;
  }
  ~ScopedStreamReportHook() {
    kevda::MutableRuntimeHooks().report_event = nullptr;
  }
  ScopedStreamReportHook(const ScopedStreamReportHook&) = delete;
  ScopedStreamReportHook& operator=(const ScopedStreamReportHook&) = delete;
};

// Options: bind the recording kUpload or not.
class PhotoAnswerRuntimeTest : public ::testing::Test {
 protected:
  explicit PhotoAnswerRuntimeTest(bool bind_upload = true) : peer_(api_.peer) {
    UploadRecord::Get() = UploadRecord();
    AnalyticsRecord::Get() = AnalyticsRecord();
    RegisterPhotoAnswerModels(runtime_.bindings());
    Chat::RegisterChatModels(runtime_.bindings());
    if (bind_upload) {
      runtime_.bindings().BindBizModel(
          tv::test::StandInBizModel<RecordingUploadModel>("kUpload"));
    }
    runtime_.bindings().BindBizModel(
        tv::test::StandInBizModel<RecordingAnalyticsModel>("kAnalytics"));
    runtime_.Init("");
    OnMain([] {
      // The history and chat requests need a signed-in user.
      base::variant::Variant info(base::variant::kVariantTypeMap);
      info["user_id"] = "user-1";
      info["token"] = "token-1";
      kevda::PlatformLoginSucceeded(info);
    });
    EXPECT_TRUE(WaitOnMain(
        [] { return kevda::utils::GetCurrentAccountToken() == "token-1"; }));
  }
  ~PhotoAnswerRuntimeTest() override {
    OnMain([&] {
      scope_.reset();
      UploadRecord::Get().pending.clear();
      kevda::ChatConversationManager::GetInstance()->DestroyAllConversations();
      // The platform keeps the signed-in user for the whole process: sign
      // out while the services still listen, so that they close this user's
      // databases and the next case starts signed out.
      kevda::PlatformLogout();
    });
  }

  // Every conversation in `ids` loads an empty history and answers every
  // question with the answer events; file parses are accepted.
  void ScriptPeer(const std::vector<std::string>& ids) {
    JsonValue script(base::json::kJsonObject);
    JsonValue empty_history(base::json::kJsonObject);
    JsonValue body(base::json::kJsonObject);
    body.SetJsonObject("agentId", "naQivTmsDa");
    body.SetJsonObject("hasMore", false);
    body.SetJsonObject("endConv", false);
    body.SetJsonObject("convs", JsonValue(base::json::kJsonArray));
    empty_history.SetJsonObject("body", std::move(body));
    script.SetJsonObject(kDetailPath, std::move(empty_history));
    JsonValue parsed(base::json::kJsonObject);
    parsed.SetJsonObject("body", JsonValue(base::json::kJsonObject));
    script.SetJsonObject(kFileParsePath, std::move(parsed));
    for (const std::string& id : ids)
      script.SetJsonObject("/api/chat/" + id, tv::test::AnswerReply());
    peer_.Script(script.ToStyledString());
  }

  // The model, looked up (and so made) on the main looper.
  PhotoAnswerBizModelProxy Client() {
    std::optional<PhotoAnswerBizModelProxy> client;
    OnMain([&] {
      client = PhotoAnswerBizModelProxy::Create();
      if (!scope_)
        scope_.emplace();
    });
    EXPECT_TRUE(client.has_value());
    return client.value_or(PhotoAnswerBizModelProxy(nullptr));
  }

  using LoadResult = PhotoAnswerBizModelStub::InitialOrLoadPhotoAnswerResult;
  using LoadJob = kevda::AsyncJob<LoadResult, kevda::GenericError>;

  // Starts method 0 and gives a slot that its answer fills.
  std::shared_ptr<std::optional<LoadResult>> StartLoad(
      const std::string& conversation_id,
      ChatOptions options) {
    auto answer = std::make_shared<std::optional<LoadResult>>();
    PhotoAnswerBizModelProxy client = Client();
    OnMain([&] {
      PhotoAnswerBizModelStub::InitialOrLoadPhotoAnswerArgs args;
      args.conversation_id = conversation_id;
      args.chat_options = std::move(options);
      std::shared_ptr<LoadJob> job =
          client.InitialOrLoadPhotoAnswer(*scope_, std::move(args));
      ASSERT_NE(job, nullptr);
      job->OnResult([answer](const LoadResult& r) { *answer = r; });
      jobs_.push_back(job);
    });
    return answer;
  }

  // Waits for the answer of a started call (20 s at most).
  template <typename R>
  bool WaitAnswer(const std::shared_ptr<std::optional<R>>& answer) {
    return WaitOnMain([&] { return answer->has_value(); });
  }

  LoadResult Load(const std::string& conversation_id, ChatOptions options) {
    auto answer = StartLoad(conversation_id, std::move(options));
    EXPECT_TRUE(WaitAnswer(answer)) << env_.log().Text();
    LoadResult result;
    OnMain([&] {
      if (*answer)
        result = **answer;
    });
    return result;
  }

  // The peer's requests to `path`.
  std::vector<JsonValue> RequestsTo(const std::string& path) {
    std::vector<JsonValue> found;
    for (JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() == path)
        found.push_back(std::move(request));
    }
    return found;
  }
  static JsonValue BodyOf(const JsonValue& request) {
    JsonValue body;
    const std::string text = request["body"].AsString();
    body.ParseFromJson(text.data(), text.size());
    return body;
  }

  // Before the runtime (env_) and after it is gone.
  ScopedStreamReportHook report_hook_;
  tv::test::PeerAsApiBase api_;
  kevda::test::ApiPeer& peer_;
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  std::optional<kevda::AsyncScope> scope_;
  std::vector<std::shared_ptr<void>> jobs_;
};

// A question asking with one picture at `url`.
inline ChatOptions Question(const std::string& url) {
  ChatOptions options;
  options.chat_model_id = "model-1";
  options.chat_model_ext_info = R"({"modelId":"model-1"})";
  options.prompt = "what is 2+2?";
  options.options = R"({"mainConversationInfo":{"cid":"main"}})";
  options.support_functions = {"deepThink"};
  ChatOptionsMultiMediaEntity picture;
  picture.width = 640;
  picture.height = 480;
  picture.type = "image";
  picture.url = url;
  options.multimedia = {picture};
  options.external_header.event_input_type = "14";
  options.external_header.event_chat_source = "1";
  options.custom_params = {
      {"trId", "tr-77"}, {"refer", "main-chat"}, {"reportPageId", "PhotoPage"}};
  options.image_question_source = 2;
  return options;
}

}  // namespace tv::PhotoAnswer::test
