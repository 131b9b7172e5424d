// After the program's last case the runtime and the loopers are shut down:
// a looper thread still running while the process exits can be caught
// half way by the leak check, which then takes what only that thread holds
// for lost; stopped, the threads are gone and what a case really left
// behind is all the check reports.
#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "kevda/framework/runtime/runtime.h"

namespace kevda::test {
namespace {

class ProgramEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    Runtime::ShutdownRuntime();
    base::threading::LooperThread::UnInitializeLoopers();
  }
};

[[maybe_unused]] const ::testing::Environment* const kProgramEnd =
    ::testing::AddGlobalTestEnvironment(new ProgramEnd);

}  // namespace
}  // namespace kevda::test
