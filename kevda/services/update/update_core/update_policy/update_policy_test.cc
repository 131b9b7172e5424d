// The update policies on running machines: which policy an answer makes,
// the paths of the four machines (scripted states in the factory rows), the
// stand-in of states not built, and whether a later answer replaces the
// policy in each state, with what the delegate hears when it does not.
#include "kevda/services/update/update_core/update_policy/update_policy.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/update/update_core/update_policy/update_policy_fixture_for_test.h"

namespace kevda::test {
namespace update_policy_test {
namespace {

using UPDATE_CORE::Update;
using UPDATE_CORE::UpdateInfo;
using UPDATE_CORE::UpdatePolicy;
namespace u = UPDATE_CORE;

// Scripts that carry a run to one resting state.
const std::map<unsigned, unsigned> kToConfirmation = {{102, 0}, {101, 0}};
const std::map<unsigned, unsigned> kToCancel = {{102, 0},
                                                {101, 1},
                                                {104, 1},
                                                {106, 1}};
const std::map<unsigned, unsigned> kToInstall = {{102, 0}, {101, 0}, {125, 0}};
const std::map<unsigned, unsigned> kToDownload = {{102, 0}, {101, 1}};
const std::map<unsigned, unsigned> kToDownloadFailed = {{102, 0},
                                                        {101, 1},
                                                        {104, 1}};
const std::map<unsigned, unsigned> kToInstallFailed = {{102, 0},
                                                       {101, 0},
                                                       {125, 0},
                                                       {105, 1}};
const std::map<unsigned, unsigned> kToRelaunchWait = {{102, 0},
                                                      {101, 0},
                                                      {105, 0}};

TEST_F(UpdatePolicyTest, TheAnswersPolicyValueChoosesThePolicy) {
  struct Case {
    int value;
    int type;
    bool reported;
  } cases[] = {{1, 1, true},  {2, 2, true},  {4, 4, true},
               {3, 7, true},  {5, 7, true},  {6, 7, true},
               {0, 7, false}, {7, 7, false}, {-1, 7, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const size_t reports = EventsOf("e#upgrade_create_policy").size();
    MainPolicy policy = MainPolicy::Create(Offer(c.value));
    RunMain();
    EXPECT_EQ(policy.GetPolicyType(), c.type);
    EXPECT_FALSE(policy.IsRunning()) << "made, not started";
    const auto events = EventsOf("e#upgrade_create_policy");
    ASSERT_EQ(events.size(), reports + (c.reported ? 1 : 0));
    if (c.reported) {
      EXPECT_EQ(events.back().params.at("MV501"), "2.1.0");
      EXPECT_EQ(events.back().params.at("MV502"), std::to_string(c.value));
    }
    if (c.type == 7) {
      EXPECT_EQ(policy.info().GetUpgradePolicy(), 7);
      EXPECT_EQ(policy.info().GetVersion(), "");
    }
  }
}

TEST_F(UpdatePolicyTest, MachinesFollowTheirTransitionRows) {
  struct Case {
    const char* name;
    int policy;
    std::map<unsigned, unsigned> script;
    int32_t code;
  } cases[] = {
      {"silent installs without asking", 4, kToConfirmation, 6},
      {"optional asks", 2, kToConfirmation, 19},
      {"optional refusal cancels", 2, {{102, 0}, {101, 0}, {125, 1}}, 13},
      {"mandatory refusal exits", 1, {{102, 0}, {101, 0}, {125, 1}}, 20},
      {"download failure", 1, kToDownloadFailed, 5},
      {"refused download retry cancels", 2, kToCancel, 13},
      {"install failure, package gone",
       4,
       {{102, 0}, {101, 0}, {105, 1}, {108, 3}},
       3},
      {"silent waits for the relaunch", 4, kToRelaunchWait, 9},
      {"silent relaunch agreed",
       4,
       {{102, 0}, {101, 0}, {105, 0}, {109, 0}},
       8},
      {"optional relaunches", 2, {{102, 0}, {101, 0}, {125, 0}, {105, 0}}, 8},
      {"already new", 0, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(c.script);
    MainPolicy policy = Run(Offer(c.policy));
    EXPECT_EQ(policy.current_state(), c.code);
    EXPECT_TRUE(policy.IsRunning());
  }
  // A result without a row ends the run where it was given.
  Script({{102, 0}, {101, 2}});
  MainPolicy policy = Run(Offer(2));
  EXPECT_EQ(policy.current_state(), 10);
  EXPECT_FALSE(policy.IsRunning());
}

TEST_F(UpdatePolicyTest, AbortBeforeStartOrOfARestingRunIsHarmless) {
  Script({});  // the first state rests
  MainPolicy policy = MainPolicy::Create(Offer(2));
  // Each group in one task: nothing the main looper has posted runs between
  // the calls and the reads.
  int32_t before_start = 0;
  OnMain([&] {
    policy.on_main().Abort();
    before_start = policy.on_main().current_state();
    policy.on_main().Start();
  });
  EXPECT_EQ(before_start, -1);
  RunMain();
  EXPECT_TRUE(policy.IsRunning());
  EXPECT_EQ(policy.current_state(), 2);
  bool running = true;
  int32_t aborted = 0;
  OnMain([&] {
    policy.on_main().Abort();
    policy.on_main().Abort();
    running = policy.on_main().IsRunning();
    aborted = policy.on_main().current_state();
  });
  EXPECT_FALSE(running);
  EXPECT_EQ(aborted, -1);
  EXPECT_EQ(log_.Count("UpgradePolicy abort"), 3u);
}

TEST_F(UpdatePolicyTest, ALaterAnswerReplacesOrKeepsByTheRules) {
  const std::string ask = "check 2.1.0 ask";
  struct Case {
    const char* name;
    int policy;
    const std::map<unsigned, unsigned>* script;
    int32_t code;
    UpdateInfo fresh;
    bool replace;
    std::vector<std::string> heard;
  } cases[] = {
      {"cancelled, any answer", 2, &kToCancel, 13, Offer(2), true, {}},
      {"cancelled mandatory, from the menu",
       1,
       &kToCancel,
       13,
       Offer(1, "", 3),
       true,
       {}},
      {"installing, newer answer",
       2,
       &kToInstall,
       6,
       Offer(2, R"("version":"3.0.0")"),
       false,
       {ask}},
      {"optional, same version and policy, one package field same",
       2,
       &kToConfirmation,
       19,
       Offer(2, R"("package_type":2,"md5":"m2")"),
       false,
       {ask}},
      {"optional, another policy value",
       2,
       &kToConfirmation,
       19,
       Offer(1),
       true,
       {}},
      {"optional, download failed",
       2,
       &kToDownloadFailed,
       5,
       Offer(2),
       true,
       {}},
      {"optional, install failed", 2, &kToInstallFailed, 7, Offer(2), true, {}},
      {"mandatory, same version and MD5",
       1,
       &kToConfirmation,
       19,
       Offer(2, R"("package_type":2)"),
       false,
       {ask}},
      {"mandatory, all four differ",
       1,
       &kToConfirmation,
       19,
       Offer(2,
             R"("package_type":2,"md5":"m2","package_url":"https://h/p2.zip")"),
       true,
       {}},
      {"mandatory, nothing new from the page",
       1,
       &kToConfirmation,
       19,
       Offer(0, "", 1),
       true,
       {}},
      {"mandatory, newer version from the menu",
       1,
       &kToConfirmation,
       19,
       Offer(1, R"("version":"3.0.0")", 3),
       false,
       {ask}},
      {"mandatory, download failed",
       1,
       &kToDownloadFailed,
       5,
       Offer(1),
       true,
       {}},
      {"mandatory, download failed, from the menu",
       1,
       &kToDownloadFailed,
       5,
       Offer(1, "", 3),
       false,
       {ask}},
      {"silent waiting, same version",
       4,
       &kToRelaunchWait,
       9,
       Offer(4),
       false,
       {ask, "complete 4 1", "progress 3 100 1"}},
      {"silent waiting, newer version",
       4,
       &kToRelaunchWait,
       9,
       Offer(4, R"("version":"3.0.0")"),
       true,
       {}},
      {"silent downloading, newer version",
       4,
       &kToDownload,
       3,
       Offer(4, R"("version":"3.0.0")"),
       true,
       {}},
      {"silent downloading, same version",
       4,
       &kToDownload,
       3,
       Offer(4),
       true,
       {}},
      {"already new", 0, &kToConfirmation, 0, Offer(0), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script(*c.script);
    MainPolicy policy = Run(Offer(c.policy));
    ASSERT_EQ(policy.current_state(), c.code);
    // One task: what the delegate hears is what the question told it.
    bool replace = !c.replace;
    const std::vector<std::string> heard = FromMain([&] {
      delegate_.calls.clear();
      replace = policy.on_main().NeedReplaceNewPolicy(&c.fresh);
      return delegate_.calls;
    });
    EXPECT_EQ(replace, c.replace);
    EXPECT_EQ(heard, c.heard);
  }
}

TEST_F(UpdatePolicyTest, AStoppedPolicyGivesWay) {
  // A run that ended (a result without a row) no longer keeps its update.
  Script({{102, 0}, {101, 2}});
  MainPolicy policy = Run(Offer(2));
  ASSERT_FALSE(policy.IsRunning());
  const UpdateInfo same = Offer(2);
  EXPECT_TRUE(policy.NeedReplaceNewPolicy(&same));
}

}  // namespace
}  // namespace update_policy_test
}  // namespace kevda::test
