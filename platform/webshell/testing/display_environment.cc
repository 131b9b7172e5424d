#include "webshell/testing/display_environment.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "webshell/testing/xvfb_server.h"

// Fontconfig and the JavaScript engine keep caches and their global objects
// for the life of the process and never free them; leak checking at exit
// counts those. Fast unwinding stops at the first frame inside them, so
// they can only be named by module. GLib's worker threads that end as the
// process exits leave their per-thread blocks (allocated with g_malloc0,
// which nothing of ours calls) behind for a check that runs meanwhile.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:g_malloc0\n";
}

// The toolkit and the web engine are not built for the race detector and
// synchronise their threads with primitives it cannot see; what their
// threads do through intercepted calls (locks, file descriptors, memory
// copies) would read as races. Reports come from our own code only.
extern "C" const char* __tsan_default_options() {
  return "ignore_noninstrumented_modules=1";
}

namespace webshell::testing {
namespace {

// Set in the environment by the process that made the display, so that a
// death test's child, which runs this binary again, uses its parent's
// display instead of making one (and leaving its folder behind when it
// ends without tearing down).
constexpr char kOwnerVariable[] = "WEBSHELL_TEST_DISPLAY_OWNER";

bool ParentDisplayUsable() {
  const char* owner = std::getenv(kOwnerVariable);
  if (!owner || !std::getenv("DISPLAY"))
    return false;
  const long pid = std::strtol(owner, nullptr, 10);
  return pid > 0 && pid != ::getpid() && ::kill(pid, 0) == 0;
}

class DisplayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (ParentDisplayUsable())
      return;
    std::string error;
    display_ = TestDisplay::Start(&error);
    ASSERT_TRUE(display_) << error;
    ::setenv(kOwnerVariable, std::to_string(::getpid()).c_str(), 1);
  }
  void TearDown() override { display_.reset(); }

 private:
  std::unique_ptr<TestDisplay> display_;
};

}  // namespace

::testing::Environment* AddDisplayEnvironment() {
  return ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);
}

}  // namespace webshell::testing
