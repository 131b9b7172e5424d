// kUserConfig on the real kevda runtime: without the user-information
// service (as this library ships) and with one of the test's own registered
// under the service's id, whose controller answers when the test says so.
#include "quenmark/models/user/user_config_biz_model_impl.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/service_factory.h"
#include "kevda/services/user_info/user_info_service.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/platform/desktop/main_looper_call.h"

namespace tv::User {
// Named: the unity build puts several test files into one unit.
namespace user_config_biz_model_impl_test {
namespace {

using Stub = UserConfigBizModelStub;

// Keeps every completion until the test answers it.
class HeldController : public kevda::UserConfigController {
 public:
  void EnableVoiceCaption(bool enable, Completion completion) override {
    asked.push_back(std::string("caption ") + (enable ? "1" : "0"));
    held.push_back(std::move(completion));
  }
  void UpdateUserConfig(const std::vector<std::string>& update_fields,
                        const std::string& user_config_json,
                        Completion completion) override {
    std::string line = "update";
    for (const std::string& field : update_fields)
      line += " " + field;
    asked.push_back(line + " " + user_config_json);
    held.push_back(std::move(completion));
  }

  std::vector<std::string> asked;
  std::vector<Completion> held;
};

class HeldUserInfoService : public kevda::UserInfoService {
 public:
  HeldUserInfoService() { instance = this; }
  ~HeldUserInfoService() override { instance = nullptr; }
  void OnInit() override {}
  void OnUnInit() override {}
  kevda::UserConfigController* GetUserConfigController() override {
    return &controller;
  }
  HeldController controller;
  static inline HeldUserInfoService* instance = nullptr;
};

// One request as the page's code makes it, and what came back.
struct Request {
  const char* what;
  int method;
  std::function<std::unique_ptr<kevda::TypedActionArgs>()> args;
  const char* logged;  // the line the request writes first
};

std::vector<Request> Requests() {
  return {
      {"EnableVoiceCaption", Stub::kMethodEnableVoiceCaption,
       [] {
         auto args = std::make_unique<Stub::EnableVoiceCaptionArgs>();
         args->enable = true;
         return args;
       },
       "enable: 1"},
      {"UpdateUserConfig", Stub::kMethodUpdateUserConfig,
       [] {
         auto args = std::make_unique<Stub::UpdateUserConfigArgs>();
         args->update_fileds = {"voice", "speed"};
         args->user_config_json = R"({"s":"ab"})";  // 10 bytes
         return args;
       },
       "update_fileds size: 2, user_config_json length: 10"},
  };
}

// The request's result record, whichever method it was.
std::optional<RequestResult> ResultOf(kevda::TypedActionResult* result) {
  if (auto* caption = dynamic_cast<Stub::EnableVoiceCaptionResult*>(result))
    return caption->result;
  if (auto* update = dynamic_cast<Stub::UpdateUserConfigResult*>(result))
    return update->result;
  return std::nullopt;
}

// The model and its requests on the main looper; the runtime is the
// derived fixture's.
class UserConfigRequests : public ::testing::Test {
 protected:
  ~UserConfigRequests() override { ReleaseModel(); }

  // Starts the call on the main looper; `answers` collects what comes back.
  void Start(const Request& r,
             std::vector<std::optional<RequestResult>>* answers) {
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      std::unique_ptr<kevda::TypedActionArgs> args = r.args();
      model_->AsyncCall(
          r.method, std::move(*args),
          [answers](std::unique_ptr<kevda::TypedActionResult> result) {
            answers->push_back(ResultOf(result.get()));
          },
          nullptr);
    });
  }
  void ReleaseModel() {
    if (base::threading::LooperThread::MainLooper())
      RunOnMainLooperAndWait(FROM_HERE, [&] { model_.reset(); });
  }

