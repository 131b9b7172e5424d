// The novice-guidance service as the registry makes it, on a started runtime
// with the guidance text in the fake remote configuration and the per-user
// store files in a temporary XDG tree, read back with the sqlite3 tool.
#include "kevda/services/project/project_novice_guidance_biz_service_impl.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/account/account_service.h"
#include "kevda/services/agent_skill/agent_runtime_fixture_for_test.h"
#include "kevda/services/localization/localization_service.h"

namespace kevda::test {
namespace {

using project::ProjectNoviceGuidanceBizServiceImpl;

constexpr char kKey[] = "project_novice_guidance_info";
constexpr char kFile[] = "novice_guidance_info_file_zkv";

// Two items: "Trip" in all three languages, "Essay" only in "zh-CN".
constexpr char kTwoItems[] = R"([
  {"icon_light": "l1", "icon_dark": "d1",
   "zh-CN": {"title": "旅行", "prompt": "p-cn", "question": "q-cn"},
   "zh-HK": {"title": "旅遊", "prompt": "p-hk", "question": "q-hk"},
   "en-US": {"title": "Trip", "prompt": "p-en", "question": "q-en"}},
  {"icon_light": "l2",
   "zh-CN": {"title": "Essay", "prompt": "p-essay", "question": "q-essay"}}
])";

// "tag:title:prompt" of every entry, in list order.
std::vector<std::string> Texts(const GuidanceInfoList& list) {
  std::vector<std::string> out;
  for (const auto& [title, info] : list) {
    EXPECT_EQ(title, info.title);
    out.push_back(info.language_tag + ":" + info.title + ":" + info.prompt);
  }
  return out;
}

TEST(NoviceGuidanceConfigTest, ReadsEachItemOncePerLanguage) {
  struct Case {
    const char* name;
    const char* text;
    GuidanceParseResult result;
    std::vector<std::string> entries;
  } cases[] = {
      {"empty value", "", GuidanceParseResult::kEmpty, {}},
      {"not json", "[{", GuidanceParseResult::kNotJson, {}},
      // Any other value would read as an empty list.
      {"an object", R"({"zh-CN": {}})", GuidanceParseResult::kNotJson, {}},
      {"empty array", "[]", GuidanceParseResult::kParsed, {}},
      {"a non-object last",
       R"([{"zh-CN": {"title": "a", "prompt": "p", "question": "q"}}, 3])",
       GuidanceParseResult::kNotObject,
       {}},
      {"a non-object first",
       R"(["x", {"zh-CN": {"title": "a", "prompt": "p", "question": "q"}}])",
       GuidanceParseResult::kNotObject,
       {}},
      {"missing languages inherit the tag before",
       kTwoItems,
       GuidanceParseResult::kParsed,
       {"zh-CN:旅行:p-cn", "zh-HK:旅遊:p-hk", "en-US:Trip:p-en",
        "zh-CN:Essay:p-essay", "zh-HK:Essay:p-essay", "en-US:Essay:p-essay"}},
      {"an incomplete first language is skipped, not its followers",
       R"([{"zh-CN": {"prompt": "p", "question": "q"},
            "zh-HK": {"title": "hk", "prompt": "p-hk", "question": "q"}}])",
       GuidanceParseResult::kParsed,
       {"zh-HK:hk:p-hk", "en-US:hk:p-hk"}},
      {"members of the wrong type count as absent",
       R"([{"zh-CN": {"title": 5, "prompt": "p", "question": "q"},
            "zh-HK": "not an object"}])",
       GuidanceParseResult::kParsed,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuidanceInfoList list = {{"old", GuidanceInfo()}};
    EXPECT_EQ(ParseNoviceGuidanceConfig(c.text, list), c.result);
    if (c.result == GuidanceParseResult::kParsed) {
      EXPECT_EQ(Texts(list), c.entries);
    } else {
      EXPECT_EQ(list.size(), 1u) << "a failed read must leave the list";
    }
  }
}

TEST(NoviceGuidanceConfigTest, IconsComeFromTheItem) {
  GuidanceInfoList list;
  ASSERT_EQ(ParseNoviceGuidanceConfig(kTwoItems, list),
            GuidanceParseResult::kParsed);
  ASSERT_EQ(list.size(), 6u);
  EXPECT_EQ(list[0].second.icon_light, "l1");
  EXPECT_EQ(list[0].second.icon_dark, "d1");
  EXPECT_EQ(list[0].second.question, "q-cn");
  EXPECT_EQ(list[3].second.icon_light, "l2");
  // The record is not cleared between items either: each starts afresh.
  EXPECT_EQ(list[3].second.icon_dark, "");
}

