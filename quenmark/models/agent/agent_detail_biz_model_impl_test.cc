// "kAgentDetail" in the module runtime as the pages meet it: bound by
// RegisterTonesModels, over the real agent service, whose detail requests
// go over TLS to the API peer on 127.0.0.1; sign-outs come through the
// platform's account service. The process-wide user tones' fetcher that the
// same registration installs is driven here too.
#include "quenmark/models/agent/agent_detail_biz_model_impl.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/util/domain/static_domains.h"
#include "quenmark/models/app_services_for_test.h"
#include "quenmark/models/tones/tones_models_registration.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "quenmark/platform/desktop/user_tones.h"

namespace tv::Agent {
// Named: the unity build puts several test files into one unit.
namespace agent_detail_biz_model_impl_test {
namespace {

using Stub = AgentDetailBizModelStub;

constexpr char kDetailPath[] = "/api/user/agent/detail";
constexpr int32_t kAgentServiceId = 35;

// A detail as the server sends it, for agent `id`: each input control of
// the agent tells itself apart by its upload limit.
std::string DetailBody(const std::string& id, const std::string& tone_id) {
  return R"({"agentId": ")" + id + R"(", "name": "Helper )" + id + R"(",
      "ttsConfig": {"toneId": ")" +
         tone_id + R"(", "toneName": "Warm", "source": 2,
                    "autoPlay": true, "gender": "female"},
      "components": [{"name": "c1", "type": "mini",
                      "miniProgram": {"appid": "app-1", "path": "/p",
                                      "userName": "u1"}},
                     {"name": "c2", "type": "web",
                      "webLink": {"url": "https://web.test/c2"}}],
      "tags": ["t1", "t2"], "topTime": 1700000000123,
      "inputControl": {
        "fileUpload": {"enable": true, "maxUploadImage": 1},
        "imageUpload": {"enable": true, "maxUploadImage": 2},
        "phone": {"enable": true, "autoOpen": true, "supportMvO": true,
                  "maxUploadImage": 3, "mediaType": ["audio"]},
        "videoPhone": {"enable": true, "outerDisplay": true,
                       "maxUploadImage": 4, "mediaType": ["audio", "video"]},
        "action": {"displayAction": "plus", "iconUrl": "https://i.test/p"}},
      "ovandiExtInfo": {"useCapsuleHead": true,
                        "customProtocols": {"name": "n", "url": "u"},
                        "thirdPartyModelUsing": true,
                        "backgroundImage": {"landscapeImageUrl": "l",
                                            "portraitImageUrl": "p",
                                            "brightness": 7, "chatStyle": 2,
                                            "maskBackgroundColor": "#000"},
                        "chatBubble": {"userColor": "#fff"},
                        "navbarStyle": 1, "lockTts": true,
                        "voiceOutput": true, "pageType": 5}})";
}

class AgentDetailModelTest : public kevda::test::ApiClientTest {
 protected:
  void SetUp() override {
    ApiClientTest::SetUp();
    if (HasFatalFailure())
      return;
    kevda::utils::domain::StaticDomainsInterceptorImpl::GetInstance()
        ->SetDomain(kevda::utils::domain::kApi,
                    "a.test:" + std::to_string(peer_.port()));
    SignIn("user-1", "token-1");
    BeforeModels();
    RegisterTonesModels(runtime_.bindings());
    runtime_.Init("");
    OnMain([this] {
      scope_ = std::make_unique<kevda::AsyncScope>();
      model_ = TypeModelOf("kAgentDetail");
      ASSERT_NE(model_, nullptr);
      AgentDetailBizModelProxy(model_).SubscribeOnUserAgentDetailChangedEvent(
          *scope_, [this](const Stub::OnUserAgentDetailChangedEvent& e) {
            events_.push_back(e.agent_id);
          });
    });
  }

