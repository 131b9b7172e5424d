#include "kevda/services/user_info/user_info_service.h"

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/service_factory.h"

namespace kevda {
namespace {

using base::threading::LooperThread;

// Answers like a controller whose request came back: later, on the main
// looper, with what it was asked echoed in the message.
class EchoController : public UserConfigController {
 public:
  void EnableVoiceCaption(bool enable, Completion completion) override {
    Answer("caption " + std::string(enable ? "1" : "0"), std::move(completion));
  }
  void UpdateUserConfig(const std::vector<std::string>& update_fields,
                        const std::string& user_config_json,
                        Completion completion) override {
    std::string msg = "update";
    for (const std::string& field : update_fields)
      msg += " " + field;
    Answer(msg + " " + user_config_json, std::move(completion));
  }

 private:
  static void Answer(std::string msg, Completion completion) {
    LooperThread::MainLooper()->PostTask(
        FROM_HERE, [msg = std::move(msg), completion = std::move(completion)] {
          ResponseCommonInfo result;
          result.success = LooperThread::MainLooper()->IsCurrent();
          result.status_code = 200;
          result.biz_code = 7;
          result.msg = msg;
          completion(result);
        });
  }
};

class TestUserInfoService : public UserInfoService {
 public:
  void OnInit() override { ++inits; }
  void OnUnInit() override { ++uninits; }
  UserConfigController* GetUserConfigController() override {
    return &controller_;
  }

  static inline int inits = 0;
  static inline int uninits = 0;

 private:
  EchoController controller_;
};

class UserInfoServiceTest : public ::testing::Test {
 protected:
  UserInfoServiceTest() : log_(/*start=*/false) { RegisterBuiltinServices(); }
  ~UserInfoServiceTest() override {
    Runtime::ShutdownRuntime();
    // Id 36 goes back to having no factory, as the library leaves it.
    internal::AddServiceFactory(kBizServiceCategory, 36, ServiceFactory{});
  }

  void Prepare() {
    RuntimePrepareConfig config;
    config.log_level = 7;
    config.log_dir = log_.dir();
    config.log_prefix = "kevda";
    Runtime::PrepareRuntime(config);
  }

  // Waits for one completion of `controller` and gives its result.
  template <typename Call>
  static ResponseCommonInfo Await(Call call) {
    auto promise = std::make_shared<std::promise<ResponseCommonInfo>>();
    std::future<ResponseCommonInfo> future = promise->get_future();
    call([promise](const ResponseCommonInfo& result) {
      promise->set_value(result);
    });
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)),
              std::future_status::ready);
    return future.valid() ? future.get() : ResponseCommonInfo{};
  }

  test::LogCaptureForTest log_;
};

TEST_F(UserInfoServiceTest, NoServiceIsRegisteredUnderItsId) {
  Prepare();
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(QueryUserInfoService(), nullptr);
  EXPECT_EQ(log_.Count("service not found: type = 1, id = 36"), 3u);
}

TEST_F(UserInfoServiceTest,
       ARegisteredServiceIsReachedAndItsControllerAnswers) {
  RegisterService<UserInfoService, TestUserInfoService>();
  TestUserInfoService::inits = TestUserInfoService::uninits = 0;
  Prepare();

  UserInfoService* service = QueryUserInfoService();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(QueryUserInfoService(), service);
  EXPECT_EQ(TestUserInfoService::inits, 1);
  UserConfigController* controller = service->GetUserConfigController();
  ASSERT_NE(controller, nullptr);

  ResponseCommonInfo caption =
      Await([&](UserConfigController::Completion done) {
        controller->EnableVoiceCaption(true, std::move(done));
      });
  EXPECT_TRUE(caption.success) << "answered off the main looper";
  EXPECT_EQ(caption.status_code, 200);
  EXPECT_EQ(caption.biz_code, 7);
  EXPECT_EQ(caption.msg, "caption 1");

  ResponseCommonInfo update = Await([&](UserConfigController::Completion done) {
    controller->UpdateUserConfig({"voice", "speed"}, R"({"speed":2})",
                                 std::move(done));
  });
  EXPECT_EQ(update.msg, R"(update voice speed {"speed":2})");

  Runtime::ShutdownRuntime();
  EXPECT_EQ(TestUserInfoService::uninits, 1);
  EXPECT_EQ(QueryUserInfoService(), nullptr);
  EXPECT_EQ(log_.Count("service not found: type = 1, id = 36"), 0u);
}

}  // namespace
}  // namespace kevda
