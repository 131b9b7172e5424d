#include "quenmark/models/analytics/analytics_biz_model.h"

#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/lorvid/lorvid_biz_service.h"
#include "quenmark/models/app_services_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/lorvid/lorvid_biz_model.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"

namespace tv {
namespace {

using kevda::Variant;
using Env = test::BizModelEnvForTest;

struct Reported {
  int32_t type;
  std::string code;
  std::unordered_map<std::string, std::string> params;
};

std::mutex g_mutex;
std::vector<Reported> g_events;
std::string g_lorvid36;
kevda::LorvidBizService::LorvidInfoCallback g_identity;

class FakeLorvidService : public kevda::LorvidBizService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
  void SetLorvidInfoCallback(LorvidInfoCallback callback) override {
    g_identity = callback;
    if (callback)
      callback({"", "first"});
  }
  void UnInitLorvidService() override {}
  std::string GetLorvid36() override { return "first"; }
  void GetUSKeyInfo(USKeyCallback) override {}
  kevda::USKeyInfo QueryUSKeyInfo(std::string) override { return {}; }
  kevda::USKeyInfo GetCurrentUSKeyInfo() override { return {}; }
};

// The real analytics service behind the model; what reaches the reporter's
// slots is recorded.
class AnalyticsBizModelTest : public ::testing::Test {
 protected:
  AnalyticsBizModelTest()
      : saved_(kevda::GetRuntimeHooks()),
        lorvid_service_(14, [] { kevda::RegisterLorvidServices(); }) {
    {
      std::lock_guard lock(g_mutex);
      g_events.clear();
      g_lorvid36.clear();
    }
    kevda::RuntimeHooks& hooks = kevda::MutableRuntimeHooks();
    hooks.report_event = [](int32_t type, const std::string& code,
                            std::unordered_map<std::string, std::string>&& p) {
      std::lock_guard lock(g_mutex);
      g_events.push_back({type, code, std::move(p)});
    };
    hooks.set_event_lorvid36 = [](const std::string& id) {
      std::lock_guard lock(g_mutex);
      g_lorvid36 = id;
    };
    lorvid_service_.Use<kevda::LorvidBizService, FakeLorvidService>();
    runtime_.bindings().BindBizModel(RegisterBizModel<LorvidBizModel>());
    runtime_.bindings().BindBizModel(RegisterBizModel<AnalyticsBizModel>());
    runtime_.Init("");
  }
  ~AnalyticsBizModelTest() override {
    runtime_.UnInit();
    g_identity = nullptr;
    kevda::MutableRuntimeHooks() = saved_;
  }

  kevda::BaseModel& Model(const char* name) {
    kevda::BaseModel* model = CallOnMainLooper<kevda::BaseModel*>(
        FROM_HERE, [&] { return BizModelOf(name); }, nullptr);
    EXPECT_NE(model, nullptr) << name;
    return *model;
  }
  static std::vector<Reported> Events() {
    std::lock_guard lock(g_mutex);
    return g_events;
  }

