// kUpdate through the library's model exports over the real update service:
// the five methods, the held answer function, and each notification as one
// event fired from the main looper.
#include "quenmark/models/update/update_biz_model.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper_test_util.h"
#include "kevda/services/update/update_biz_service_impl.h"
#include "kevda/services/update/update_core/update_core.h"
#include "kevda/services/update/update_core/update_helper/update_event_manager.h"
#include "kevda/services/update/update_impl.h"
#include "kevda/services/update/update_peer_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv {
namespace {

using UPDATE_CORE::Update;

class RecordingCore : public UPDATE_CORE::UpdateCore {
 public:
  void CheckUpdate(Update::CheckUpdateFrom from) override {
    calls.push_back("check " + std::to_string(from));
  }
  void StopUpdate() override { calls.push_back("stop"); }
  std::vector<std::string> calls;
};

// Records the answers that reach the update states.
class AnswerObserver final : public UPDATE_CORE::IUpdateConfirmationObserver {
 public:
  void OnUpdateConfirmation(bool accepted) override {
    answers.push_back(accepted);
  }
  void NotifyStateStatus() override {}
  std::vector<bool> answers;
};

UPDATE_CORE::UpdateImpl* Entry() {
  return static_cast<UPDATE_CORE::UpdateImpl*>(Update::GetInstance());
}

class UpdateBizModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kevda::UpdateBizServiceTestPeer::SetDelayCheckMs(0);
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      UPDATE_CORE::UpdateImplTestPeer::SetCore(*Entry(), core_);
    });
    ASSERT_TRUE(
        scoped_.bindings().BindBizModel(RegisterBizModel<UpdateBizModel>()));
    scoped_.Init("");
    for (int event = 1; event <= 7; ++event) {
      events_.push_back(std::make_unique<test::Recorder>());
      ASSERT_TRUE(KEVDABizModelSubscribe("kUpdate", event, 21,
                                         &test::Recorder::OnText,
                                         events_.back()->Descriptor()));
    }
  }
  void TearDown() override {
    KEVDABizModelUnSubscribeAll("kUpdate", 21);
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      if (auto* service = kevda::QueryUpdateBizService())
        service->UninitUpdate();
      UPDATE_CORE::UpdateImplTestPeer::SetCore(*Entry(), nullptr);
    });
    test::ScopedMainLooper::Drain();
    kevda::UpdateBizServiceTestPeer::SetDelayCheckMs(5000);
  }

  std::string InitArgs(const std::string& skip = "") const {
    std::string json = "{";
    const std::pair<const char*, std::string> fields[] = {
        {"cgi_url", "https://a.test:9"},
        {"data_path", env_.root() + "/update_data"},
        {"temp_path", env_.root() + "/update_tmp"},
        {"app_version", "2.0.0"}};
    for (const auto& [key, value] : fields) {
      if (key == skip)
        continue;
      json += (json.size() > 1 ? "," : "") +
              ("\"" + std::string(key) + "\":\"" + value + "\"");
    }
    return json + "}";
  }
  static bool Call(int method,
                   const std::string& json,
                   std::string* answer = nullptr) {
    const char* text = nullptr;
    const bool ok = KEVDABizModelCall("kUpdate", method, json.c_str(), &text);
    if (answer)
      *answer = text ? text : "";
    return ok;
  }
  // The texts event `id` delivered, once the main looper has run.
  std::vector<std::string> Heard(int id) {
    base::threading::test::WaitUntil(
        [&] {
          test::ScopedMainLooper::Drain();
          return !events_[id - 1]->Texts().empty();
        },
        1000);
    return events_[id - 1]->Texts();
  }
  // The model as the update core sees it: the delegate method 1 handed over.
  static Update::IUpdateDelegate* Delegate() {
    Update::IUpdateDelegate* delegate = nullptr;
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      delegate = Entry()->GetUpdateConfig().update_delegate;
    });
    return delegate;
  }

  test::BizModelEnvForTest env_;
  test::ScopedTestRuntime scoped_;
  std::shared_ptr<RecordingCore> core_ = std::make_shared<RecordingCore>();
  std::vector<std::unique_ptr<test::Recorder>> events_;
};

