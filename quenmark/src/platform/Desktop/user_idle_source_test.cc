// The library's idle-time slot as the desktop code fills it: nothing
// without a display, then the X server's idle time.
#include "quenmark/src/platform/Desktop/user_idle_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "kevda/framework/src/runtime/runtime_hooks.h"
#include "kevda/framework/src/runtime/service_factory.h"
#include "webshell/testing/xvfb_server.h"

namespace tv {
namespace {

class ScopedDisplayVariable {
 public:
  explicit ScopedDisplayVariable(const std::string& value) {
    if (const char* old = ::getenv("DISPLAY"))
      old_ = old;
    ::setenv("DISPLAY", value.c_str(), 1);
  }
  ~ScopedDisplayVariable() {
    if (old_)
      ::setenv("DISPLAY", old_->c_str(), 1);
    else
      ::unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> old_;
};

TEST(UserIdleSourceTest, AnswersTheDisplaysIdleTimeOnceThereIsOne) {
  // The hooks are filled once per process, at the first runtime start: a
  // table saved before that and put back would leave every later start
  // without them.
  kevda::RegisterBuiltinServices();
  const kevda::RuntimeHooks saved = kevda::GetRuntimeHooks();
  InstallUserIdleSource();
  auto* read = kevda::GetRuntimeHooks().user_idle_ms;
  ASSERT_NE(read, nullptr);
  {
    ScopedDisplayVariable none(":4094");
    EXPECT_FALSE(read());
    EXPECT_FALSE(read());
  }
  std::string error;
  auto server = webshell::testing::XvfbServer::Start(&error, "640x480x24");
  ASSERT_TRUE(server) << error;
  ScopedDisplayVariable display(server->display());
  const std::optional<uint64_t> first = read();
  ASSERT_TRUE(first);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::optional<uint64_t> later = read();
  ASSERT_TRUE(later);
  EXPECT_GE(*later, *first + 200);
  kevda::MutableRuntimeHooks() = saved;
}

}  // namespace
}  // namespace tv
