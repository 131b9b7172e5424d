/*
 * Checks how a login is sealed into the store, read back, refused and removed, and how the id for
 * the web store follows from it. All tests but the last do their work in child processes on a
 * private directory tree, with the library bound to it before the store is opened. Several go past
 * the save and load calls and change the stored "auth" value or the key file directly, to see what
 * the next load makes of it. The last test runs in the test process itself, so it has to put the
 * shared state back.
 */
#include "user_info/user_info.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "bridge/zkv.h"
#include "content/store_test_support.h"
#include "util/app_handle.h"
#include "util/core_test_support.h"
#include "util/crypto/crypto.h"

namespace tavelin::user_info {
namespace {

using base::json::JsonValue;
using bridge::testing::PrivateTree;
using bridge::testing::RunInChildProcess;
using tavelin::testing::BoundLibrary;
using tavelin::testing::LogLines;

// Distinctive enough that finding it in a file or a log line means the token was written there in
// the clear.
constexpr char kToken[] = "tok-5f1e-SECRET-9a7c";

JsonValue Json(const std::string& text) {
  JsonValue json;
  EXPECT_EQ(json.ParseFromJson(text, text.size()), 0) << text;
  return json;
}

// The order of the members counts: the expected log line lists them as mv_user, mv_token, mv_name,
// and the restart test compares the compact text.
JsonValue Login() {
  return Json(std::string(R"({"mv_user":"123","mv_token":")") + kToken +
              R"(","mv_name":"Ann"})");
}

// Every byte of the user-information store's files (with its journals).
std::string AllStoredBytes() {
  std::string bytes;
  const std::string root =
      path::resolve_app_dir(path::AppDirKind::kGlobalDatabase).value();
  size_t files = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(root)) {
    // rfind with position 0 is a prefix test, so files that only add a suffix to the store's name
    // are read too.
    if (!entry.is_regular_file() ||
        entry.path().filename().string().rfind("tv_au_inf", 0) != 0)
      continue;
    ++files;
    std::ifstream file(entry.path(), std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    bytes += text.str();
  }
  // With no file found the searches in the result would pass on an empty string, so at least one
  // is required.
  EXPECT_GT(files, 0u);
  return bytes;
}

// Reads the environment at each call, so it must be called after the tree has set XDG_DATA_HOME;
// std::string cannot be built from a null pointer.
std::string DeviceKeyFile() {
  return std::string(getenv("XDG_DATA_HOME")) + "/ostrel_base/device_key";
}

TEST(UserInfoTest, LoginIsSealedAndSurvivesARestart) {
  // Both children work in one tree: the first makes it, the second (a new
  // process, as after a restart) finds it through the environment.
  std::string pattern_path =
      (std::filesystem::temp_directory_path() / "shell_user_info_XXXXXX")
          .string();
  // mkdtemp writes the final name over the X's, which is why it gets the string's own buffer and
  // not a constant.
  char* pattern = pattern_path.data();
  // A tree already named in the environment is used as it is; a new one is made only when the
  // variable is unset.
  const char* inherited = getenv("SHELL_USER_INFO_TEST_TREE");
  const std::string root = inherited ? inherited : mkdtemp(pattern);
  setenv("SHELL_USER_INFO_TEST_TREE", root.c_str(), 1);
  RunInChildProcess([&] {
    tavelin::testing::PointXdgAt(getenv("SHELL_USER_INFO_TEST_TREE"));
    PrivateTree tree;  // only its inputs; the XDG folders are the ones above
    // Pointed at the shared tree again because making the PrivateTree sets XDG folders too; the
    // library must be bound only after this, or the second child would look for the login
    // elsewhere.
    tavelin::testing::PointXdgAt(getenv("SHELL_USER_INFO_TEST_TREE"));
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    ShellResult<UserInfo> info = open_user_info();
    ASSERT_TRUE(info) << info.error();
    EXPECT_FALSE(info.value().user_id);
    LogLines lines;
    ASSERT_TRUE(save_login_user_info(info.value(), Login()));
    EXPECT_EQ(info.value().user_id, "123");
    // The log names the members, never their values.
    EXPECT_EQ(lines
                  .With("1 UserInfo : login info: members: [mv_user, "
                        "mv_token, mv_name]")
                  .size(),
              1u);
    for (const std::string& line : lines.All())
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
    EXPECT_EQ(lines.With("3 UserInfo : save auth ok, user_id: 123").size(), 1u);
    bridge::shutdown_kevda();  // everything on disk
    const std::string stored = AllStoredBytes();
    EXPECT_EQ(stored.find(kToken), std::string::npos);
    EXPECT_EQ(stored.find("mv_token"), std::string::npos);
    // Nor in any other file of the tree: the library's log included.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(
             getenv("SHELL_USER_INFO_TEST_TREE"))) {
      if (!entry.is_regular_file())
        continue;
      std::ifstream file(entry.path(), std::ios::binary);
      std::stringstream text;
      text << file.rdbuf();
      EXPECT_EQ(text.str().find(kToken), std::string::npos) << entry.path();
    }
  });
  RunInChildProcess([&] {
    PrivateTree tree;
    tavelin::testing::PointXdgAt(getenv("SHELL_USER_INFO_TEST_TREE"));
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    LogLines lines;
    ShellResult<UserInfo> info = open_user_info();
    ASSERT_TRUE(info);
    // This process has never seen the login, so the id can only come from the stored record.
    EXPECT_EQ(info.value().user_id, "123");
    EXPECT_EQ(lines.With("3 UserInfo : read user_id:123").size(), 1u);
    std::optional<JsonValue> login = load_user_info(info.value());
    ASSERT_TRUE(login);
    EXPECT_EQ(login->ToCompactString(), Login().ToCompactString());
  });
  // Both children are done with the tree by now. The variable goes too, or a later run in this
  // process would take up a folder that no longer exists.
  std::filesystem::remove_all(root);
  unsetenv("SHELL_USER_INFO_TEST_TREE");
}