class NoviceGuidanceServiceTest : public AgentRuntimeTest {
 protected:
  void Begin(bool signed_in, const std::string& config = kTwoItems) {
    adapters_.config->Set(kKey, config);
    ASSERT_NO_FATAL_FAILURE(Start(signed_in));
    OnMain([this] {
      service_ = dynamic_cast<ProjectNoviceGuidanceBizServiceImpl*>(
          QueryProjectNoviceGuidanceBizService());
    });
    ASSERT_NE(service_, nullptr);
  }
  void TearDown() override { StopRuntime(); }

  void SetLanguage(const std::string& tag) {
    OnMain([&] {
      auto* localization =
          dynamic_cast<LocalizationServiceImpl*>(QueryLocalizationService());
      ASSERT_NE(localization, nullptr);
      localization->SetCurrentLanguageTag(tag);
    });
  }
  std::vector<std::string> Offered() {
    std::vector<std::string> texts;
    OnMain([&] { texts = Texts(service_->GetNoviceGuidanceInfos()); });
    return texts;
  }
  int32_t Status() {
    int32_t status = 0;
    OnMain([&] { status = service_->GetNoviceGuidanceStatus(); });
    return status;
  }
  bool Available() {
    bool available = false;
    OnMain([&] { available = service_->IsGuidanceInfoAvailable(); });
    return available;
  }
  // A configuration change as the configuration service reports it.
  void ChangeConfig(const std::string& text) {
    adapters_.config->Set(kKey, text);
    OnMain([&] { service_->OnConfigChanged(kKey); });
  }
  // The open store's file, as PrefsFile names it; empty when none is open.
  std::string StoreOf() {
    std::string path;
    OnMain([&] { path = service_->StorePath(); });
    return path.empty() ? path : Normal(path);
  }
  static std::string Normal(const std::string& path) {
    return std::filesystem::path(path).lexically_normal().string();
  }
  // Until the service has the signed-in user's file open (true) or none.
  bool WaitStore(bool open) {
    return base::threading::test::WaitUntil(
        [&] {
          const std::string expected = open ? Normal(PrefsFile(kFile)) : "";
          return (!open || !expected.empty()) && StoreOf() == expected;
        },
        20000);
  }

  ProjectNoviceGuidanceBizServiceImpl* service_ = nullptr;
};

TEST_F(NoviceGuidanceServiceTest, OffersTheEntriesOfTheCurrentLanguageOnly) {
  ASSERT_NO_FATAL_FAILURE(Begin(true));
  SetLanguage("zh-HK");
  EXPECT_EQ(Offered(), (std::vector<std::string>{"zh-HK:旅遊:p-hk",
                                                 "zh-HK:Essay:p-essay"}));
  SetLanguage("en");
  EXPECT_TRUE(Offered().empty());
  OnMain([&] {
    // Titles of any language; a miss gives an empty record.
    EXPECT_EQ(service_->GetGuidancePromptByTitle("Trip"), "p-en");
    EXPECT_EQ(service_->GetGuidanceInfoByTitle("Essay").language_tag, "zh-CN");
    const GuidanceInfo miss = service_->GetGuidanceInfoByTitle("nothing");
    EXPECT_EQ(miss.title + miss.prompt + miss.question + miss.icon_light +
                  miss.icon_dark + miss.language_tag,
              "");
  });
  EXPECT_TRUE(WaitForLog("GuidanceInfo with title: nothingnot found!"));
}

TEST_F(NoviceGuidanceServiceTest, FailedUpdatesKeepTheListInForce) {
  ASSERT_NO_FATAL_FAILURE(Begin(true));
  SetLanguage("zh-CN");
  const std::vector<std::string> before = Offered();
  ASSERT_EQ(before.size(), 2u);
  const std::string file = PrefsFile(kFile);
  EXPECT_EQ(StoredText(file, "novice_guidance_status"), "0");
  OnMain([&] { service_->SetNoviceGuidanceStatus(1); });

  for (const char* text : {"", "not json", R"([{"zh-CN": {}}, 1])"}) {
    SCOPED_TRACE(text);
    ChangeConfig(text);
    EXPECT_EQ(Offered(), before);
    EXPECT_TRUE(Available());
    EXPECT_EQ(Status(), 1);
  }
  // "[]" empties the list; a stored status stays.
  ChangeConfig("[]");
  EXPECT_TRUE(Offered().empty());
  EXPECT_TRUE(Available());
  EXPECT_EQ(StoredText(file, "novice_guidance_status"), "1");
}

