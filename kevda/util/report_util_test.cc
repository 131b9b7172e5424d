#include "kevda/util/report_util.h"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime_hooks.h"

namespace kevda::utils {
namespace {

struct ReportedEvent {
  int32_t type;
  std::string code;
  ReportParams params;
};

// What the stand-in event reporter was handed.
struct ReporterJournal {
  std::mutex mutex;
  std::vector<ReportedEvent> events;
  std::vector<std::pair<std::string, std::string>> default_params;
  std::vector<std::string> lorvids;
};

ReporterJournal& Journal() {
  static ReporterJournal journal;
  return journal;
}

void FakeReport(int32_t type, const std::string& code, ReportParams&& params) {
  std::lock_guard lock(Journal().mutex);
  Journal().events.push_back({type, code, std::move(params)});
}

class ReportUtilTest : public ::testing::Test {
 protected:
  ReportUtilTest() {
    RuntimeHooks& hooks = MutableRuntimeHooks();
    hooks.report_event = &FakeReport;
    hooks.set_event_default_param = [](const std::string& key,
                                       const std::string& value) {
      std::lock_guard lock(Journal().mutex);
      Journal().default_params.emplace_back(key, value);
    };
    hooks.set_event_lorvid36 = [](const std::string& value) {
      std::lock_guard lock(Journal().mutex);
      Journal().lorvids.push_back(value);
    };
  }
  ~ReportUtilTest() override {
    RuntimeHooks& hooks = MutableRuntimeHooks();
    hooks.report_event = nullptr;
    hooks.set_event_default_param = nullptr;
    hooks.set_event_lorvid36 = nullptr;
    std::lock_guard lock(Journal().mutex);
    Journal().events.clear();
    Journal().default_params.clear();
    Journal().lorvids.clear();
  }

  std::vector<ReportedEvent> Events() {
    std::lock_guard lock(Journal().mutex);
    return Journal().events;
  }

  test::LogCaptureForTest log_;
};

// The whole line, as the log readers search for it.
constexpr char kMalformedLine[] =
    "] "
    "splicing_code格式不规范，应为event_code、page_id、mod_id、button_id用#"
    "拼接。"
    " 示例：OnClick#ZelunAgentPage#HeadlerMod#reddot, 某节为空则拼接为null，"
    "eg:OnClick#ZelunAgentPage#HeadlerMod#null\n";

TEST_F(ReportUtilTest, EachKindReachesTheReporterWithItsTypeCodeAndParams) {
  ReportBusinessEvent("MV1", {{"k", "v"}});
  ReportQualityEvent("MV2", {});
  ReportVomrexEvent("MV3", {{"a", "b"}, {"c", "d"}});
  SetDefaultParam("dt_channel", "web");
  SetLorvid36("0123");

  std::vector<ReportedEvent> events = Events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].type, 0);
  EXPECT_EQ(events[0].code, "MV1");
  EXPECT_EQ(events[0].params, (ReportParams{{"k", "v"}}));
  EXPECT_EQ(events[1].type, 1);
  EXPECT_EQ(events[1].code, "MV2");
  EXPECT_TRUE(events[1].params.empty());
  EXPECT_EQ(events[2].type, 2);
  EXPECT_EQ(events[2].params.size(), 2u);
  EXPECT_EQ(Journal().default_params,
            (std::vector<std::pair<std::string, std::string>>{
                {"dt_channel", "web"}}));
  EXPECT_EQ(Journal().lorvids, (std::vector<std::string>{"0123"}));
}

TEST_F(ReportUtilTest, SplicedCodeBecomesEventCodeAndThreeIdParams) {
  const struct {
    const char* spliced;
    ReportParams given;
    const char* code;
    const char* page;
    const char* module;
    const char* button;
  } cases[] = {
      {"OnClick#Page#Mod#Btn", {}, "OnClick", "Page", "Mod", "Btn"},
      {"OnClick#Page#Mod#null", {}, "OnClick", "Page", "Mod", ""},
      {"OnClick#null#null#null", {}, "OnClick", "", "", ""},
      {"OnClick##Mod#Btn", {}, "OnClick", "", "Mod", "Btn"},
      // A trailing '#' closes the last part; a doubled one gives an empty last
      // part.
      {"OnClick#Page#Mod#Btn#", {}, "OnClick", "Page", "Mod", "Btn"},
      {"OnClick#Page#Mod##", {}, "OnClick", "Page", "Mod", ""},
      // Only the exact word stands for empty, and the event code never does.
      {"null#NULL#nullx#null", {}, "null", "NULL", "nullx", ""},
      // Ids already among the params are replaced; other params stay.
      {"OnClick#Page#Mod#Btn",
       {{"MV50", "old"}, {"x", "1"}},
       "OnClick",
       "Page",
       "Mod",
       "Btn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spliced);
    ReportParams params = c.given;
    ReportBusinessEventWithSplicingCode(c.spliced, std::move(params));
    std::vector<ReportedEvent> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, 0);
    EXPECT_EQ(events[0].code, c.code);
    EXPECT_EQ(events[0].params.at("MV50"), c.page);
    EXPECT_EQ(events[0].params.at("MV51"), c.module);
    EXPECT_EQ(events[0].params.at("MV52"), c.button);
    EXPECT_EQ(events[0].params.size(), 3 + (c.given.count("x") ? 1u : 0u));
    std::lock_guard lock(Journal().mutex);
    Journal().events.clear();
  }
  EXPECT_EQ(log_.Count(kMalformedLine), 0u);
}

TEST_F(ReportUtilTest, SplicedCodeWithoutFourPartsIsLoggedAndDropped) {
  const char* cases[] = {
      "",  "OnClick",          "OnClick#Page#Mod", "OnClick#Page#Mod#Btn#Extra",
      "#", "OnClick#Page#Mod#"};
  for (const char* spliced : cases)
    ReportBusinessEventWithSplicingCode(spliced, {{"k", "v"}});
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(log_.Count(kMalformedLine), std::size(cases));
  EXPECT_EQ(log_.Count("event_reporter_util"), std::size(cases));
}

TEST_F(ReportUtilTest, WithoutReporterEverythingIsSilentlyDropped) {
  RuntimeHooks& hooks = MutableRuntimeHooks();
  hooks.report_event = nullptr;
  hooks.set_event_default_param = nullptr;
  hooks.set_event_lorvid36 = nullptr;
  std::string before = log_.Text();

  ReportBusinessEvent("MV1", {});
  ReportBusinessEventWithSplicingCode("OnClick#Page#Mod#Btn", {});
  ReportQualityEvent("MV2", {});
  ReportVomrexEvent("MV3", {});
  SetDefaultParam("k", "v");
  SetLorvid36("id");
  EXPECT_EQ(log_.Text(), before);
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace kevda::utils