TEST(UserInfoTest, ValueThatDoesNotOpenReadsAsSignedOut) {
  RunInChildProcess([] {
    PrivateTree tree;
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    ShellResult<UserInfo> info = open_user_info();
    ASSERT_TRUE(info);
    ASSERT_TRUE(save_login_user_info(info.value(), Login()));
    // The raw handle lets the test write "auth" directly, without the sealing that
    // save_login_user_info does.
    const uint64_t store = info.value().store->lock_ignoring_poison()->handle();
    const std::string good = bridge::zkv_get_value(store, "auth").value();
    const std::string raw = ::util::crypto::Decode64(good);
    // Version byte, nonce and tag take 1 + 12 + 16 = 29 bytes; anything beyond that is cipher
    // text, so a longer value has at least one such byte to change.
    ASSERT_GT(raw.size(), 1u + 12 + 16);
    auto flipped = [&](size_t at) {
      std::string changed = raw;
      // Changes a single bit, the smallest damage possible; on the version byte it turns 1 into 0.
      changed[at] = static_cast<char>(changed[at] ^ 0x01);
      return ::util::crypto::Encode64(changed);
    };
    // The offsets follow the sealed layout: 0 is the version, 1 to 12 the nonce, cipher text
    // starts at 13 (so 1 + 12 + 2 = 15 is its third byte) and the last byte belongs to the tag.
    // The bare JSON has 15 bytes, fewer than the 29 that version, nonce and tag need.
    const struct {
      const char* name;
      std::string value;
      const char* line;  // the Error line, or null for none
    } cases[] = {
        {"cipher byte", flipped(1 + 12 + 2), "auth open failed"},
        {"nonce byte", flipped(3), "auth open failed"},
        {"tag byte", flipped(raw.size() - 1), "auth open failed"},
        {"version", flipped(0), "auth open failed"},
        {"old scrambled form", ::util::crypto::Encode64(R"({"mv_user":"1"})"),
         "auth open failed"},
        {"not base64", "%%%not base64%%%", "decode base64 failed"},
        {"empty", "", nullptr},
    };
    for (const auto& c : cases) {
      ASSERT_TRUE(bridge::zkv_set_value(store, "auth", c.value)) << c.name;
      LogLines lines;
      EXPECT_FALSE(load_user_info(info.value())) << c.name;
      // The empty value has no line to look for; there only the missing result is checked.
      if (c.line) {
        EXPECT_EQ(
            lines
                .With(std::string("5 UserInfo : load_info_internal: ") + c.line)
                .size(),
            1u)
            << c.name;
      }
    }
    // At the next start the same value means nobody is signed in.
    ASSERT_TRUE(bridge::zkv_set_value(store, "auth", flipped(20)));
    // The handle in `store` is not used after this; the reopened store supplies a new one below.
    info.value().store.reset();  // one open store per file
    {
      // The inner block closes this store again before the next open_user_info.
      ShellResult<UserInfo> reopened = open_user_info();
      ASSERT_TRUE(reopened);
      EXPECT_FALSE(reopened.value().user_id);
    }
    info = open_user_info();
    ASSERT_TRUE(info);
    // Another device key: the good value no longer opens.
    const uint64_t again = info.value().store->lock_ignoring_poison()->handle();
    // The untouched value is put back and must open first; only then does the failure after the
    // key change prove that the key is the cause.
    ASSERT_TRUE(bridge::zkv_set_value(again, "auth", good));
    ASSERT_TRUE(load_user_info(info.value()));
    // Nothing is reopened between the two loads, so this also requires that a load goes by the key
    // file as it is now.
    std::ofstream(DeviceKeyFile(), std::ios::trunc)
        << std::string(64, 'b') << "\n";
    EXPECT_FALSE(load_user_info(info.value()));
  });
}

