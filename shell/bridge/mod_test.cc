// Every call of the exported interface before the library is bound: nothing
// is called and the caller gets the binding's error. (Nothing in this
// process binds; the cases that do run in children.)
#include "bridge/mod.h"

#include <gtest/gtest.h>

#include <functional>

#include "bridge/biz_model.h"
#include "bridge/zkv.h"
#include "util/file/temp_dir_for_test.h"

namespace tavelin::bridge {
namespace {

TEST(UnboundBridgeTest, EveryCallAnswersTheBindingError) {
  const ShellError unbound = ShellError::InitFailed("Get T function");
  const std::pair<const char*, std::function<ShellResult<void>()>> calls[] = {
      {"view model handle",
       [] { return kevda_view_model_handle(nullptr, 1, "{}"); }},
      {"user login", [] { return kevda_on_user_login("{}"); }},
      {"async call",
       [] { return kevda_biz_model_async_call("kCommon", 1, "{}", nullptr); }},
      {"report panic", [] { return kevda_report_panic("a", "b", true); }},
      {"unauthenticated", [] { return kevda_on_user_unauthenticated(); }},
      {"logout", [] { return kevda_on_user_logout(); }},
      {"uninit", [] { return kevda_uninit(); }},
      {"restart", [] { return kevda_restart_app("/bin/true"); }},
      {"restart with path",
       [] { return kevda_restart_with_path("/bin/true"); }},
      {"panic texts", [] { return report_panic("a", "b", true); }},
      {"set data string", [] { return set_data_string("k", "v"); }},
      {"write log", [] { return kevda_write_log(3, "f", 1, "m"); }},
      {"login notice", [] { return notify_user_login("{}"); }},
      {"async call with callback",
       [] {
         return biz_model_async_call_with_callback(
             "kCommon", 1, base::json::JsonValue(),
             [](ShellResult<std::string>) { ADD_FAILURE(); });
       }},
      {"zkv set", [] { return zkv_set_value(1, "k", "v"); }},
      {"zkv remove", [] { return zkv_remove(1, "k"); }},
  };
  for (const auto& [name, call] : calls) {
    ShellResult<void> result = call();
    ASSERT_FALSE(result.ok()) << name;
    EXPECT_EQ(result.error(), unbound) << name;
  }
  EXPECT_EQ(kevda_safe_global_size(nullptr).error(), unbound);
  EXPECT_EQ(get_data_string("k").error(), unbound);
  EXPECT_EQ(biz_model_call_json("kCommon", 1, base::json::JsonValue()).error(),
            unbound);
  EXPECT_EQ(
      kevda_create_arc_descriptor([](ShellResult<std::string>) {}).error(),
      unbound);
  EXPECT_EQ(subscribe_biz_model_event("kSignpost", 2, 0,
                                      [](ShellResult<std::string>) {})
                .error(),
            unbound);
  EXPECT_EQ(first_load_handler("web_content_pkg").error(), unbound);
  // The store's folder is made before the call reaches the library, so it
  // goes into a folder of this program's own.
  EXPECT_EQ(
      zkv_create(::util::file::ProgramFolderForTest("unbound_kv") + "/store")
          .error(),
      unbound);
  EXPECT_EQ(read_launch_ability_switch().error(), unbound);
  EXPECT_FALSE(launch_ability_switch_enabled());
  EXPECT_FALSE(zkv_contains(1, "k"));
  // Hides the cause behind its own text.
  EXPECT_EQ(safe_global_size(nullptr).error(),
            ShellError::OperationFailed("global size"));
  // Dropping callers see nothing.
  shutdown_kevda();
  notify_user_logout();
  notify_user_unauthenticated();
  report_analytics_event(0, "OnPageClick", {});
  init_log_collect_files();
  EXPECT_EQ(create_view_model("main", 1, 3).error(), unbound);
  on_window_reloaded_or_destroyed("main");
  pass_page_lifecycle("main", 3);
}

TEST(UnboundBridgeTest, TextsWithANulAreRefusedBeforeTheTable) {
  const std::string nul("a\0b", 3);
  EXPECT_EQ(report_panic(nul, "b", true).error(), ShellError::InvalidParam());
  EXPECT_EQ(report_panic("a", nul, true).error(), ShellError::InvalidParam());
  EXPECT_EQ(kevda_restart_with_path(nul).error(), ShellError::InvalidParam());
  EXPECT_EQ(zkv_set_value(1, "k", nul).error(), ShellError::InvalidParam());
  EXPECT_EQ(zkv_set_value(1, "k", "\xff\xfe").error(),
            ShellError::InvalidParam());
  EXPECT_EQ(zkv_create("store").error(),
            ShellError::InvalidParamWithNameValue("kv_file_path", "store"));
}

}  // namespace
}  // namespace tavelin::bridge
