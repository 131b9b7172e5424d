/*
 * Drives TaskServiceImpl directly, with no looper or runtime, and checks the sealing rules of
 * TaskInfo that the service relies on. Each listener writes a line to a shared journal, so a case
 * reads there who was called and in what order. Refusals leave no line in the journal and show up
 * as counted log lines instead. A listener's `during` hook runs inside a delivery, which is how
 * the cases call back into the service while it is still notifying.
 */
#include "kevda/services/task/task_service_impl.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"

namespace kevda {
namespace task_service_test {
namespace {

constexpr char kSealedLine[] = "TaskInfo is sealed and cannot be modified!";
constexpr char kResealLine[] = "TaskInfo has been sealed by another owner!";
// Must match the service's log text: after a change of wording there, the case expecting two lines
// fails, but the one expecting none still passes.
constexpr char kReentryLine[] = "Iterating task listeners is not allowed!";

// Writes "<listener> <task name>" for every task; `during` runs inside the
// call, with the task as given.
class RecordingListener final : public TaskListener {
 public:
  // The journal is borrowed and shared between listeners, so it has to outlive them.
  RecordingListener(std::string name, std::vector<std::string>* journal)
      : name_(std::move(name)), journal_(journal) {}
  void OnTaskShouldExcute(const TaskInfo& task) override {
    journal_->push_back(name_ + " " + task.name());
    // Taken during the call, because the next delivery replaces the record behind `task`.
    sealed_seen = task.sealed();
    // Runs last, so this listener's own line stands in the journal before anything a nested call
    // might add.
    if (during)
      during(task);
  }
  std::function<void(const TaskInfo&)> during;
  bool sealed_seen = false;

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

class TaskServiceTest : public ::testing::Test {
 protected:
  TaskServiceTest() { service_.OnInit(); }
  ~TaskServiceTest() override { service_.OnUnInit(); }

  void Deliver(const std::string& name) {
    // The service delivers its own copy before it returns, so the temporary may go afterwards and
    // the journal can be read at once.
    service_.OnTaskShouldExcute(TaskInfo(name));
  }

  // Declared before the service, so it is built first and destroyed last and covers the service's
  // whole life.
  test::LogCaptureForTest log_;
  TaskServiceImpl service_;
  std::vector<std::string> journal_;
};

TEST(TaskInfoTest, SealGuardsTheNameAndCopiesAreFree) {
  test::LogCaptureForTest log;
  int owner = 0;
  TaskInfo sealed("disconnect");
  EXPECT_TRUE(sealed.EnsureNotSealed());
  sealed.Seal(&owner);
  EXPECT_TRUE(sealed.sealed());

  // Every change of a sealed record is refused and logged.
  sealed = TaskInfo("renamed");
  sealed.set_name("renamed");
  EXPECT_FALSE(sealed.EnsureNotSealed());
  EXPECT_EQ(sealed.name(), "disconnect");
  // One line each for the assignment, set_name and the second EnsureNotSealed; the first
  // EnsureNotSealed, on the open record, added none.
  EXPECT_EQ(log.Count(kSealedLine), 3u);

  // Sealing again is refused, also by the same owner.
  int other = 0;
  sealed.Seal(&owner);
  sealed.Seal(&other);
  EXPECT_EQ(log.Count(kResealLine), 2u);

  // A copy is the copier's own; assignment copies the name only.
  TaskInfo copy(sealed);
  // The service depends on this: it seals its copy of the incoming task, and a seal carried over
  // by the copy would make that Seal refused.
  EXPECT_FALSE(copy.sealed());
  copy.set_name("mine");
  EXPECT_EQ(copy.name(), "mine");
  TaskInfo target;
  target = sealed;
  EXPECT_FALSE(target.sealed());
  EXPECT_EQ(target.name(), "disconnect");
  // The alias makes the next line a self-assignment, which must not lose the name.
  TaskInfo& same = target;
  target = same;
  EXPECT_EQ(target.name(), "disconnect");
}

TEST_F(TaskServiceTest, TasksGoToTheOneListenerOfTheirNameSealed) {
  RecordingListener first("first", &journal_), second("second", &journal_),
      other("other", &journal_);
  service_.AddTaskListener("disconnect", &first);
  service_.AddTaskListener("disconnect", &second);  // replaces first
  service_.AddTaskListener("other", &other);

  Deliver("disconnect");
  Deliver("nobody");  // dropped silently
  Deliver("other");
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"second disconnect", "other other"}));
  EXPECT_TRUE(second.sealed_seen);
  // Three deliveries in a row without this line also show that the service leaves its notifying
  // state after each one, with or without a listener.
  EXPECT_EQ(log_.Count(kReentryLine), 0u);

