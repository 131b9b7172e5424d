// The check request against the API peer and the update information read
// from its answer: member types, the package address fallback, number texts,
// unusable answers, and a fresh report id per answer.
#include "kevda/services/update/update_core/upgrade_request_operation.h"

#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/services/update/update_core/update_info.h"
#include "kevda/services/update/update_test_fixture_for_test.h"

namespace kevda::test {
namespace update_check_test {
namespace {

using UPDATE_CORE::UpdateInfo;
using UPDATE_CORE::UpgradeRequestOperation;
using UPDATE_CORE::UpgradeResponse;

constexpr char kCheckPath[] = "/api/upgrade/check";

UpdateInfo InfoOf(const std::string& body) {
  base::json::JsonValue answer;
  answer.ParseFromJson(body, body.size());
  return UpdateInfo(answer);
}

// The operations are made, asked and let go on the main looper, which runs
// on a thread of its own as in production; their answers come back there.
class UpdateCheckTest : public UpdateTest {
 protected:
  UpdateCheckTest() : UpdateTest() {}

  std::string Url(const char* scheme = "https") const {
    return std::string(scheme) + "://a.test:" + std::to_string(peer_.port()) +
           kCheckPath + "?version=2.0.0";
  }
  // Sends one check with `script` as the peer's answer; the response once
  // the callback ran (on this, the requesting, looper).
  std::optional<UpgradeResponse> Check(const std::string& script,
                                       const char* scheme = "https") {
    peer_.Script(std::string("{\"") + kCheckPath + "\":" + script + "}");
    // Set on the main looper, read there by RunUntil.
    std::optional<UpgradeResponse> got;
    bool on_requesting_looper = false;
    std::unique_ptr<UpgradeRequestOperation> operation;
    bool sent = false;
    OnMain([&] {
      operation = std::make_unique<UpgradeRequestOperation>();
      UPDATE_CORE::UpgradeRequestParam param;
      param.url = Url(scheme);
      sent = operation->Request(param, [&](const UpgradeResponse& r) {
        on_requesting_looper =
            base::threading::LooperThread::MainLooper()->IsCurrent();
        got = r;
      });
    });
    EXPECT_TRUE(sent);
    EXPECT_TRUE(RunUntil([&] { return got.has_value(); }));
    EXPECT_TRUE(on_requesting_looper);
    OnMain([&] { operation.reset(); });
    return got;
  }
};

TEST_F(UpdateCheckTest, RepliesReachTheCallbackAsSent) {
  struct Case {
    const char* name;
    std::string script;
    int32_t code;
    std::string data;
    const char* scheme = "https";
  } cases[] = {
      {"json", R"({"body":{"version":"2.1.0"}})", 200,
       R"({"version":"2.1.0"})"},
      {"empty body", R"({"text":""})", 200, ""},
      {"not json", R"({"text":"<html>"})", 200, "<html>"},
      {"server error", R"({"status":500,"text":"down"})", 500, "down"},
      // Refused by the API service before anything is sent: its own code.
      {"plain http", R"({"text":"never"})", -400, "", "http"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<UpgradeResponse> got = Check(c.script, c.scheme);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->code, c.code);
    if (!c.data.empty() && c.data.front() == '{')
      EXPECT_EQ(InfoOf(got->data).GetVersion(), "2.1.0");
    else
      EXPECT_EQ(got->data, c.data);
  }
  const std::vector<base::json::JsonValue> sent = peer_.Requests();
  ASSERT_EQ(sent.size(), 4u);
  // A fresh request of the API service: the address alone, none of the
  // identification headers of the library's own API requests.
  for (const base::json::JsonValue& request : sent) {
    EXPECT_EQ(request["method"].AsString(), "GET");
    const base::json::JsonValue& headers = request["headers"];
    for (size_t i = 0; i < headers.Size(); ++i) {
      const std::string name = headers[i][0].AsString();
      EXPECT_NE(name, "X-Source");
      EXPECT_NE(name, "X-AppVersion");
      EXPECT_NE(name, "Content-Type");
    }
  }
}

TEST_F(UpdateCheckTest, ReleasedOrRepliedOperationsNeverCallBackAgain) {
  peer_.Script(std::string("{\"") + kCheckPath +
               R"(":{"body":{},"delay_ms":300}})");
  // Counted on the main looper.
  int calls = 0;
  UPDATE_CORE::UpgradeRequestParam param;
  param.url = Url();
  bool cancelled_sent = false;
  bool replied_sent = false;
  // Each in one task: the main looper runs nothing between the request and
  // what follows it.
  OnMain([&] {
    auto operation = std::make_unique<UpgradeRequestOperation>();
    cancelled_sent =
        operation->Request(param, [&](const UpgradeResponse&) { ++calls; });
    operation->Cancel();
    operation->Cancel();
  });
  ASSERT_TRUE(cancelled_sent);
  // A reply that is already on its way when the operation goes.
  OnMain([&] {
    auto operation = std::make_unique<UpgradeRequestOperation>();
    replied_sent =
        operation->Request(param, [&](const UpgradeResponse&) { ++calls; });
    operation->OnResponse(nullptr, 200, "{}", 2);
    operation.reset();
  });
  ASSERT_TRUE(replied_sent);
  base::threading::test::WaitUntil(
      [&] {
        RunMain();
        return false;
      },
      800);
  EXPECT_EQ(FromMain([&] { return calls; }), 0);
}

TEST_F(UpdateCheckTest, AnswersAreReadByTheirTable) {
  struct Case {
    const char* name;
    std::string body;
    int32_t policy;
    std::string package_url;
    uint64_t size;
    bool valid;
  } cases[] = {
      {"policy as text, address in url",
       R"({"upgrade_policy":"2","version":"2.1","url":"https://p/x.zip"})", 2,
       "https://p/x.zip", 0, true},
      {"package_url wins",
       R"({"upgrade_policy":1,"version":"2.1","url":"u","package_url":"p"})", 1,
       "p", 0, true},
      {"url when package_url is not text",
       R"({"upgrade_policy":1,"version":"2.1","url":"u","package_url":3})", 1,
       "u", 0, true},
      {"policy text x", R"({"upgrade_policy":"x"})", 0, "", 0, true},
      {"policy text -3",
       R"({"upgrade_policy":"-3","version":"v",)"
       R"("url":"u"})",
       -3, "u", 0, true},
      {"policy text 2.5", R"({"upgrade_policy":"2.5"})", 2, "", 0, false},
      {"no address", R"({"upgrade_policy":1,"version":"2.1"})", 1, "", 0,
       false},
      {"no version", R"({"upgrade_policy":1,"url":"u"})", 1, "u", 0, false},
      {"nothing new", R"({"upgrade_policy":0})", 0, "", 0, true},
      {"size as text", R"({"size":"12","upgrade_policy":0})", 0, "", 0, true},
      {"size", R"({"size":12345678901,"upgrade_policy":0})", 0, "",
       12345678901u, true},
      {"an array", "[1,2]", 0, "", 0, true},
      {"not json", "<html>", 0, "", 0, true},
      {"empty", "", 0, "", 0, true},
  };
  std::set<std::string> report_ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UpdateInfo info = InfoOf(c.body);
    EXPECT_EQ(info.GetUpgradePolicy(), c.policy);
    EXPECT_EQ(info.GetPackageUrl(), c.package_url);
    EXPECT_EQ(info.GetPackageSize(), c.size);
    EXPECT_EQ(UpdateInfo::CheckUpdateInfoValid(info), c.valid);
    EXPECT_EQ(info.GetFromWhere(), -1);
    const std::string id = info.GetReportId();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    report_ids.insert(id);
  }
  // One id per answer, so that reports and the installer name this check.
  EXPECT_EQ(report_ids.size(), std::size(cases));

