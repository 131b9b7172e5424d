/*
 * Checks the shared application state through its accessors and through its lockable fields
 * directly. One test reads a freshly built state, one stores values and then poisons the locks,
 * and one does the same for the language command. Checks made after poisoning read with
 * lock_ignoring_poison(), because the accessors then answer with fallbacks instead of the stored
 * value. The user information and the handle slots outlive a single state object, so the fixture
 * clears them after each test.
 */
#include "appstate/app_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "util/app_handle.h"
#include "util/core_test_support.h"
#include "util/scoped_env_for_test.h"

namespace tavelin::appstate {
namespace {

using tavelin::testing::LogLines;

// Leaves `field`'s lock poisoned, as a holder that threw would.
template <typename T>
void Poison(Field<T>& field) {
  try {
    // The guard needs a name: a temporary would unlock at the end of this statement, before the
    // throw, and the lock would not be poisoned by unwinding.
    auto held = field.lock();
    throw std::runtime_error("left midway");
  } catch (const std::runtime_error&) {
  }
  // A failed ASSERT in a helper returns from the helper only; the calling test goes on.
  ASSERT_TRUE(field.poisoned());
}

class AppStateTest : public ::testing::Test {
 protected:
  void TearDown() override {
    util::testing::clear_app_handle_slots();
    user_info::app_user_info().lock_ignoring_poison()->reset();
  }
};

// LC_ALL and LC_MESSAGES take precedence over LANG in the POSIX locale lookup, so they are
// overridden too and fr_FR decides the session's language.
TEST_F(AppStateTest, StartsWithItsInitialValues) {
  // No common store is open: the theme and language fall back; a session
  // whose locale names no shipped language keeps the default one.
  ::util::ScopedEnvForTest all("LC_ALL", nullptr);
  ::util::ScopedEnvForTest messages("LC_MESSAGES", nullptr);
  ::util::ScopedEnvForTest lang("LANG", "fr_FR.UTF-8");
  AppState state(user_info::UserInfo{std::string("42"), nullptr});
  EXPECT_EQ(get_launchbox_ui_state(state), "chat");
  EXPECT_EQ(get_select_text_note_ui_state(state), "unfixed");
  EXPECT_FALSE(get_main_page_loaded(state));
  EXPECT_EQ(*state.theme_setting.lock_ignoring_poison(),
            theme::ThemeSetting::kSystem);
  // The message files beside the test executable: the default language.
  EXPECT_EQ(state.locale_manager.lock_ignoring_poison()->language, "zh-CN");
  // The flags are copied out, so the lock is free again before they are compared.
  const MainWindowFlags flags = *state.main_window_flags.lock_ignoring_poison();
  EXPECT_EQ(flags.flags,
            (std::array<bool, 6>{false, false, true, false, false, false}));
  {
    auto controller = state.windows_controller.lock_ignoring_poison();
    EXPECT_TRUE(controller->windows.empty());
    EXPECT_TRUE(controller->window_options.empty());
    EXPECT_TRUE(controller->relations.empty());
  }
  {
    auto capture = state.screen_capture.lock_ignoring_poison();
    EXPECT_EQ(capture->status, ScreenCaptureState::kIdle);
    EXPECT_FALSE(capture->cursor_thread.joinable());
    EXPECT_TRUE(capture->monitors.empty() && capture->windows.empty() &&
                capture->capture_labels.empty());
    // The stop signal is dereferenced before any capture has started, so it must exist from
    // construction on.
    EXPECT_FALSE(capture->stop_signal->stop);
  }
  EXPECT_TRUE(state.startup_scheme.lock_ignoring_poison()->empty());
  EXPECT_FALSE(*state.dynamic_resource_md5.lock_ignoring_poison());
  EXPECT_FALSE(*state.content_version_info.lock_ignoring_poison());
  EXPECT_TRUE(state.mem_store.lock_ignoring_poison()->empty());
  EXPECT_TRUE(state.mem_user_store.lock_ignoring_poison()->empty());
  // The user information is the one the per-user web store reads.
  util::set_web_db_app_handle(reinterpret_cast<webshell::App*>(&state));
  // The "42" given to the constructor comes back through a function that takes no state argument.
  EXPECT_EQ(user_info::get_now_state_user_id(), "42");
}

// The stored, attempted and fallback values all differ ("search", "other", "chat"), so each check
// tells which of the three it saw.
TEST_F(AppStateTest, AccessorsChangeTheirFieldAndDegradeOnAPoisonedLock) {
  AppState state(user_info::UserInfo{});
  store_launchbox_ui_state(state, "search");
  store_select_text_note_ui_state(state, "fixed");
  set_main_page_loaded(state, true);
  set_main_page_loaded(state, true);  // a reload changes nothing
  set_main_window_logged_in(state, true);
  EXPECT_EQ(get_launchbox_ui_state(state), "search");
  EXPECT_EQ(get_select_text_note_ui_state(state), "fixed");
  EXPECT_TRUE(get_main_page_loaded(state));
  EXPECT_TRUE(state.main_window_flags.lock_ignoring_poison()->logged_in());
  EXPECT_TRUE(
      state.main_window_flags.lock_ignoring_poison()->waiting_for_web_view());

  Poison(state.launchbox_ui_state);
  Poison(state.select_text_note_ui_state);
  Poison(state.main_page_loaded);
  Poison(state.main_window_flags);
  store_launchbox_ui_state(state, "other");
  store_select_text_note_ui_state(state, "other");
  set_main_page_loaded(state, false);
  set_main_window_logged_in(state, false);
  // With the lock poisoned the getters answer "chat", "unfixed" and false, the same values a new
  // state starts with.
  EXPECT_EQ(get_launchbox_ui_state(state), "chat");
  EXPECT_EQ(get_select_text_note_ui_state(state), "unfixed");
  EXPECT_FALSE(get_main_page_loaded(state));
  // Nothing was written behind the poisoned locks.
  EXPECT_EQ(*state.launchbox_ui_state.lock_ignoring_poison(), "search");
  // Still true, although the getter has just answered false: the getter fell back and did not read
  // the field.
  EXPECT_TRUE(*state.main_page_loaded.lock_ignoring_poison());
  EXPECT_TRUE(state.main_window_flags.lock_ignoring_poison()->logged_in());
}

TEST_F(AppStateTest, LanguageCommandAnswersInternalErrorOnAPoisonedLock) {
  AppState state(user_info::UserInfo{});
  base::json::JsonValue answer = set_app_language(state, "en");
  EXPECT_EQ(answer.ToCompactString(), R"({"code":0,"data":{},"message":""})");
  EXPECT_EQ(state.locale_manager.lock_ignoring_poison()->language, "en");
  Poison(state.locale_manager);
  LogLines lines;
  answer = set_app_language(state, "zh-HK");
  EXPECT_EQ(answer.ToCompactString(),
            R"({"code":1,"data":{},"message":"Internal error"})");
  EXPECT_EQ(lines.With("5 Failed to lock locale manager: ").size(), 1u);
  // "zh-HK" was not applied; "en" is left from the first, successful call.
  EXPECT_EQ(state.locale_manager.lock_ignoring_poison()->language, "en");
}

}  // namespace
}  // namespace tavelin::appstate
