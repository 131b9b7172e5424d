/*
 * Drives the service through one sequence of additions, removals and state changes, then checks
 * what the listeners heard and which log lines were written.
 */
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/services/parental_verify/parental_verify_service_impl.h"

namespace kevda::test {
namespace {

class RecordingMaskListener : public ParentalVerifyListener {
 public:
  void OnAnswerMaskStateChanged(bool show) override { heard.push_back(show); }
  std::vector<bool> heard;
};

TEST(ParentalVerifyServiceTest, EachChangeReachesEachListenerOnce) {
  LogCaptureForTest log;
  auto service = std::make_shared<ParentalVerifyServiceImpl>();
  EXPECT_FALSE(service->GetAnswerMaskState());
  RecordingMaskListener twice;
  RecordingMaskListener removed;
  RecordingMaskListener never_added;
  service->AddParentalVerifyListener(&twice);
  service->AddParentalVerifyListener(&twice);
  service->AddParentalVerifyListener(&removed);
  service->RemoveParentalVerifyListener(&removed);
  // Removing a listener that was not added must leave the others registered.
  service->RemoveParentalVerifyListener(&never_added);

  // False equals the starting state, so this logs its own line but reaches no listener.
  service->InitAnswerMaskIfNeed(false);
  // Five calls make three changes: true, false, true. The second true and the second false repeat
  // the current state.
  for (bool state : {true, true, false, false, true})
    service->SetAnswerMaskState(state);
  EXPECT_TRUE(service->GetAnswerMaskState());
  // A double registration would show here as doubled entries.
  EXPECT_EQ(twice.heard, (std::vector<bool>{true, false, true}));
  EXPECT_TRUE(removed.heard.empty());
  EXPECT_EQ(log.Count("[ParentalVerify] SetAnswerMaskState 1"), 2u);
  EXPECT_EQ(log.Count("[ParentalVerify] SetAnswerMaskState 0"), 1u);
  EXPECT_EQ(log.Count("[ParentalVerify] InitAnswerMaskIfNeed"), 1u);
}

}  // namespace
}  // namespace kevda::test
