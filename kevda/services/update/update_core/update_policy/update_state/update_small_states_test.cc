// The notify, waiting-confirmation, cancel, already-new, install-failed and
// exit states, each in a real policy machine whose other rows hold scripted
// states: what the delegate hears, how the user's answers travel and which
// result each state ends with.
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_core/update_policy/update_policy_fixture_for_test.h"
#include "kevda/services/update/update_core/update_policy/update_state/update_waiting_confirmation_state.h"
#include "kevda/services/update/update_core/update_policy/update_state_rows_peer_for_test.h"

namespace kevda::test {
namespace {

using UPDATE_CORE::UpdateInfo;
using UPDATE_CORE::UpdatePolicy;
namespace u = UPDATE_CORE;
namespace keys = UPDATE_CORE::zkv_keys;

// Exit code handed to the terminate hook. -1 stands for a hook that was not called, since the
// expected code is 0.
int g_exit_code = -1;

// Rows decides which states are real and how the others end, Run starts the machine, and AnswerAll
// and FinishScripted push it on. A state that is neither scripted nor built rests until
// FinishScripted ends it, which lets a test hold the run at a chosen point.
class UpdateSmallStatesTest : public UpdatePolicyTest {
 protected:
  // Scripted states with `script`, the factory's own in the rows of `built`.
  void Rows(const std::map<unsigned, unsigned>& script,
            std::initializer_list<unsigned> built) {
    OnMain([&] { states_.reset(); });  // nothing seen by an earlier run
    Script(script);
    // Has to follow Script, which provides the new states_ after the reset above.
    OnMain([&] { states_->UseBuilt(built); });
  }
  // Gives the kPolicyState code of the machine, which is not the same as the kState ids that Rows
  // and Entries take.
  int32_t Code(MainPolicy& policy) { return policy.current_state(); }
  // All answers in one task, as a user quicker than the main looper gives
  // them.
  void AnswerAll(const std::vector<bool>& answers) {
    // The outcomes are gathered on the main looper and checked afterwards, because an ASSERT
    // inside the lambda would leave only the lambda. With an empty list nothing is answered and
    // the call just drains the main looper.
    std::vector<bool> asked;
    OnMain([&] {
      for (bool accepted : answers)
        asked.push_back(delegate_.Answer(accepted));
    });
    ASSERT_EQ(asked.size(), answers.size());
    for (bool was_asked : asked)
      ASSERT_TRUE(was_asked) << "no question was asked";
    RunMain();
  }
  std::vector<u::Update::UpdateInfo> Checks() {
    // The list is copied on the main looper, where the delegate is used, so the caller can read it
    // without racing new announcements.
    return FromMain([&] { return delegate_.checks; });
  }
  void FinishScripted(unsigned id, unsigned result) {
    OnMain([&] { states_->Finish(id, result); });
  }
  // Reports other than the policy's creation.
  static size_t OtherReports() {
    std::lock_guard lock(EventsMutex());
    size_t count = 0;
    // Starting a policy reports its creation, so that event is left out. A count taken before a
    // run can then be compared with one taken after it.
    for (const ReportedEvent& event : Events())
      count += event.code != "e#upgrade_create_policy";
    return count;
  }
  std::string Package(bool present) {
    const std::string path = log_.temp().Path("package.zip");
    // Every case uses the same path, so the file of the previous one has to go first, or "not
    // present" would not hold.
    std::filesystem::remove(path);
    if (present)
      std::ofstream(path) << "package";
    // Returned even when no file was written, so that an offer can name a package that is gone.
    return path;
  }
};

TEST_F(UpdateSmallStatesTest, TheNotifyStateAnnouncesTheOfferAndGoesOn) {
  for (int policy : {1, 2, 4}) {
    SCOPED_TRACE(policy);
    // No other state is scripted, so the run stops in the prepare state and its payload can be
    // read there.
    Rows({}, {u::kStateDisplayUpgradeInfo});
    // The delegate outlives a round of the loop. Without this the calls of the previous policy
    // would be counted again.
    OnMain([&] {
      delegate_.calls.clear();
      delegate_.checks.clear();
    });
    MainPolicy run = Run(Offer(
        policy,
        R"("description":"d","sub_description":"s","brief_description":"b")"));
    EXPECT_EQ(Heard(), std::vector<std::string>{"check 2.1.0 ask"});
    const std::vector<u::Update::UpdateInfo> checks = Checks();
    ASSERT_EQ(checks.size(), 1u);
    const u::Update::UpdateInfo& record = checks[0];
    EXPECT_TRUE(record.success);
    EXPECT_EQ(record.size, 10u);
    EXPECT_EQ(record.policy, policy);
    EXPECT_EQ(record.update_text, "d");
    EXPECT_EQ(record.update_sub_text, "s");
    EXPECT_EQ(record.brief_description, "b");
    EXPECT_EQ(record.version, "2.1.0");
    EXPECT_EQ(record.download_url, "https://h/p1.zip");
    EXPECT_EQ(record.md5, "m1");
    EXPECT_EQ(record.signature, "sig");
    EXPECT_EQ(record.error_message, "");
    // Without any answer the run moves on, with the offer as its payload.
    EXPECT_EQ(Code(run), u::kPolicyStatePrepareWork);
    EXPECT_EQ(Entries(u::kStatePrepareWork), 1);
    const UpdateInfo carried(Payload(u::kStatePrepareWork));
    EXPECT_EQ(carried.GetVersion(), "2.1.0");
    // Still 0, no answer: moving on must not be taken for an acceptance.
    EXPECT_EQ(carried.GetUserConfirmation(), 0);
  }
}

// The answer is given while the download rests, before the waiting state has been entered. When
// the download finishes, a recorded acceptance takes the run straight on to the install, while a
// refusal or no answer leaves it at the question. With refused, then accepted, the later answer
// counts.
TEST_F(UpdateSmallStatesTest, AnAnswerDuringTheDownloadReachesTheQuestion) {
  struct Case {
    const char* name;
    int policy;
    std::vector<bool> answers;
    int32_t code;
  } cases[] = {
      {"optional, accepted", 2, {true}, u::kPolicyStateInstalling},
      {"mandatory, accepted", 1, {true}, u::kPolicyStateInstalling},
      {"refused, then accepted", 2, {false, true}, u::kPolicyStateInstalling},
      {"refused", 2, {false}, u::kPolicyStateWaitingConfirmation},
      {"mandatory, refused", 1, {false}, u::kPolicyStateWaitingConfirmation},
      {"no answer", 2, {}, u::kPolicyStateWaitingConfirmation},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The prepare state asks for a download, which rests until finished.
    Rows({{u::kStatePrepareWork, 1}},
         {u::kStateDisplayUpgradeInfo, u::kStateWaitingConfirmation});
    MainPolicy run = Run(Offer(c.policy));
    // Makes sure that the answers really fall into the download and not into the question itself.
    ASSERT_EQ(Code(run), u::kPolicyStateDownloading);
    AnswerAll(c.answers);
    FinishScripted(u::kStateDownloadPackage, 0);
    RunMain();
    EXPECT_EQ(Code(run), c.code);
    EXPECT_TRUE(run.IsRunning());
    if (c.code == u::kPolicyStateInstalling) {
      EXPECT_EQ(Entries(u::kStateInstall), 1);
      // The acceptance has to travel in the payload too, as the install state receives it from
      // there.
      EXPECT_EQ(UpdateInfo(Payload(u::kStateInstall)).GetUserConfirmation(),
                u::kUserConfirmationAccepted);
    }
  }
}

TEST_F(UpdateSmallStatesTest, ARefusalWhileWaitingIsKeptUntilAnAcceptance) {
  for (int policy : {1, 2}) {
    SCOPED_TRACE(policy);
    Rows({{u::kStatePrepareWork, 0}}, {u::kStateDisplayUpgradeInfo});
    // Weak, so that the test can look into the state without keeping it alive beyond the run.
    std::weak_ptr<u::UpdateWaitingConfirmationState> waiting;
    OnMain([&] {
      // Rows leaves the waiting state scripted here. This maker puts the real one in its row and
      // keeps a handle on it, so the recorded answer can be read while the state waits.
      u::UpdateStateRowsTestPeer::SetMaker(
          u::kStateWaitingConfirmation,
          [&waiting](unsigned id, const std::string& name) {
            auto state =
                std::make_shared<u::UpdateWaitingConfirmationState>(id, name);
            waiting = state;
            return state;
          });
    });
    MainPolicy run = Run(Offer(policy));
    ASSERT_EQ(Code(run), u::kPolicyStateWaitingConfirmation);
    // Checked first, because the handle is locked and used below without a further test.
    ASSERT_FALSE(FromMain([&] { return waiting.expired(); }));

    AnswerAll({false});
    EXPECT_EQ(Code(run), u::kPolicyStateWaitingConfirmation)
        << "a refusal leaves the question open, even in a mandatory run";
    EXPECT_EQ(FromMain([&] { return waiting.lock()->user_confirmation(); }),
              u::kUserConfirmationRefused);

    // A double acceptance still ends the state once.
    AnswerAll({true, true});
    EXPECT_EQ(Code(run), u::kPolicyStateInstalling);
    EXPECT_EQ(Entries(u::kStateInstall), 1);
    EXPECT_EQ(UpdateInfo(Payload(u::kStateInstall)).GetUserConfirmation(),
              u::kUserConfirmationAccepted);
  }
}

// Each case leads the run into the state under test and then gives both answers. The code must
// stay the same and the run must still count as running.
TEST_F(UpdateSmallStatesTest, CancelAndAlreadyNewStatesNeverFinish) {
  struct Case {
    const char* name;
    int policy;
    std::map<unsigned, unsigned> script;
    unsigned state;
    int32_t code;
  } cases[] = {
      {"retry of a failed download refused",
       2,
       {{u::kStatePrepareWork, 1},
        {u::kStateDownloadPackage, 1},
        {u::kStateDownloadPackageFailed, 1}},
       u::kStateCancelUpgrade,
       u::kPolicyStateCancelled},
      {"nothing new", 0, {}, u::kStateAlreadyNew, u::kPolicyStateAlreadyNew},
      {"unknown policy value",
       3,
       {},
       u::kStateAlreadyNew,
       u::kPolicyStateAlreadyNew},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows(c.script, {u::kStateDisplayUpgradeInfo, c.state});
    // Cleared before the run, so the single announcement expected for the already-new state cannot
    // come from an earlier case.
    OnMain([&] { delegate_.checks.clear(); });
    MainPolicy run = Run(Offer(c.policy));
    ASSERT_EQ(Code(run), c.code);
    const std::vector<u::Update::UpdateInfo> checks = Checks();
    ASSERT_FALSE(checks.empty());
    if (c.state == u::kStateAlreadyNew) {
      // Whatever the answer held: the installed version is current.
      ASSERT_EQ(checks.size(), 1u);
      EXPECT_EQ(checks[0].policy, u::kPolicyTypeAlreadyNew);
      EXPECT_EQ(checks[0].version, "");
      EXPECT_TRUE(checks[0].success);
    }
    // A finish would end the run: neither state has a transition.
    AnswerAll({true, false});
    EXPECT_EQ(Code(run), c.code);
    EXPECT_TRUE(run.IsRunning());
  }
}

// The install state fails every time; the run is in the install-failed
// state once the machine rests.
const std::map<unsigned, unsigned> kInstallFails = {
    {u::kStateDisplayUpgradeInfo, 0},
    {u::kStatePrepareWork, 0},
    {u::kStateWaitingConfirmation, 0},
    {u::kStateInstall, 1}};

// The package on disk is looked at before the answer counts. If it is gone, the run downloads
// again after a refusal and after an acceptance alike. If it is there, a refusal cancels, and an
// acceptance retries with package type 0 but stops the run with type 1.
TEST_F(UpdateSmallStatesTest,
       TheInstallFailedStateEndsByTheAnswerAndThePackage) {
  struct Case {
    const char* name;
    int policy;
    int package_type;
    bool package;
    std::vector<bool> answers;
    int32_t code;
    // Needed next to the code, because a retry that failed again and a run that stopped both show
    // kPolicyStateInstallFailed.
    bool running;
  } cases[] = {
      // A retry fails again, so the run is back in this state.
      {"accepted: retry",
       2,
       0,
       true,
       {true},
       u::kPolicyStateInstallFailed,
       true},
      {"silent, accepted: synchronous retry",
       4,
       0,
       true,
       {true},
       u::kPolicyStateInstallFailed,
       true},
      {"refused: give up", 2, 0, true, {false}, u::kPolicyStateCancelled, true},
      {"only the first answer counts",
       1,
       0,
       true,
       {false, true},
       u::kPolicyStateCancelled,
       true},
      {"accepted, package type 1: the run stops",
       2,
       1,
       true,
       {true},
       u::kPolicyStateInstallFailed,
       false},
      {"refused, package gone: download again",
       2,
       0,
       false,
       {false},
       u::kPolicyStateDownloading,
       true},
      {"accepted, package gone: download again",
       4,
       1,
       false,
       {true},
       u::kPolicyStateDownloading,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rows(kInstallFails, {u::kStateInstallFailed});
    UpdateInfo offer =
        Offer(c.policy, "\"package_type\":" + std::to_string(c.package_type));
    // The prepare state, which would supply this path, is scripted here, so the offer has to bring
    // it along.
    offer.Set("package_path", base::variant::Variant(Package(c.package)));
    MainPolicy run = Run(offer);
    ASSERT_EQ(Code(run), u::kPolicyStateInstallFailed);
    AnswerAll(c.answers);
    EXPECT_EQ(Code(run), c.code);
    EXPECT_EQ(run.IsRunning(), c.running);
    if (c.code == u::kPolicyStateInstallFailed && c.running) {
      // One entry from the first attempt and one from the retry. The payload read below is
      // therefore the one the retry was given.
      ASSERT_EQ(Entries(u::kStateInstall), 2);
      const UpdateInfo retry(Payload(u::kStateInstall));
      EXPECT_EQ(retry.GetUserConfirmation(), u::kUserConfirmationAccepted);
      // Only a silent run asks for a synchronous retry: policy 4 sets the flag, policy 2 does not.
      EXPECT_EQ(retry.GetBoolean("install_sync"),
                c.policy == u::kPolicyTypeSilent);
    }
    if (c.code == u::kPolicyStateDownloading) {
      // The scripted prepare state finishes with 0 and so skips the download, which makes this
      // single entry the one the install-failed state asked for.
      EXPECT_EQ(Entries(u::kStateDownloadPackage), 1);
    }
  }
}

TEST_F(UpdateSmallStatesTest, TheInstallFailedStateForgetsThePackageAndTells) {
  for (const char* key : {keys::kPackageVersion, keys::kPackagePath,
                          keys::kPackageMd5, keys::kPackageSize}) {
    // Filled beforehand, as keys that were empty from the start would pass the check below without
    // having been cleared.
    ASSERT_TRUE(FromMain([&] {
      return u::WriteZkvValue(key, base::variant::Variant("stored"));
    }));
  }
  Rows(kInstallFails, {u::kStateInstallFailed});
  UpdateInfo offer = Offer(2, R"("package_type":0)");
  offer.Set("package_path", base::variant::Variant(Package(true)));
  MainPolicy run = Run(offer);
  ASSERT_EQ(Code(run), u::kPolicyStateInstallFailed);
  // Entering knows no record yet, so only the progress; the start tells the
  // failure with the question.
  EXPECT_EQ(Heard(),
            (std::vector<std::string>{"progress 2 -1 2", "complete 2 3",
                                      "progress 2 -1 2"}));
  for (const char* key : {keys::kPackageVersion, keys::kPackagePath,
                          keys::kPackageMd5, keys::kPackageSize}) {
    // The default "absent" would come back for a key that is not in the store. An empty string
    // therefore shows that the key was overwritten, not deleted.
    EXPECT_EQ(FromMain([&] { return u::ReadZkvString(key, "absent"); }), "")
        << key;
  }
  EXPECT_TRUE(std::filesystem::exists(offer.GetPackagePath()))
      << "the file stays for a retry";

  // The second failure of the run: entering tells it with the last record.
  ClearHeard();
  // Accepting retries the install, which is scripted to fail again, so the state is entered a
  // second time. It now has a record from the first entry, which makes four calls in place of
  // three.
  AnswerAll({true});
  ASSERT_EQ(Code(run), u::kPolicyStateInstallFailed);
  EXPECT_EQ(Heard(),
            (std::vector<std::string>{"complete 2 3", "progress 2 -1 2",
                                      "complete 2 3", "progress 2 -1 2"}));
}

TEST_F(UpdateSmallStatesTest, TheExitStateEndsTheProcessThroughTheSlot) {
  g_exit_code = -1;
  // Set before the run, since the exit state is reached within Run and would otherwise not go
  // through this lambda.
  MutableRuntimeHooks().terminate_process = [](int code) {
    g_exit_code = code;
  };
  // Stored so that the check at the end can show that exiting keeps the package record, unlike a
  // failed install, which empties it.
  ASSERT_TRUE(FromMain([] {
    return u::WriteZkvValue(keys::kPackageVersion,
                            base::variant::Variant("2.1.0"));
  }));
  // Only a refusal finishing the question leads here; the built state never
  // gives it, so the scripted one does.
  Rows({{u::kStatePrepareWork, 0}, {u::kStateWaitingConfirmation, 1}},
       {u::kStateDisplayUpgradeInfo, u::kStateExit});
  // Drains what is still pending, so that a late report from before the run is not counted as one
  // of the exit state.
  RunMain();
  const size_t reports = OtherReports();
  MainPolicy run = Run(Offer(1));
  // Taken out as soon as the run has rested, so that the lambda does not stay in the shared hooks
  // for later tests.
  MutableRuntimeHooks().terminate_process = nullptr;
  EXPECT_EQ(g_exit_code, 0);
  EXPECT_EQ(Code(run), u::kPolicyStateExit);
  EXPECT_EQ(log_.Count("exiting."), 1u);
  EXPECT_EQ(FromMain([] { return u::ReadZkvString(keys::kPackageVersion); }),
            "2.1.0");
  EXPECT_EQ(OtherReports(), reports);
}

}  // namespace
}  // namespace kevda::test