TEST(UserInfoTest, BadLoginAndMissingKeyStoreNothing) {
  RunInChildProcess([] {
    PrivateTree tree;
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    ShellResult<UserInfo> info = open_user_info();
    ASSERT_TRUE(info);
    // In turn: no user id at all, an id that is a number, an array that merely contains the name,
    // and null.
    for (const char* bad : {R"({"mv_token":"t"})", R"({"mv_user":123})",
                            R"(["mv_user"])", "null"}) {
      // A leftover id shows that a refused login clears it rather than leaving the earlier user in
      // place.
      info.value().user_id = "stale";
      EXPECT_EQ(save_login_user_info(info.value(), Json(bad)).error(),
                ShellError::InvalidParam())
          << bad;
      EXPECT_FALSE(info.value().user_id) << bad;
      EXPECT_FALSE(load_user_info(info.value())) << bad;
    }
    // Without a device key nothing is stored, not even in the clear.
    const std::string key_file = DeviceKeyFile();
    std::filesystem::remove(key_file);
    // A folder at the key's path can be neither read nor replaced as a plain file, so no key can
    // be had.
    std::filesystem::create_directories(key_file);  // unreadable as a key
    LogLines lines;
    EXPECT_EQ(save_login_user_info(info.value(), Login()).error(),
              ShellError::Io());
    EXPECT_FALSE(info.value().user_id);
    EXPECT_EQ(lines.With("5 UserInfo : save auth failed, user_id: 123").size(),
              1u);
    const uint64_t store = info.value().store->lock_ignoring_poison()->handle();
    // Looks at the raw value, because load_user_info would also answer none for something stored
    // but unreadable.
    EXPECT_EQ(bridge::zkv_get_value(store, "auth").value(), "");
  });
}