TEST_F(UpdateBizModelTest, InitNeedsEveryKeyAndTheServicesRules) {
  EXPECT_FALSE(Call(1, InitArgs("data_path")));
  EXPECT_EQ(env_.log().Count("get data_path failed, invalid params: "), 1u);
  EXPECT_EQ(env_.log().Count("get temp_path failed"), 0u);
  EXPECT_FALSE(Call(1, InitArgs("app_version")));

  // A check address that is not https is refused by the service.
  std::string http = InitArgs();
  http.replace(http.find("https"), 5, "http");
  EXPECT_FALSE(Call(1, http));
  EXPECT_EQ(Delegate(), nullptr);

  ASSERT_TRUE(Call(1, InitArgs()));
  EXPECT_NE(Delegate(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(env_.root() + "/update_data/update_db"));
  struct stat st {};
  ASSERT_EQ(::stat((env_.root() + "/update_tmp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The delayed start: the ability is heard as event 6 and the check runs.
  EXPECT_EQ(Heard(6), std::vector<std::string>{
                          R"({"name":"infra.upgrade.kevda_update_switch",)"
                          R"("ability":1})"});

  EXPECT_FALSE(Call(3, "{}"));
  EXPECT_TRUE(Call(3, R"({"from_where":1})"));
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    EXPECT_EQ(core_->calls, (std::vector<std::string>{"check 5", "check 1"}));
  });
  EXPECT_GE(env_.log().Count("[TVUD] ability:1"), 1u);

  std::string answer;
  ASSERT_TRUE(Call(5, "{}", &answer));
  EXPECT_EQ(answer, R"({"ability":true})");
  EXPECT_TRUE(Call(2, "{}"));
  EXPECT_EQ(Delegate(), nullptr);
  EXPECT_FALSE(Call(6, "{}"));
}

TEST_F(UpdateBizModelTest, ConfirmationAnswersTheLatestQuestionOnly) {
  // No question held yet.
  EXPECT_TRUE(Call(4, R"({"confirmation":true})"));
  EXPECT_EQ(env_.log().Count("confirmation_callback_ is null"), 1u);
  ASSERT_TRUE(Call(1, InitArgs()));
  Update::IUpdateDelegate* model = Delegate();
  ASSERT_NE(model, nullptr);

  int first_calls = 0, first_destroyed = 0;
  std::vector<bool> second_answers;
  struct Marker {
    explicit Marker(int* count) : count(count) {}
    ~Marker() { ++*count; }
    int* count;
  };
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    auto marker = std::make_shared<Marker>(&first_destroyed);
    model->OnUpdateComplete(Update::kPolicySilent, Update::kResultInstalled,
                            [&first_calls, marker](bool) { ++first_calls; });
    marker.reset();
    model->OnBeforeAutoRestart(
        5, [&](bool accepted) { second_answers.push_back(accepted); });
  });
  EXPECT_EQ(first_destroyed, 1) << "the first question's function is gone";
  struct Case {
    const char* args;
    bool answer;
  } cases[] = {
      {R"({"confirmation":true})", true},
      {R"({"confirmation":"true"})", false},
      {R"({"confirmation":1})", false},
      {"{}", false},
      {R"({"confirmation":false})", false},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(Call(4, c.args)) << c.args;
  EXPECT_EQ(first_calls, 0);
  EXPECT_EQ(second_answers,
            (std::vector<bool>{true, false, false, false, false}));
  EXPECT_EQ(Heard(3),
            std::vector<std::string>{R"({"policy":"4","update_result":1})"});
  EXPECT_EQ(Heard(5), std::vector<std::string>{R"({"count_down_seconds":5})"});

  // A question the event manager asks: the answer reaches the update states
  // on the main looper.
  auto observer = std::make_shared<AnswerObserver>();
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    auto* manager = UPDATE_CORE::UpdateEventManager::GetInstance();
    manager->AddConfirmationObserver(observer);
    Update::UpdateInfo info;
    info.success = true;
    info.size = 12;
    info.policy = 2;
    info.version = "2.1";
    manager->NotifyCheckComplete(info, true);
  });
  EXPECT_TRUE(Call(4, R"({"confirmation":true})"));
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    EXPECT_EQ(observer->answers, std::vector<bool>{true});
    UPDATE_CORE::UpdateEventManager::GetInstance()->RemoveConfirmationObserver(
        observer);
  });
  EXPECT_EQ(
      Heard(1),
      std::vector<std::string>{
          R"({"success":true,"size":12,"policy":"2","update_text":"",)"
          R"("update_sub_text":"","brief_description":"","version":"2.1",)"
          R"("download_url":"","md5":"","signature":"","error_message":""})"});
}

TEST_F(UpdateBizModelTest, EachNotificationFiresOneEventFromTheMainLooper) {
  ASSERT_TRUE(Call(1, InitArgs()));
  Update::IUpdateDelegate* model = Delegate();
  ASSERT_NE(model, nullptr);
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    model->OnUpdateProgress(Update::kProgressDownload, 40,
                            Update::kProgressStatusRunning);
    model->OnDownloadComplete(1, "/p/x.zip");
    model->OnNewVersionFeature({2, "2.1", "2.1.0.7", "b", "d"});
    // Not fired inside the notification.
    EXPECT_TRUE(events_[1]->Texts().empty());
  });
  EXPECT_EQ(Heard(2),
            std::vector<std::string>{R"({"type":1,"progress":40,"status":3})"});
  EXPECT_EQ(Heard(4),
            std::vector<std::string>{R"({"result":1,"path":"/p/x.zip"})"});
  EXPECT_EQ(Heard(7),
            std::vector<std::string>{
                R"({"policy":"2","brief_description":"b","version":"2.1",)"
                R"("whole_version":"2.1.0.7","description":"d"})"});
}

}  // namespace
}  // namespace tv
