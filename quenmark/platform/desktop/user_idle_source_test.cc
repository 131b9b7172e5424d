// The library's idle-time slot as the desktop code fills it: nothing
// without a display, then the X server's idle time.
#include "quenmark/platform/desktop/user_idle_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/framework/runtime/service_factory.h"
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
  const auto first_answered = std::chrono::steady_clock::now();
  ASSERT_TRUE(first);
  // Nobody uses the display: its idle time grows with the server's clock.
  std::optional<uint64_t> later;
  auto later_asked = first_answered;
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] {
        later_asked = std::chrono::steady_clock::now();
        later = read();
        return later && *later >= *first + 200;
      },
      10000))
      << "idle " << (later ? std::to_string(*later) : "unreadable")
      << " ms, first " << *first << " ms";
  // The server read its clock for the first answer before it came and for
  // the later one after it was asked: at least the time in between passed
  // there too (a few ms of slack for the server's coarser clock).
  const auto between = std::chrono::duration_cast<std::chrono::milliseconds>(
      later_asked - first_answered);
  EXPECT_GE(*later - *first + 20, static_cast<uint64_t>(between.count()));
  kevda::MutableRuntimeHooks() = saved;
}

}  // namespace
}  // namespace tv