// A record that cannot be made (the disk is full; here its folder is a
// file) leaves the start signed out instead of stopping it; a sign-in once
// the folder can be made opens the record and keeps the login.
TEST(UserInfoTest, ARecordThatCannotBeMadeLeavesTheStartSignedOut) {
  RunInChildProcess([] {
    PrivateTree tree;
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    const std::filesystem::path folder =
        path::resolve_app_dir(path::AppDirKind::kGlobalDatabase).value();
    std::filesystem::remove_all(folder);
    // The parent must exist for the plain file to be written; that file then blocks the making of
    // the folder.
    std::filesystem::create_directories(folder.parent_path());
    std::ofstream(folder) << "not a folder";
    LogLines lines;
    ShellResult<UserInfo> info = open_user_info();
    ASSERT_TRUE(info) << info.error();
    EXPECT_FALSE(info.value().user_id);
    // The store pointer is null here, and load_user_info has to cope with that.
    EXPECT_FALSE(info.value().store);
    EXPECT_FALSE(load_user_info(info.value()));
    EXPECT_EQ(lines.With("5 UserInfo : no sign-in record, going on signed out")
                  .size(),
              1u);

    std::filesystem::remove(folder);
    // `info` still has no store at this point, so saving has to open one itself before it can seal
    // the login.
    ASSERT_TRUE(save_login_user_info(info.value(), Login()));
    EXPECT_EQ(info.value().user_id, "123");
    ShellResult<UserInfo> reopened = open_user_info();
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_EQ(reopened.value().user_id, "123");
  });
}

TEST(UserInfoTest, LogoutRemovesTheStoredLogin) {
  RunInChildProcess([] {
    PrivateTree tree;
    BoundLibrary library(tree);
    ASSERT_TRUE(library.ok());
    // A number 1, no code, another number and the text "1" must all end in the same signed-out
    // state. Each round signs in afresh, since the round before removed the login.
    for (const char* args :
         {R"({"code":1})", R"({})", R"({"code":0})", R"({"code":"1"})"}) {
      ShellResult<UserInfo> info = open_user_info();
      ASSERT_TRUE(info);
      ASSERT_TRUE(save_login_user_info(info.value(), Login()));
      LogLines lines;
      EXPECT_TRUE(remove_user_auth(info.value(), Json(args)));
      EXPECT_FALSE(info.value().user_id);
      EXPECT_EQ(lines.With("3 UserInfo : logout user_id: 123").size(), 1u);
      EXPECT_FALSE(load_user_info(info.value()));
    }
  });
}

// The three conditions are met one at a time: an id without the slot, both together, an empty id,
// and no user information at all. Only both together give "77".
TEST(UserInfoTest, NowStateUserIdNeedsTheSlotAndASignedInUser) {
  EXPECT_EQ(get_now_state_user_id(), "0");
  {
    // The lock is held just for the block, so it is free again when get_now_state_user_id runs.
    auto info = app_user_info().lock();
    **info = UserInfo{std::string("77"), nullptr};
  }
  EXPECT_EQ(get_now_state_user_id(), "0");  // slot still empty
  // Any non-null address fills the slot. This one is not an App, so nothing may reach through it.
  util::set_web_db_app_handle(
      reinterpret_cast<webshell::App*>(&app_user_info()));
  EXPECT_EQ(get_now_state_user_id(), "77");
  {
    // *info is the guard and **info the optional behind it: this changes the id inside, while the
    // reset below empties the optional itself.
    auto info = app_user_info().lock();
    (**info)->user_id = "";
  }
  EXPECT_EQ(get_now_state_user_id(), "0");
  {
    auto info = app_user_info().lock();
    (*info)->reset();
  }
  EXPECT_EQ(get_now_state_user_id(), "0");
  // The slots outlive the test, and a later fill in this process would end it if they stayed full.
  util::testing::clear_app_handle_slots();
  EXPECT_EQ(build_web_kv_result(1, JsonValue("x")).ToCompactString(),
            R"({"code":1,"data":"x","message":""})");
}

}  // namespace
}  // namespace tavelin::user_info