  service_.RemoveTaskListener("disconnect");
  service_.RemoveTaskListener("never added");
  journal_.clear();
  Deliver("disconnect");
  EXPECT_TRUE(journal_.empty());
}

TEST_F(TaskServiceTest, NullListenersAreRefusedAndTheEarlierOneStays) {
  RecordingListener kept("kept", &journal_);
  service_.AddTaskListener("disconnect", &kept);
  service_.AddTaskListener("disconnect", nullptr);
  service_.AddTaskListener("fresh", nullptr);
  EXPECT_EQ(log_.Count("null task listener refused: disconnect"), 1u);
  EXPECT_EQ(log_.Count("null task listener refused: fresh"), 1u);
  Deliver("disconnect");
  Deliver("fresh");  // nobody listens: dropped
  EXPECT_EQ(journal_, (std::vector<std::string>{"kept disconnect"}));
}

TEST_F(TaskServiceTest, ListenerCannotRenameTheTaskItIsGiven) {
  RecordingListener listener("l", &journal_);
  std::string after;
  listener.during = [&](const TaskInfo& task) {
    // The const_cast gets past the compiler only; the seal is what refuses the write. The cast is
    // legal because the record behind the reference is the service's own non-const copy.
    const_cast<TaskInfo&>(task) = TaskInfo("renamed");
    after = task.name();
  };
  service_.AddTaskListener("disconnect", &listener);
  Deliver("disconnect");
  EXPECT_EQ(after, "disconnect");
  EXPECT_EQ(log_.Count(kSealedLine), 1u);
}

TEST_F(TaskServiceTest,
       TaskHandedInDuringDeliveryIsRefusedAndTheCurrentOneStaysIntact) {
  RecordingListener outer("outer", &journal_), inner("inner", &journal_);
  std::vector<std::string> seen_after_nested;
  outer.during = [&](const TaskInfo& task) {
    // "inner" has a listener, so its absence from the journal proves a refusal and not a drop for
    // want of a listener.
    service_.OnTaskShouldExcute(TaskInfo("inner"));
    // Handing back the very record being delivered is refused as well.
    service_.OnTaskShouldExcute(task);
    // Reads the record after both nested calls: had the service replaced it before checking for a
    // running delivery, this reference would dangle.
    seen_after_nested.push_back(task.name());
    seen_after_nested.push_back(task.sealed() ? "sealed" : "open");
  };
  service_.AddTaskListener("outer", &outer);
  service_.AddTaskListener("inner", &inner);

  Deliver("outer");
  EXPECT_EQ(journal_, (std::vector<std::string>{"outer outer"}));
  EXPECT_EQ(seen_after_nested, (std::vector<std::string>{"outer", "sealed"}));
  // One line per nested call; both stop in OnTaskShouldExcute, before NotifyTaskListener could log
  // the same text again.
  EXPECT_EQ(log_.Count(kReentryLine), 2u);

  // The service is not left stuck in delivery.
  Deliver("inner");
  EXPECT_EQ(journal_.back(), "inner inner");
}

TEST_F(TaskServiceTest,
       RemovalsDuringDeliveryTakeEffectAtOnceAndAreTidiedAfter) {
  RecordingListener self_removing("self", &journal_),
      replacement("replacement", &journal_);
  auto doomed = std::make_unique<RecordingListener>("doomed", &journal_);
  self_removing.during = [&](const TaskInfo&) {
    service_.RemoveTaskListener("self");
    // During a delivery this creates a null entry for the unknown name, which the sweep afterwards
    // has to erase.
    service_.RemoveTaskListener("ghost");  // never added
    // Another registrant leaves and its listener is destroyed.
    service_.RemoveTaskListener("doomed");
    // Allowed at this point because the removal has already replaced the service's pointer with
    // null.
    doomed.reset();
    // Removed and registered again within the same delivery: it stays.
    service_.RemoveTaskListener("again");
    // Overwrites the null marker, and since the sweep erases only null entries, this registration
    // survives it.
    service_.AddTaskListener("again", &replacement);
  };
  service_.AddTaskListener("self", &self_removing);
  service_.AddTaskListener("doomed", doomed.get());

  Deliver("self");
  Deliver("self");
  Deliver("doomed");
  Deliver("ghost");
  Deliver("again");
  // The first delivery writes "self self" and its sweep drops "self", "doomed" and "ghost". The
  // next three deliveries find nobody, and "again" reaches the replacement: two lines in all.
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"self self", "replacement again"}));

  // Removing outside a delivery erases at once; a second removal is harmless.
  service_.RemoveTaskListener("again");
  service_.RemoveTaskListener("again");
  Deliver("again");
  EXPECT_EQ(journal_.size(), 2u);
}

}  // namespace
}  // namespace task_service_test
}  // namespace kevda