TEST_F(NoviceGuidanceServiceTest, TheStoreFollowsSignInAndSignOut) {
  ASSERT_NO_FATAL_FAILURE(Begin(false, "[]"));
  OnMain([&] {
    EXPECT_EQ(service_->GetNoviceGuidanceStatus(), -1);
    EXPECT_EQ(service_->GetNoviceGuidanceProjectTitle(), "");
    service_->SetNoviceGuidanceStatus(2);
    service_->SetEnableShowGuidance(true);
  });
  EXPECT_TRUE(WaitForLog("zkv_ is nullptr!", 3));
  EXPECT_FALSE(Available());

  Login("u1");
  ASSERT_TRUE(WaitStore(true));
  const std::string first = Normal(PrefsFile(kFile));
  ASSERT_FALSE(first.empty());
  // A parsed configuration stores 0 while nothing is stored.
  EXPECT_EQ(StoredText(first, "novice_guidance_status"), "0");
  EXPECT_TRUE(Available());
  OnMain([&] {
    service_->SetNoviceGuidanceStatus(1);
    service_->SetNoviceGuidanceProjectTitle("Trip");
    EXPECT_TRUE(service_->GetEnableShowGuidance("newer_guide"));
    EXPECT_FALSE(service_->GetEnableShowGuidance("p1"));
  });
  EXPECT_EQ(StoredText(first, "novice_guidance_project_title"), "Trip");

  Logout();
  ASSERT_TRUE(WaitStore(false));
  EXPECT_EQ(Status(), -1);
  EXPECT_FALSE(Available());
  EXPECT_TRUE(Offered().empty());
  OnMain([&] {
    // The show switch outlives a sign-out.
    EXPECT_TRUE(service_->GetEnableShowGuidance("newer_guide"));
  });

  Login("u1");
  ASSERT_TRUE(WaitStore(true));
  EXPECT_EQ(StoreOf(), first);
  EXPECT_EQ(Status(), 1);
  OnMain([&] { EXPECT_EQ(service_->GetNoviceGuidanceProjectTitle(), "Trip"); });
}

TEST_F(NoviceGuidanceServiceTest, AnotherAccountWithoutSignOutGetsItsOwnFile) {
  ASSERT_NO_FATAL_FAILURE(Begin(true, "[]"));
  const std::string first = Normal(PrefsFile(kFile));
  OnMain([&] {
    service_->SetNoviceGuidanceStatus(1);
    service_->SetNoviceGuidanceProjectTitle("first's");
  });
  Login("u2");
  ASSERT_TRUE(WaitStore(true)) << StoreOf();
  const std::string second = Normal(PrefsFile(kFile));
  ASSERT_NE(first, second);
  EXPECT_EQ(StoreOf(), second);
  EXPECT_EQ(StoredText(second, "novice_guidance_status"), "0");
  OnMain([&] {
    service_->SetNoviceGuidanceStatus(2);
    service_->SetNoviceGuidanceProjectTitle("second's");
  });
  EXPECT_EQ(StoredText(first, "novice_guidance_status"), "1");
  EXPECT_EQ(StoredText(first, "novice_guidance_project_title"), "first's");
  EXPECT_EQ(StoredText(second, "novice_guidance_status"), "2");
  EXPECT_EQ(StoredText(second, "novice_guidance_project_title"), "second's");
  // The same account again keeps the open store.
  const size_t opens = log_.Count("init current user zkv");
  Login("u2");
  ASSERT_TRUE(WaitForLog("init current user zkv", opens + 1));
  EXPECT_TRUE(WaitForLog("already init zkv"));
  EXPECT_EQ(StoreOf(), second);
}

// The open store is kept whatever the account service says at a later
// login notification: here it lost its account without the service hearing
// of the logout.
TEST_F(NoviceGuidanceServiceTest, AnOpenStoreIsKeptBeforeAnyAccountCheck) {
  ASSERT_NO_FATAL_FAILURE(Begin(true, "[]"));
  ASSERT_TRUE(WaitStore(true));
  const std::string first = StoreOf();
  const size_t kept = log_.Count("already init zkv");
  OnMain([&] {
    AccountService* account = QueryAccountService();
    ASSERT_NE(account, nullptr);
    account->RemoveAccountListener(service_);
    PlatformLogout();
    service_->OnLoginSucceeded(AccountInfo());
  });
  EXPECT_TRUE(WaitForLog("already init zkv", kept + 1));
  EXPECT_EQ(log_.Count("user not login, skip init zkv"), 0u);
  EXPECT_EQ(StoreOf(), first);
}

}  // namespace
}  // namespace kevda::test
