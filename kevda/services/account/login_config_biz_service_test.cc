/*
 * Runs the login-configuration service and its policy reader against files written to a temporary
 * directory. A table of cases pairs a machine file and a user file with the answers and log lines
 * they must lead to; Make writes the files, points the process-wide Config at them and starts a
 * new service, which reads them in OnInit. Separate tests cover an empty policy, symbolic links
 * and the parser's length limit. The required owner of the machine's file is also process-wide, so
 * the fixture sets it before each test and puts it back after.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/services/account/login_config_biz_service_impl.h"
#include "kevda/services/account/login_config_peer_for_test.h"
#include "kevda/services/account/login_policy_file.h"
#include "kevda/services/common/common_config.h"

namespace kevda::test {
namespace {

constexpr char kTeam[] = "force_account_team_id";

struct PolicyFile {
  std::string text;
  mode_t mode = 0644;
  // Another owner than the one the file must have.
  bool foreign_owner = false;
};

// An unset file means that the service is given a path where nothing exists, not an empty path. An
// expected answer of "" stands for a value the service does not have.
struct PolicyCase {
  std::string name;
  std::optional<PolicyFile> machine;
  std::optional<PolicyFile> user;
  // Expected answers by value name.
  std::map<std::string, std::string> answers;
  // Log lines expected at least once.
  std::vector<std::string> logs;
};

class LoginConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's files belong to whoever runs it, while the service asks for root. Without this,
    // an ordinary user's run would see the machine files refused.
    kevda::LoginConfigBizServiceTestPeer::SetMachineOwner(::geteuid());
  }
  // The owner and both paths outlive the fixture, so values left here would reach later tests in
  // the same process.
  void TearDown() override {
    kevda::LoginConfigBizServiceTestPeer::SetMachineOwner(0);
    Config::Instance()->SetStringConfig(kLoginPolicyMachineFileKey, "");
    Config::Instance()->SetStringConfig(kLoginPolicyUserFileKey, "");
  }

  std::string Write(const std::string& name, const PolicyFile& file) {
    const std::string path = log_.temp().Path(name);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << file.text;
    // Creating a file is subject to the umask, which could strip the very write bits a case is
    // about, so the mode is set explicitly. It is set before the owner changes.
    EXPECT_EQ(::chmod(path.c_str(), file.mode), 0);
    if (file.foreign_owner) {
      // A group of -1 leaves the group as it is. Giving a file away needs root, so cases with
      // foreign_owner are added only then.
      EXPECT_EQ(::chown(path.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)),
                0);
    }
    return path;
  }

  // A service made from the case's files.
  std::shared_ptr<LoginConfigBizServiceImpl> Make(const PolicyCase& c) {
    // A new directory per case ("case1", "case2" and so on) keeps files of an earlier case from
    // being found by a later one that expects none.
    const std::string dir = "case" + std::to_string(++made_);
    std::filesystem::create_directories(log_.temp().Path(dir));
    Config::Instance()->SetStringConfig(
        kLoginPolicyMachineFileKey,
        c.machine ? Write(dir + "/machine.json", *c.machine)
                  : log_.temp().Path(dir + "/none.json"));
    Config::Instance()->SetStringConfig(
        kLoginPolicyUserFileKey, c.user ? Write(dir + "/user.json", *c.user)
                                        : log_.temp().Path(dir + "/no.json"));
    auto service = std::make_shared<LoginConfigBizServiceImpl>();
    // The service is made directly and not through the registry, so OnInit has to be called by
    // hand; before it the policy is null.
    service->OnInit();
    return service;
  }

  LogCaptureForTest log_;
  int made_ = 0;
};

TEST_F(LoginConfigTest, ThePolicyFilesAreChosenAndReadAsTheMachineSays) {
  const std::string machine = R"({"force_account_team_id": "m-team"})";
  // Both are longer than the 255 characters the parser keeps. The value comes back cut to 255,
  // while the full 300-character name finds nothing.
  const std::string long_name(300, 'n');
  const std::string long_value(300, 'v');
  // The refused files differ in their write bits: 0664 adds the group's, 0646 and 0606 those of
  // others. A refused machine file leaves no policy at all, whereas a refused user file falls back
  // to the machine's "m-team". In the oversized case the padding alone is as long as the limit, so
  // the rest of the JSON takes the file over it.
  std::vector<PolicyCase> cases = {
      {"machine file only",
       PolicyFile{machine},
       std::nullopt,
       {{kTeam, "m-team"}},
       {}},
      {"the user's file chosen",
       PolicyFile{R"({"support_current_user": 1, "force_account_team_id":
                     "m-team", "other": "m"})"},
       PolicyFile{R"({"force_account_team_id": "u-team"})"},
       {{kTeam, "u-team"}, {"other", ""}},
       {"use the user's tavelin login config"}},
      {"chosen but absent",
       PolicyFile{R"({"support_current_user": 1,
                     "force_account_team_id": "m-team"})"},
       std::nullopt,
       {{kTeam, "m-team"}},
       {"open user policy failed, use machine tavelin login config:absent"}},
      {"support 2",
       PolicyFile{R"({"support_current_user": 2,
                     "force_account_team_id": "m-team"})"},
       PolicyFile{R"({"force_account_team_id": "u-team"})"},
       {{kTeam, "m-team"}},
       {"not support current users"}},
      {"support as text",
       PolicyFile{R"({"support_current_user": "1",
                     "force_account_team_id": "m-team"})"},
       PolicyFile{R"({"force_account_team_id": "u-team"})"},
       {{kTeam, "m-team"}, {"support_current_user", "1"}},
       {"support_current_user key not exist"}},
      {"other types skipped",
       PolicyFile{R"({"force_account_team_id": ["x"], "b": true, "n": null,
                     "o": {}, "s": "kept"})"},
       std::nullopt,
       {{kTeam, ""}, {"b", ""}, {"s", "kept"}},
       {"key not exist:force_account_team_id"}},
      {"empty file",
       PolicyFile{""},
       std::nullopt,
       {{kTeam, ""}},
       {"read login machine policy values failed"}},
      {"not JSON",
       PolicyFile{"{\"force_account_team_id\": "},
       std::nullopt,
       {{kTeam, ""}},
       {"read login machine policy values failed"}},
      {"long name and value",
       PolicyFile{"{\"" + long_name + "\": \"x\", \"" + kTeam + "\": \"" +
                  long_value + "\"}"},
       std::nullopt,
       {{kTeam, std::string(255, 'v')}, {long_name, ""}},
       {}},
      // Refused files: anyone who could write them could force the team.
      {"machine file writable by its group",
       PolicyFile{machine, 0664},
       std::nullopt,
       {{kTeam, ""}},
       {"writable by its group"}},
      {"machine file writable by others",
       PolicyFile{machine, 0646},
       std::nullopt,
       {{kTeam, ""}},
       {"writable by others"}},
      {"user file writable by others",
       PolicyFile{R"({"support_current_user": 1,
                     "force_account_team_id": "m-team"})"},
       PolicyFile{R"({"force_account_team_id": "u-team"})", 0606},
       {{kTeam, "m-team"}},
       {"refused tavelin login user policy file"}},
      {"machine file too large",
       PolicyFile{"{\"" + std::string(kTeam) + "\": \"m-team\", \"pad\": \"" +
                  std::string(kLoginPolicyMaxFileSize, 'p') + "\"}"},
       std::nullopt,
       {{kTeam, ""}},
       {"larger than 64 KiB"}},
  };
  // A file of another owner can only be made by root.
  if (::geteuid() == 0) {
    // The mode is the accepted 0644, so the owner is the one thing left to refuse.
    cases.push_back({"machine file of another owner",
                     PolicyFile{machine, 0644, true},
                     std::nullopt,
                     {{kTeam, ""}},
                     {"refused tavelin login machine policy"}});
    cases.push_back(
        {"user file of another owner",
         PolicyFile{R"({"support_current_user": 1,
                     "force_account_team_id": "m-team"})"},
         PolicyFile{R"({"force_account_team_id": "u"})", 0644, true},
         {{kTeam, "m-team"}},
         {"refused tavelin login user policy file"}});
  }
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<LoginConfigBizServiceImpl> service = Make(c);
    for (const auto& [key, value] : c.answers)
      EXPECT_EQ(service->GetLoginConfig(key), value) << key;
    // The log is shared by the cases of this test and not cleared between them, so lines are
    // expected at least once, not an exact number of times.
    for (const std::string& line : c.logs)
      EXPECT_GE(log_.Count(line), 1u) << line;
  }
}

TEST_F(LoginConfigTest, AnEmptyPolicyAnswersSilently) {
  // Neither file is set, so both paths lead nowhere and the policy stays null. GetLoginConfig then
  // returns before it reaches its "key not exist" line.
  std::shared_ptr<LoginConfigBizServiceImpl> service = Make({});
  EXPECT_EQ(service->GetLoginConfig(kTeam), "");
  EXPECT_EQ(log_.Count("key not exist:"), 0u);
}

TEST_F(LoginConfigTest, ALinkIsNotFollowed) {
  const std::string target = log_.temp().Path("target.json");
  std::ofstream(target) << R"({"force_account_team_id": "m-team"})";
  ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
  const std::string link = log_.temp().Path("link.json");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string why;
  EXPECT_FALSE(ReadLoginPolicyFile(link, {::geteuid(), true}, &why));
  // The link must be refused, not taken for a missing file, since the two are handled and logged
  // differently.
  EXPECT_NE(why, "absent");
  // The same rule accepts the target itself, so the link was the sole cause of the refusal above.
  EXPECT_TRUE(ReadLoginPolicyFile(target, {::geteuid(), true}, &why));
}

TEST(LoginPolicyParseTest, StringsAreCutAtCharactersNotBytes) {
  // 300 two-byte characters: the cut keeps 255 whole ones.
  std::string value;
  // Each round adds one character of two bytes in UTF-8, 600 bytes in total. A cut at 255 bytes
  // would split the 128th character; a cut at 255 characters gives 255 * 2 = 510 bytes.
  for (int i = 0; i < 300; ++i)
    value += "\xC3\xA9";
  const base::variant::Variant map =
      ParseLoginPolicy("{\"k\": \"" + value + "\", \"i\": 1, \"j\": 7}");
  ASSERT_TRUE(map.IsMap());
  EXPECT_EQ(map["k"].AsStr().size(), 510u);
  EXPECT_TRUE(map["i"].AsBoolean());
  // Integers do not survive as numbers: 7 is stored as the boolean false, just as 1 is stored as
  // true. The service's switch relies on this.
  EXPECT_TRUE(map["j"].IsBoolean());
  EXPECT_FALSE(map["j"].AsBoolean());
  // Valid JSON is not enough: an array and an object without entries both count as no policy.
  EXPECT_TRUE(ParseLoginPolicy("[1]").IsNull());
  EXPECT_TRUE(ParseLoginPolicy("{}").IsNull());
}

}  // namespace
}  // namespace kevda::test