  void TearDown() override {
    OnMain([this] { scope_.reset(); });
    runtime_.UnInit();
    UserTones::SetToneFetcher(nullptr);
    ApiClientTest::TearDown();
  }

  // What a case changes before the models are made.
  virtual void BeforeModels() {}

  void Serve(const std::string& reply) {
    peer_.Script(R"({")" + std::string(kDetailPath) + R"(": )" + reply + "}");
  }

  // FetchUserAgentDetail through the client, as the pages call it; waits
  // for the answer.
  Stub::FetchUserAgentDetailResult Fetch(const std::string& agent_id) {
    auto answer =
        std::make_shared<std::optional<Stub::FetchUserAgentDetailResult>>();
    OnMain([&] {
      Stub::FetchUserAgentDetailArgs args;
      args.agent_id = agent_id;
      auto job = AgentDetailBizModelProxy(model_).FetchUserAgentDetail(
          *scope_, std::move(args));
      ASSERT_NE(job, nullptr);
      job->OnResult([answer](const Stub::FetchUserAgentDetailResult& result) {
        *answer = result;
      });
    });
    EXPECT_TRUE(RunUntil([&] {
      return FromMain([&] { return bool(*answer); });
    })) << log_.Text();
    return answer->value_or(Stub::FetchUserAgentDetailResult());
  }

  template <typename Result, typename Args>
  Result Get(int method, const std::string& agent_id) {
    return FromMain([&] {
      Args args;
      args.agent_id = agent_id;
      std::unique_ptr<kevda::TypedActionResult> result =
          model_->Call(method, std::move(args));
      auto* typed = dynamic_cast<Result*>(result.get());
      EXPECT_NE(typed, nullptr) << method;
      return typed ? *typed : Result();
    });
  }
  AgentInfo Detail(const std::string& agent_id) {
    return Get<Stub::GetUserAgentDetailResult, Stub::GetUserAgentDetailArgs>(
               Stub::kMethodGetUserAgentDetail, agent_id)
        .agent_info;
  }
  InputControlConfig FileUpload(const std::string& agent_id) {
    return Get<Stub::GetFileUploadConfigResult, Stub::GetFileUploadConfigArgs>(
               Stub::kMethodGetFileUploadConfig, agent_id)
        .config;
  }
  InputControlConfig Phone(const std::string& agent_id) {
    return Get<Stub::GetPhoneConfigResult, Stub::GetPhoneConfigArgs>(
               Stub::kMethodGetPhoneConfig, agent_id)
        .config;
  }
  InputControlConfig VideoPhone(const std::string& agent_id) {
    return Get<Stub::GetVideoPhoneConfigResult, Stub::GetVideoPhoneConfigArgs>(
               Stub::kMethodGetVideoPhoneConfig, agent_id)
        .config;
  }
  TTSConfig Tone(const std::string& agent_id) {
    return Get<Stub::GetTTSConfigResult, Stub::GetTTSConfigArgs>(
               Stub::kMethodGetTTSConfig, agent_id)
        .tts_config;
  }

  std::vector<std::string> Events() {
    return FromMain([this] { return events_; });
  }
  bool LogReaches(const std::string& needle, size_t count) {
    return base::threading::test::WaitUntil(
        [&] { return log_.Count(needle) >= count; }, 20000);
  }

