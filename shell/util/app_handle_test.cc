/*
 * Checks that the slots are empty at first, show one handle to all threads once filled, and end
 * the process on a second fill.
 */
#include "util/app_handle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "log/shell_panic.h"

namespace tavelin::util {
namespace {

// Distinct addresses for n from 0 to 3, the size of the array.
webshell::App* FakeHandle(int n) {
  // The slots only keep the pointer; nothing here reaches through it.
  static char storage[4];
  return reinterpret_cast<webshell::App*>(&storage[n]);
}

class AppHandleTest : public ::testing::Test {
 protected:
  // Without this, the next test to fill a slot in this process would panic.
  void TearDown() override { testing::clear_app_handle_slots(); }
};

TEST_F(AppHandleTest, EmptySlotsAnswerNothingUntilFilledThenTheSameHandle) {
  EXPECT_EQ(get_util_app_handle().error(),
            ShellError::InitFailed("get app handle"));
  EXPECT_EQ(get_global_app_handle(), nullptr);
  EXPECT_EQ(get_web_db_app_handle(), nullptr);

  set_util_app_handle(FakeHandle(0));
  set_emit_app_handle(FakeHandle(1));
  set_web_db_app_handle(FakeHandle(2));
  // Every thread sees the one handle of each slot.
  std::vector<std::thread> readers;
  // One int per thread: the elements of a vector<bool> share bytes, and writing them from several
  // threads would be a data race.
  std::vector<int> same(8, 0);
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&same, i] {
      ShellResult<webshell::App*> util = get_util_app_handle();
      same[i] = util && util.value() == FakeHandle(0) &&
                get_global_app_handle() == FakeHandle(1) &&
                get_web_db_app_handle() == FakeHandle(2);
    });
  }
  for (std::thread& reader : readers)
    reader.join();
  EXPECT_EQ(same, std::vector<int>(8, 1));
}

// Must not return. It writes directly to stderr, where the death test looks for the text, and
// leaves without running exit handlers.
void ExitWithText(std::string_view text, const std::source_location&) {
  std::string line = "fatal: " + std::string(text) + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  std::_Exit(101);
}

TEST(AppHandleDeathTest, SecondFillOfAnySlotEndsTheProcess) {
  // This style runs the test program anew for each death test, so every child starts with empty
  // slots.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  using Setter = void (*)(webshell::App*);
  for (Setter set :
       {&set_emit_app_handle, &set_util_app_handle, &set_web_db_app_handle}) {
    EXPECT_EXIT(
        {
          set_fatal_handler(&ExitWithText);
          set(FakeHandle(0));
          set(FakeHandle(1));
        },
        ::testing::ExitedWithCode(101), "fatal: app handle init failed");
  }
}

}  // namespace
}  // namespace tavelin::util
