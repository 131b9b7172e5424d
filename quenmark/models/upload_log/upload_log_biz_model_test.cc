// kUploadLog through the library's model exports, over the real log upload
// service: what each method hands to the service, and event 1 in its three
// forms. No method ever answers through its callback.
#include "quenmark/models/upload_log/upload_log_biz_model.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "kevda/services/common/common_biz_service.h"
#include "kevda/services/upload_log/upload_log_biz_service_impl.h"
#include "kevda/services/upload_log/upload_log_peer_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "util/time/time_util.h"

namespace tv {
namespace {

class UploadLogBizModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RunOnMainLooperAndWait(FROM_HERE, [] {
      // Nothing leaves the machine: the log web service is a closed port.
      if (auto* common = kevda::QueryCommonBizService())
        common->SetDataString("dkey_ow_env", "https://127.0.0.1:9");
    });
    ASSERT_TRUE(
        scoped_.bindings().BindBizModel(RegisterBizModel<UploadLogBizModel>()));
    scoped_.Init("");
    ASSERT_TRUE(KEVDABizModelSubscribe(
        "kUploadLog", 1, 11, &test::Recorder::OnText, events_.Descriptor()));
  }
  void TearDown() override {
    KEVDABizModelUnSubscribeAll("kUploadLog", 11);
    test::ScopedMainLooper::Drain();
  }

  // The call as a page makes it; the callback must never run.
  bool Call(int method, const std::string& json) {
    test::Recorder answers;
    const bool accepted =
        KEVDABizModelAsyncCall("kUploadLog", method, json.c_str(),
                               &test::Recorder::OnText, answers.Descriptor());
    test::ScopedMainLooper::Drain();
    EXPECT_TRUE(answers.Texts().empty()) << method << " " << json;
    EXPECT_EQ(answers.releases, 1) << method << " " << json;
    return accepted;
  }

  static kevda::UploadLogParams Active() {
    kevda::UploadLogParams params;
    RunOnMainLooperAndWait(FROM_HERE, [&] {
      auto* service = dynamic_cast<kevda::UploadLogBizServiceImpl*>(
          kevda::QueryUploadLogBizService());
      if (service)
        params = kevda::UploadLogBizServiceTestPeer::active_upload(*service);
    });
    return params;
  }

  bool WaitEvent(const std::string& text) {
    return base::threading::test::WaitUntil(
        [&] {
          test::ScopedMainLooper::Drain();
          for (const std::string& seen : events_.Texts()) {
            if (seen == text)
              return true;
          }
          return false;
        },
        2000);
  }

  test::BizModelEnvForTest env_;
  test::ScopedTestRuntime scoped_;
  test::Recorder events_;
};

TEST_F(UploadLogBizModelTest, RejectedSpansFireTheFailureFormAndReturnFalse) {
  const struct {
    const char* args;
    const char* event;
  } cases[] = {
      {R"({"from":1,"log_code":"abc"})",
       R"({"log_code":"abc","status":0,"from":1})"},
      {R"({"from":2,"log_code":"eq","begin_time":1000,"end_time":1000})",
       R"({"log_code":"eq","status":0,"from":2})"},
      {R"({"from":3,"log_code":"back","begin_time":1001,"end_time":1000})",
       R"({"log_code":"back","status":0,"from":3})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(Call(1, c.args)) << c.args;
    EXPECT_TRUE(WaitEvent(c.event)) << c.args;
  }
  // Each call's arguments are written down whole, as they came.
  EXPECT_EQ(env_.log().Count("UploadLogBizModel::InvokeAsyncCallActiveUploadLog"
                             "\xEF\xBC\x8Cparams = {"),
            3u);
  EXPECT_EQ(env_.log().Count("params = from:"), 0u);
}

TEST_F(UploadLogBizModelTest, SpanAndDescriptionReachTheService) {
  EXPECT_TRUE(Call(
      1,
      R"({"from":4,"log_code":"one","begin_time":1704067200,"end_time":1704067201,"description":"said"})"));
  kevda::UploadLogParams active = Active();
  EXPECT_EQ(active.begin_time, 1704067200u);
  EXPECT_EQ(active.end_time, 1704067201u);
  EXPECT_EQ(active.description, "said");
  EXPECT_EQ(active.from, 4);

  // "from" 0: the 24 hours ending with the current hour; given times and
  // description are ignored.
  const int64_t before = util::time::GetTimestamp();
  EXPECT_TRUE(Call(
      1,
      R"({"from":0,"log_code":"two","begin_time":5,"end_time":9,"description":"ignored"})"));
  const int64_t after = util::time::GetTimestamp();
  active = Active();
  EXPECT_EQ(active.end_time - active.begin_time, 86400u);
  const auto a = UploadLogBizModel::DefaultSpan(before);
  const auto b = UploadLogBizModel::DefaultSpan(after);
  EXPECT_TRUE(active.end_time == a.second || active.end_time == b.second);
  EXPECT_EQ(active.end_time % 60, 0u);
  EXPECT_GT(active.end_time, static_cast<uint64_t>(before));
  EXPECT_LE(active.end_time, static_cast<uint64_t>(after) + 3600);
  EXPECT_EQ(active.description, "");
  EXPECT_EQ(active.from, 0);

  EXPECT_TRUE(Call(2, R"({"log_code":"not-mine"})"));
  EXPECT_TRUE(Call(3, "{}"));
  EXPECT_FALSE(Call(7, "{}"));
}

TEST_F(UploadLogBizModelTest, ServiceReportsBecomeEventForms) {
  RunOnMainLooperAndWait(FROM_HERE, [] {
    auto* service = dynamic_cast<kevda::UploadLogBizServiceImpl*>(
        kevda::QueryUploadLogBizService());
    ASSERT_NE(service, nullptr);
    service->OnLogUploadProgress(0, 1, 100, 0);
  });
  EXPECT_TRUE(WaitEvent(
      R"({"log_code":"","ziping":true,"uploading":false,"current_size":0,"total_size":100,"status":2})"));
}

TEST(UploadLogDefaultSpanTest, EndsWithTheCurrentHour) {
  // 10:17:42 local time gives 11:00 of the day before to 11:00 of this day.
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 4;
  tm.tm_mday = 6;
  tm.tm_hour = 10;
  tm.tm_min = 17;
  tm.tm_sec = 42;
  tm.tm_isdst = -1;
  const int64_t now = std::mktime(&tm);
  const auto [begin, end] = UploadLogBizModel::DefaultSpan(now);
  EXPECT_EQ(end, static_cast<uint64_t>(now + 42 * 60 + 18));
  EXPECT_EQ(end - begin, 86400u);
}

}  // namespace
}  // namespace tv
