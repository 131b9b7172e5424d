// The relaunch state at the end of a silent run: the installed version is
// started and the process ends through the runtime's terminate slot; a
// start that fails leaves the application running and the state resting.
#include "kevda/services/update/update_core/update_policy/update_state/update_relaunch_state.h"

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/update/update_core/update_helper/update_event_manager.h"
#include "kevda/services/update/update_core/update_policy/update_state/relaunch_states_fixture_for_test.h"

namespace kevda::test {
namespace {

class RelaunchStateTest : public RelaunchStatesTest {};

TEST_F(RelaunchStateTest, AnAgreedRelaunchStartsTheInstalledVersionThenEnds) {
  enum Spoil { kNothing, kRemoveProgram, kNotUpdatable };
  const struct {
    const char* name;
    Spoil spoil;
    std::vector<int> terminated;
    const char* log;
  } cases[] = {
      {"started", kNothing, {0}, "app restart."},
      {"installed program missing",
       kRemoveProgram,
       {},
       "relaunch failed: cannot start"},
      {"not an updatable installation",
       kNotUpdatable,
       {},
       "relaunch refused, the installation is not updatable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrepareInstallation();
    if (c.spoil == kRemoveProgram)
      std::filesystem::remove(Installed());
    if (c.spoil == kNotUpdatable)
      program_path_.clear();
    RunSilent(Info(4));
    ASSERT_EQ(PolicyState(), UPDATE_CORE::kPolicyStateWaitingRelaunch);
    EXPECT_TRUE(Terminated().empty());

    // The payload is not read: the relaunch needs nothing of it.
    Answer(true);
    EXPECT_EQ(PolicyState(), UPDATE_CORE::kPolicyStateRelaunching);
    EXPECT_EQ(Terminated(), c.terminated);
    EXPECT_EQ(log_.Count(c.log), 1u) << log_.Text();
    if (c.terminated.empty()) {
      EXPECT_FALSE(std::filesystem::exists(marker_));
    } else {
      // The installed version, told to wait for this process.
      EXPECT_NE(RelaunchedWith().find("--restart_wait_pid=" +
                                      std::to_string(::getpid())),
                std::string::npos);
      EXPECT_GT(relaunched_pid_, 0);
      ReapRelaunched();
    }

    // Resting (the process ends only in production): an answer is only
    // recorded, and stopping withdraws nothing.
    const size_t observers = Observers();
    ClearHeard();
    Answer(true);
    EXPECT_EQ(Terminated(), c.terminated) << "the answer restarted something";
    EXPECT_TRUE(FromMain([&] { return policy_->IsRunning(); }));
    OnMain([&] { policy_->Abort(); });
    EXPECT_TRUE(Heard().empty());
    EXPECT_EQ(Observers(), observers - 1);
    Terminated().clear();
  }
}

}  // namespace
}  // namespace kevda::test
