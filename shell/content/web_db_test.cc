#include "content/web_db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "bridge/zkv.h"
#include "content/store_test_support.h"
#include "user_info/user_info.h"
#include "util/app_handle.h"
#include "util/core_test_support.h"

namespace tavelin::content {
namespace {

using bridge::testing::PrivateTree;
using bridge::testing::RunInChildProcess;
using tavelin::testing::BoundLibrary;
using tavelin::testing::LogLines;

std::string Db(path::AppDirKind kind, const std::string& user = {}) {
  return path::resolve_app_dir(kind, user).value();
}

TEST(CommonStoreTest, OpenedOnceReadsEmptyAndRefusesNul) {
  RunInChildProcess([] {
    PrivateTree tree;
    // Before it is open every call is refused.
    EXPECT_EQ(global_kv_get("theme_setting").error(),
              ShellError::InvalidParam());
    EXPECT_EQ(global_kv_set("theme_setting", "dark").error(),
              ShellError::InvalidParam());
    EXPECT_EQ(global_kv_contains("theme_setting").error(),
              ShellError::InvalidParam());
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    ASSERT_TRUE(init_common_db()) << init_common_db().error();
    EXPECT_TRUE(std::filesystem::exists(Db(path::AppDirKind::kGlobalDatabase)));
    EXPECT_EQ(init_common_db().error(),
              ShellError::InitFailed("common db init failed"));

    ShellResult<std::string> missing = global_kv_get("never_written");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing.value(), "");
    EXPECT_FALSE(global_kv_contains("never_written").value());

    ASSERT_TRUE(global_kv_set("language", "en"));
    EXPECT_EQ(global_kv_set("language", std::string("e\0n", 3)).error(),
              ShellError::InvalidParam());
    EXPECT_EQ(global_kv_get("language").value(), "en");
    EXPECT_TRUE(global_kv_contains("language").value());
    // The first store stayed open through the refused second one.
    ShellResult<LockedStore> locked = lock_global_kv_store();
    ASSERT_TRUE(locked);
    EXPECT_TRUE((*locked.value())->remove("language"));
    EXPECT_EQ((*locked.value())->get("language").value(), "");
  });
}

TEST(UserStoreTest, FollowsTheSignedInUserAndClosesTheOldStore) {
  RunInChildProcess([] {
    PrivateTree tree;
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    LogLines lines;
    // Nobody signed in (and no handle yet): user "0".
    ShellResult<void> zero_set = user_kv_set("status", "zero");
    ASSERT_TRUE(zero_set) << zero_set.error();
    ASSERT_TRUE(user_kv_set("other", "again"));  // opened once only
    EXPECT_EQ(lines.With("Initialized new DB for user: ").size(), 1u);
    EXPECT_EQ(lines.With("3 Initialized new DB for user: 0").size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(
        Db(path::AppDirKind::kUserDatabase, "0") + "/web_db"));

    uint64_t zero_handle = 0;
    {
      ShellResult<LockedStore> zero = lock_user_db();
      ASSERT_TRUE(zero);
      zero_handle = (*zero.value())->handle();
    }

    // A sign-in: the next call switches.
    webshell::App* const fake = reinterpret_cast<webshell::App*>(&lines);
    util::set_web_db_app_handle(fake);
    {
      auto info = user_info::app_user_info().lock();
      **info = user_info::UserInfo{std::string("123"), nullptr};
    }
    LogLines switched;
    ShellResult<void> set = user_kv_set("status", "mine");
    ASSERT_TRUE(set) << set.error();
    EXPECT_EQ(
        switched.With("2 check_user now_user_id:123, stored_user_id:0").size(),
        1u);
    EXPECT_EQ(switched.With("3 Initialized new DB for user: 123").size(), 1u);
    EXPECT_EQ(user_kv_get("status").value(), "mine");
    // User "0"'s store was closed at the switch: its handle reaches
    // nothing any more.
    ShellResult<std::string> through_old =
        bridge::zkv_get_value(zero_handle, "status");
    EXPECT_TRUE(!through_old || through_old.value().empty());

    // Signed out again: user "0"'s own store, with its own values.
    {
      auto info = user_info::app_user_info().lock();
      (*info)->reset();
    }
    EXPECT_EQ(user_kv_get("status").value(), "zero");
    util::testing::clear_app_handle_slots();
  });
}

TEST(UserStoreTest, StoreThatCannotOpenFailsEachCallAndIsTriedAgain) {
  RunInChildProcess([] {
    PrivateTree tree;
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    // A file where user "0"'s folder should be.
    const std::string users = Db(path::AppDirKind::kUsers);
    std::filesystem::create_directories(users);
    { std::ofstream(users + "/0") << "in the way"; }
    LogLines lines;
    for (int i = 0; i < 2; ++i) {
      ShellResult<std::string> read = user_kv_get("status");
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind(), ShellError::Kind::kInitFailed);
    }
    EXPECT_EQ(
        lines.With("5 Failed to initialize KVStorage with userid 0: ").size(),
        2u);
    std::filesystem::remove(users + "/0");
    ASSERT_TRUE(user_kv_set("status", "now"));
    EXPECT_EQ(user_kv_get("status").value(), "now");
  });
}

TEST(GlobalWebStoreTest, OpensAtFirstUseBesideTheCommonStore) {
  RunInChildProcess([] {
    PrivateTree tree;
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    ShellResult<LockedStore> store = lock_global_web_db();
    ASSERT_TRUE(store) << store.error();
    ASSERT_TRUE((*store.value())->set("k", "v"));
    EXPECT_TRUE(std::filesystem::exists(Db(path::AppDirKind::kGlobalDatabase) +
                                        "/web_db"));
  });
}

}  // namespace
}  // namespace tavelin::content