  const UpdateInfo all = InfoOf(
      R"({"version":"2.1","whole_version":"2.1.0.7","brief_description":"b",)"
      R"("description":"d","sub_description":"s","show_restart_tips":true,)"
      R"("md5":"m","package_type":3,"upgrade_try_later_age":60,)"
      R"("upgrade_next_age":3600,"signature":"sig","extra":1})");
  EXPECT_EQ(all.GetWholeVersion(), "2.1.0.7");
  EXPECT_EQ(all.GetBriefDescription(), "b");
  EXPECT_EQ(all.GetDescription(), "d");
  EXPECT_EQ(all.GetSubDescription(), "s");
  EXPECT_TRUE(all.GetShowRestartTips());
  EXPECT_EQ(all.GetPackageMd5(), "m");
  EXPECT_EQ(all.GetPackageType(), 3);
  EXPECT_EQ(all.GetUpgradeTryLaterAge(), 60u);
  EXPECT_EQ(all.GetUpgradeNextAge(), 3600u);
  EXPECT_EQ(all.GetString("signature"), "sig");
  EXPECT_FALSE(all.Has("extra"));

  // A payload keeps its id; one without gets a fresh one.
  EXPECT_EQ(
      UpdateInfo(static_cast<const base::variant::Variant&>(all)).GetReportId(),
      all.GetReportId());
  base::variant::Variant bare(base::variant::kVariantTypeMap);
  bare.Set("version", base::variant::Variant("1"));
  EXPECT_EQ(UpdateInfo(bare).GetReportId().size(), 32u);
}

}  // namespace
}  // namespace update_check_test
}  // namespace kevda::test