  ::tv::test::ScopedTestRuntime runtime_;
  kevda::TypeModel* model_ = nullptr;
  std::unique_ptr<kevda::AsyncScope> scope_;
  std::vector<std::string> events_;
};

TEST_F(AgentDetailModelTest, AFetchedDetailIsKeptUnderItsOwnIdAndAnnounced) {
  Serve(R"({"body": )" + DetailBody("a1", "t-9") + "}");
  Stub::FetchUserAgentDetailResult fetched = Fetch("a1");
  EXPECT_TRUE(fetched.result.success);
  EXPECT_EQ(fetched.result.status_code, 200);
  EXPECT_EQ(fetched.agent_info.name, "Helper a1");
  EXPECT_EQ(Events(), std::vector<std::string>{"a1"});

  // The detail as the service read it, field by field, settings grouped
  // differently there included.
  const AgentInfo kept = Detail("a1");
  EXPECT_EQ(kept.agent_id, "a1");
  EXPECT_EQ(kept.tts_config.tone_id, "t-9");
  EXPECT_EQ(kept.tts_config.source, 2);
  EXPECT_TRUE(kept.tts_config.auto_play);
  EXPECT_EQ(kept.tts_config.gender, "female");
  ASSERT_EQ(kept.components.size(), 2u);
  EXPECT_EQ(kept.components[0].mini_program.user_name, "u1");
  EXPECT_EQ(kept.components[1].web_link.url, "https://web.test/c2");
  EXPECT_EQ(kept.tags, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(kept.top_time, 1700000000123);
  EXPECT_EQ(kept.input_control.image_upload.max_upload_image, 2);
  EXPECT_EQ(kept.input_control.action.icon_url, "https://i.test/p");
  const OvandiExtInfo& ovandi = kept.ovandi_ext_info;
  EXPECT_TRUE(ovandi.use_capsule_head);
  EXPECT_EQ(ovandi.custom_protocols.url, "u");
  EXPECT_TRUE(ovandi.custom_protocols.third_party_model_using);
  EXPECT_EQ(ovandi.background_image.portrait_image_url, "p");
  EXPECT_EQ(ovandi.brightness, 7);
  EXPECT_EQ(ovandi.chat_style, 2);
  EXPECT_EQ(ovandi.mask_background_color, "#000");
  EXPECT_EQ(ovandi.chat_bubble.user_color, "#fff");
  EXPECT_TRUE(ovandi.lock_tts && ovandi.voice_output);
  EXPECT_EQ(ovandi.page_type, 5);

  // Each part getter answers its own input control.
  const struct {
    const char* what;
    std::function<InputControlConfig()> get;
    int32_t limit;
  } parts[] = {
      {"file upload", [this] { return FileUpload("a1"); }, 1},
      {"phone", [this] { return Phone("a1"); }, 3},
      {"video phone", [this] { return VideoPhone("a1"); }, 4},
  };
  for (const auto& part : parts) {
    const InputControlConfig config = part.get();
    EXPECT_EQ(config.max_upload_image, part.limit) << part.what;
    EXPECT_TRUE(config.enable) << part.what;
  }
  EXPECT_TRUE(Phone("a1").support_mv_o);
  EXPECT_EQ(Phone("a1").media_type, std::vector<std::string>{"audio"});
  EXPECT_EQ(Tone("a1").tone_id, "t-9");

  // A result is a copy: changing it leaves the cached detail alone.
  fetched.agent_info.name = "changed";
  EXPECT_EQ(Detail("a1").name, "Helper a1");

  // An answer about another agent is kept and announced under that agent;
  // the one asked for keeps what it had.
  Serve(R"({"body": )" + DetailBody("a2", "t-2") + "}");
  EXPECT_TRUE(Fetch("a1").result.success);
  EXPECT_EQ(Events(), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(Detail("a2").tts_config.tone_id, "t-2");
  EXPECT_EQ(Detail("a1").tts_config.tone_id, "t-9");

  // A later detail of the same agent replaces the earlier, announced again.
  Serve(R"({"body": )" + DetailBody("a1", "t-10") + "}");
  EXPECT_TRUE(Fetch("a1").result.success);
  EXPECT_EQ(Events(), (std::vector<std::string>{"a1", "a2", "a1"}));
  EXPECT_EQ(Detail("a1").tts_config.tone_id, "t-10");
}

TEST_F(AgentDetailModelTest, AFailedFetchChangesNothing) {
  Serve(R"({"body": )" + DetailBody("a1", "t-9") + "}");
  ASSERT_TRUE(Fetch("a1").result.success);
  const struct {
    const char* what;
    const char* reply;
    int32_t status;
    int32_t code;
    const char* msg;
  } cases[] = {
      {"server error", R"({"status": 500, "body": {"agentId": "a1"}})", 500, 0,
       "http error"},
      {"not an object", R"({"body": []})", 200, -1, "parse json error"},
      {"not JSON", R"({"text": "<html>"})", 200, -1, "parse json error"},
  };
  for (const auto& c : cases) {
    Serve(c.reply);
    const Stub::FetchUserAgentDetailResult result = Fetch("a1");
    EXPECT_FALSE(result.result.success) << c.what;
    EXPECT_EQ(result.result.status_code, c.status) << c.what;
    EXPECT_EQ(result.result.code, c.code) << c.what;
    EXPECT_EQ(result.result.msg, c.msg) << c.what;
    EXPECT_TRUE(result.agent_info.agent_id.empty()) << c.what;
    EXPECT_TRUE(result.agent_info.tts_config.tone_id.empty()) << c.what;
    EXPECT_EQ(Detail("a1").tts_config.tone_id, "t-9") << c.what;
  }
  EXPECT_EQ(Events(), std::vector<std::string>{"a1"});
}

TEST_F(AgentDetailModelTest,
       GettersOfAnAgentNotKeptAnswerDefaultsWithTheirLine) {
  Serve(R"({"body": )" + DetailBody("a1", "t-9") + "}");
  ASSERT_TRUE(Fetch("a1").result.success);
  const struct {
    const char* id;
    const char* line;
  } ids[] = {
      {"", "[agent detail bizmodel] agent_id is empty"},
      {"zz", "[agent detail bizmodel] agent_id: zz not found"},
  };
  for (const auto& id : ids) {
    const size_t before = log_.Count(id.line);
    EXPECT_TRUE(Detail(id.id).agent_id.empty()) << id.line;
    EXPECT_FALSE(FileUpload(id.id).enable) << id.line;
    EXPECT_FALSE(Phone(id.id).enable) << id.line;
    EXPECT_FALSE(VideoPhone(id.id).enable) << id.line;
    const TTSConfig tone = Tone(id.id);
    EXPECT_TRUE(tone.tone_id.empty()) << id.line;
    EXPECT_EQ(tone.source, 0) << id.line;
    EXPECT_FALSE(tone.auto_play) << id.line;
    // One line per getter.
    EXPECT_TRUE(LogReaches(id.line, before + 5)) << log_.Text();
  }
  // A synchronous call of the fetch's number, or past the table, answers
  // nothing.
  EXPECT_EQ(FromMain([this] {
              return model_->Call(Stub::kMethodFetchUserAgentDetail,
                                  Stub::FetchUserAgentDetailArgs()) == nullptr;
            }),
            true);
  EXPECT_EQ(FromMain([this] {
              return model_->Call(6, Stub::GetUserAgentDetailArgs()) == nullptr;
            }),
            true);
}

TEST_F(AgentDetailModelTest, SigningOutEmptiesTheCache) {
  Serve(R"({"body": )" + DetailBody("a1", "t-9") + "}");
  ASSERT_TRUE(Fetch("a1").result.success);
  OnMain([] { kevda::PlatformLogout(); });
  EXPECT_TRUE(LogReaches("[agent detail bizmodel] user logout", 1));
  EXPECT_TRUE(Detail("a1").agent_id.empty());
  EXPECT_EQ(log_.Count("[agent detail bizmodel] agent_id: a1 not found"), 1u);
  EXPECT_EQ(Events(), std::vector<std::string>{"a1"});

  // The next fetch fills it again.
  SignIn("user-1", "token-1");
  ASSERT_TRUE(Fetch("a1").result.success);
  EXPECT_EQ(Detail("a1").tts_config.tone_id, "t-9");
}

TEST_F(AgentDetailModelTest, AnAnswerAfterTheModelIsGoneIsDropped) {
  Serve(R"({"delay_ms": 300, "body": )" + DetailBody("a1", "t-9") + "}");
  auto answered = std::make_shared<bool>(false);
  OnMain([&] {
    Stub::FetchUserAgentDetailArgs args;
    args.agent_id = "a1";
    auto job = AgentDetailBizModelProxy(model_).FetchUserAgentDetail(
        *scope_, std::move(args));
    ASSERT_NE(job, nullptr);
    job->OnResult([answered](const Stub::FetchUserAgentDetailResult&) {
      *answered = true;
    });
  });
  runtime_.UnInit();
  // The service's answer came, on the main looper; whatever it set off has
  // run once the looper has taken the next task.
  EXPECT_TRUE(LogReaches("FetchUserAgentDetail request sucess: 1", 1));
  OnMain([] {});
  EXPECT_FALSE(FromMain([&] { return *answered; }));
  EXPECT_EQ(log_.Count("[agent detail bizmodel] FetchUserAgentDetail success"),
            0u);
  EXPECT_TRUE(Events().empty());
}

TEST_F(AgentDetailModelTest, TheUserTonesTakeTheAgentsVoiceFromItsDetail) {
  UserTones tones(&runtime_.runtime());
  tones.Prepare();
  tones.SetAgentId("a1");
  Serve(R"({"body": )" + DetailBody("a1", "t-9") + "}");
  OnMain([&] { tones.RequestTonesInfo(); });
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return tones.GetTone().tone_id == "t-9"; }, 20000))
      << log_.Text();
  EXPECT_EQ(tones.GetTone().source, 2);
  // Through the model: the detail is kept and announced as for any fetch.
  EXPECT_EQ(Detail("a1").tts_config.tone_id, "t-9");
  EXPECT_EQ(Events(), std::vector<std::string>{"a1"});