  std::shared_ptr<UserConfigBizModelImpl> model_ =
      std::make_shared<UserConfigBizModelImpl>();
};

class UserConfigModelTest : public UserConfigRequests {
 protected:
  ~UserConfigModelTest() override { ReleaseModel(); }
  test::BizModelEnvForTest env_;
};

TEST_F(UserConfigModelTest, WithoutTheServiceEveryRequestFailsAtOnce) {
  for (const Request& r : Requests()) {
    std::vector<std::optional<RequestResult>> answers;
    Start(r, &answers);
    ASSERT_EQ(answers.size(), 1u) << r.what;
    ASSERT_TRUE(answers[0]) << r.what;
    EXPECT_FALSE(answers[0]->success) << r.what;
    EXPECT_EQ(answers[0]->status_code, -1) << r.what;
    EXPECT_EQ(answers[0]->code, -1) << r.what;
    EXPECT_EQ(answers[0]->msg, "user config service not found") << r.what;
    EXPECT_EQ(env_.log().Count(r.logged), 1u) << r.what;
  }
}

class UserConfigModelWithServiceTest : public UserConfigRequests {
 protected:
  UserConfigModelWithServiceTest() {
    kevda::RegisterService<kevda::UserInfoService, HeldUserInfoService>();
    env_ = std::make_unique<test::BizModelEnvForTest>();
  }
  ~UserConfigModelWithServiceTest() override {
    ReleaseModel();
    env_.reset();
    // Id 36 goes back to having no factory, as the library leaves it.
    kevda::internal::AddServiceFactory(kevda::kBizServiceCategory, 36,
                                       kevda::ServiceFactory{});
  }

  HeldController& Controller() {
    HeldUserInfoService* service = nullptr;
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      kevda::QueryUserInfoService();  // made on first use
      service = HeldUserInfoService::instance;
    });
    EXPECT_NE(service, nullptr);
    return service->controller;
  }

  // Answers the oldest held completion on the main looper.
  void Answer(HeldController& controller) {
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      ASSERT_FALSE(controller.held.empty());
      kevda::UserConfigController::Completion done =
          std::move(controller.held.front());
      controller.held.erase(controller.held.begin());
      kevda::ResponseCommonInfo reply;
      reply.success = false;
      reply.status_code = 500;
      reply.biz_code = 7;
      reply.msg = "busy";
      done(reply);
    });
  }

  std::unique_ptr<test::BizModelEnvForTest> env_;
};

TEST_F(UserConfigModelWithServiceTest, TheControllersAnswerReachesTheCaller) {
  HeldController& controller = Controller();
  const std::vector<std::string> asked = {"caption 1",
                                          R"(update voice speed {"s":"ab"})"};
  size_t index = 0;
  for (const Request& r : Requests()) {
    std::vector<std::optional<RequestResult>> answers;
    Start(r, &answers);
    EXPECT_TRUE(answers.empty()) << r.what << " answered before the server";
    ASSERT_EQ(controller.asked.size(), index + 1) << r.what;
    EXPECT_EQ(controller.asked[index], asked[index]) << r.what;
    Answer(controller);
    ASSERT_EQ(answers.size(), 1u) << r.what;
    ASSERT_TRUE(answers[0]) << r.what;
    EXPECT_FALSE(answers[0]->success) << r.what;
    EXPECT_EQ(answers[0]->status_code, 500) << r.what;
    EXPECT_EQ(answers[0]->code, 7) << r.what;
    EXPECT_EQ(answers[0]->msg, "busy") << r.what;
    EXPECT_EQ(env_->log().Count(std::string(r.what) +
                                " success: 0, status_code: 500, code: 7, "
                                "msg: busy"),
              1u)
        << r.what;
    ++index;
  }
}

TEST_F(UserConfigModelWithServiceTest, AnAnswerAfterTheModelWentIsDropped) {
  HeldController& controller = Controller();
  std::vector<std::optional<RequestResult>> answers;
  Start(Requests()[0], &answers);
  RunOnMainLooperAndWait(FROM_HERE, [&] { model_.reset(); });
  Answer(controller);
  EXPECT_TRUE(answers.empty());
  EXPECT_EQ(env_->log().Count("EnableVoiceCaption success: "), 0u);
}

}  // namespace
}  // namespace user_config_biz_model_impl_test
}  // namespace tv::User