  Env env_;
  kevda::RuntimeHooks saved_;
  test::ScopedServiceForTest lorvid_service_;
  test::ScopedTestRuntime runtime_;
};

TEST_F(AnalyticsBizModelTest, CreationStartsAnalyticsAndFollowsTheIdentity) {
  Model("kLorvid");
  kevda::BaseModel& analytics = Model("kAnalytics");
  EXPECT_TRUE(Env::Call(analytics, 1, ""));
  size_t starts = 0;
  for (const Reported& r : Events())
    starts += r.type == 1 && r.code == "tavelin_init" ? 1 : 0;
  EXPECT_EQ(starts, 1u);
  // An identity announced by kLorvid reaches the reporter.
  RunOnMainLooperAndWait(FROM_HERE, [] { g_identity({"", "second-id"}); });
  {
    std::lock_guard lock(g_mutex);
    EXPECT_EQ(g_lorvid36, "second-id");
  }
  const size_t stops = env_.log().Count("UnInitAnalyticsService");
  EXPECT_TRUE(Env::Call(analytics, 2, ""));
  EXPECT_GT(env_.log().Count("UnInitAnalyticsService"), stops);
}

// The code's page, module and element fill what the sender left out; the
// fields a sender set reach the reporter as it set them.
TEST_F(AnalyticsBizModelTest, SplicingCodes) {
  kevda::BaseModel& analytics = Model("kAnalytics");
  const struct {
    const char* code;
    bool reported;
    const char* event;
    const char* page;
    const char* module;
    const char* button;
    // The sender's own properties beside "x", as JSON members.
    const char* sender = "";
  } cases[] = {
      {"OnClick#ZelunAgentPage#HeadlerMod#null", true, "OnClick",
       "ZelunAgentPage", "HeadlerMod", ""},
      {"OnView#null#null#null", true, "OnView", "", "", ""},
      {"null#p#m#b", true, "null", "p", "m", "b"},
      {"#p#m#b", false, "", "", "", ""},
      {"a#b#c", false, "", "", "", ""},
      {"a#b#c#d#e", false, "", "", "", ""},
      {"a#b#c#d#", true, "a", "b", "c", "d"},
      {"a##c#d", true, "a", "", "c", "d"},
      {"", false, "", "", "", ""},
      // The call page's tone selector reports its close under the agents'
      // page code, from the call page.
      {"OnPageClick#AllAgentPage#setting_mod#voice", true, "OnPageClick",
       "VoiceCallPage", "setting_mod", "voice",
       R"("MV50":"VoiceCallPage","MV51":"setting_mod",)"},
      {"OnClick#p#m#b", true, "OnClick", "", "m", "mine",
       R"("MV50":"","MV52":"mine",)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const size_t before = Events().size();
    const std::string args = std::string(R"({"splicing_code":")") + c.code +
                             R"(","properties":{)" + c.sender +
                             R"("x":"1"},"trace_id":"t9"})";
    EXPECT_EQ(Env::Call(analytics, 4, args), c.reported);
    std::vector<Reported> events = Events();
    ASSERT_EQ(events.size(), before + (c.reported ? 1 : 0));
    if (!c.reported)
      continue;
    const Reported& r = events.back();
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.code, c.event);
    EXPECT_EQ(r.params.at("MV50"), c.page);
    EXPECT_EQ(r.params.at("MV51"), c.module);
    EXPECT_EQ(r.params.at("MV52"), c.button);
    EXPECT_EQ(r.params.at("MV20"), "");
    EXPECT_EQ(r.params.at("MV54"), "");
    EXPECT_EQ(r.params.at("MV55"), "t9");
    EXPECT_EQ(r.params.at("x"), "1");
  }
  EXPECT_EQ(env_.log().Count("解析出的event_code为空"), 1u);
}

TEST_F(AnalyticsBizModelTest, PlainAndQualityReports) {
  kevda::BaseModel& analytics = Model("kAnalytics");
  const size_t before = Events().size();
  EXPECT_TRUE(Env::Call(
      analytics, 3, R"({"type":0,"event_code":"e","properties":{"a":"b"}})"));
  EXPECT_TRUE(Env::Call(analytics, 5, R"({"event_code":"q","properties":{}})"));
  // Type 7 is the service's to refuse.
  EXPECT_TRUE(Env::Call(analytics, 3,
                        R"({"type":7,"event_code":"e","properties":{}})"));
  EXPECT_FALSE(Env::Call(analytics, 3, R"({"type":0,"event_code":"e"})"));
  EXPECT_FALSE(Env::Call(analytics, 6, "{}"));
  std::vector<Reported> events = Events();
  ASSERT_EQ(events.size(), before + 2);
  EXPECT_EQ(events[before].code, "e");
  EXPECT_EQ(events[before].params.at("a"), "b");
  EXPECT_EQ(events[before + 1].type, 1);
  EXPECT_EQ(events[before + 1].code, "q");
  EXPECT_EQ(env_.log().Count("report_type illegal: 7"), 1u);
  EXPECT_EQ(env_.log().Count("invalid param."), 1u);
}

}  // namespace
}  // namespace tv