  // A failed fetch leaves the tone as it was.
  Serve(R"({"status": 500, "body": {}})");
  const size_t failures = log_.Count("FetchUserAgentDetail success: 0");
  OnMain([&] { tones.RequestTonesInfo(); });
  EXPECT_TRUE(LogReaches("FetchUserAgentDetail success: 0", failures + 1));
  OnMain([] {});
  EXPECT_EQ(tones.GetTone().tone_id, "t-9");
}

class AgentDetailWithoutServiceTest : public AgentDetailModelTest {
 protected:
  void BeforeModels() override { service_.Remove(); }
  test::ScopedServiceForTest service_{kAgentServiceId,
                                      [] { kevda::RegisterAgentServices(); }};
};

TEST_F(AgentDetailWithoutServiceTest, AFetchFailsAtOnce) {
  auto answer =
      std::make_shared<std::optional<Stub::FetchUserAgentDetailResult>>();
  OnMain([&] {
    Stub::FetchUserAgentDetailArgs args;
    args.agent_id = "a1";
    auto job = AgentDetailBizModelProxy(model_).FetchUserAgentDetail(
        *scope_, std::move(args));
    ASSERT_NE(job, nullptr);
    job->OnResult([answer](const Stub::FetchUserAgentDetailResult& result) {
      *answer = result;
    });
    // Answered before the call returned.
    EXPECT_TRUE(answer->has_value());
  });
  ASSERT_TRUE(answer->has_value());
  const FetchResult& result = (*answer)->result;
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.status_code, -1);
  EXPECT_EQ(result.code, -1);
  EXPECT_EQ(result.msg, "agent service not found");
  EXPECT_TRUE((*answer)->agent_info.agent_id.empty());
  EXPECT_TRUE(Events().empty());
  EXPECT_TRUE(peer_.Requests().empty());
}

}  // namespace
}  // namespace agent_detail_biz_model_impl_test
}  // namespace tv::Agent
