/*
 * Exercises the service inside a running runtime, with real store files below a temporary data
 * root, and checks path resolving and language tags directly as plain functions. The fixture sets
 * the root, starts the runtime and fetches the service; the tests then open stores by path and
 * look at returned values, the file system and the captured log. Language tests poll the
 * localization service, because they watch for the effect of a write and not for a return value.
 */
#include "kevda/services/zkv/zkv_biz_service_impl.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper_test_util.h"
#include "base/zkv/zkv.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"
#include "kevda/services/common/common_config.h"
#include "kevda/services/localization/localization_service.h"

namespace kevda {
namespace {

namespace fs = std::filesystem;

// A running runtime whose data root is a fresh folder of the log capture.
class ZkvBizServiceTest : public ::testing::Test {
 protected:
  ZkvBizServiceTest() : log_(false) {
    root_ = log_.temp().Path("root");
    fs::create_directories(root_);
    // The root is configured before the runtime starts, so that whatever reads it during the start
    // already sees the temporary folder.
    Config::Instance()->SetStringConfig("dkey_root_data_dir", root_);
    test::StartRuntimeForTest(log_);
    service_ = QueryZkvBizService();
  }
  // The runtime is shut down in the destructor's body, before the members go, so the log capture
  // and its folder outlast every service.
  ~ZkvBizServiceTest() override { Runtime::ShutdownRuntime(); }

  std::string InRoot(const std::string& child) const {
    return root_ + "/" + child;
  }

  test::LogCaptureForTest log_;
  std::string root_;
  ZkvBizService* service_ = nullptr;
};

TEST_F(ZkvBizServiceTest, TypedValuesRoundTripAndOnePathHasOneHandle) {
  ASSERT_NE(service_, nullptr);
  const std::string path = InRoot("Global/Database/store");
  uint64_t handle = service_->CreateZKV(path.c_str(), nullptr);
  ASSERT_NE(handle, 0u);
  // The text of the path is identical, so the table answers with the open entry and no second
  // store is opened.
  EXPECT_EQ(service_->CreateZKV(path.c_str(), nullptr), handle);

  service_->ZKVSetString(handle, "s", "text");
  service_->ZKVSetInt64(handle, "i", -5);
  service_->ZKVSetDouble(handle, "d", 2.5);
  service_->ZKVSetBool(handle, "b", true);
  EXPECT_EQ(service_->ZKVGetString(handle, "s", "x"), "text");
  EXPECT_EQ(service_->ZKVGetInt64(handle, "i", 0), -5);
  EXPECT_EQ(service_->ZKVGetDouble(handle, "d", 0), 2.5);
  EXPECT_TRUE(service_->ZKVGetBool(handle, "b", false));
  // An absent key with a null default reads as the empty text, not as a null string.
  EXPECT_EQ(service_->ZKVGetString(handle, "absent", nullptr), "");
  EXPECT_TRUE(service_->ZKVHas(handle, "s"));
  EXPECT_TRUE(service_->ZKVRemove(handle, "s"));
  EXPECT_FALSE(service_->ZKVHas(handle, "s"));
  service_->DestroyZKV(handle);

  // Reopened: a new handle, the stored values are still there.
  uint64_t again = service_->CreateZKV(path.c_str(), nullptr);
  // The counter only goes up, so the reopened store cannot get the old number; the value read next
  // must therefore have come from the file.
  EXPECT_NE(again, handle);
  EXPECT_EQ(service_->ZKVGetInt64(again, "i", 0), -5);
}

// A released or invented handle is only ever looked up, never read as an
// address: it behaves as an empty store, and closing twice is harmless.
TEST_F(ZkvBizServiceTest, StaleAndInventedHandlesReadAsEmpty) {
  const std::string path = InRoot("Global/Database/stale");
  uint64_t handle = service_->CreateZKV(path.c_str(), nullptr);
  ASSERT_NE(handle, 0u);
  service_->ZKVSetString(handle, "k", "v");
  service_->DestroyZKV(handle);
  // The second call finds no entry and only logs.
  service_->DestroyZKV(handle);
  // A released handle, one not issued yet, the null handle, a real address and an arbitrary large
  // number: all must fail the lookup in the same way.
  const uint64_t invented[] = {handle, handle + 1000, 0,
                               reinterpret_cast<uint64_t>(&handle),
                               0xdeadbeefdeadbeefull};
  for (uint64_t h : invented) {
    SCOPED_TRACE(h);
    EXPECT_EQ(service_->ZKVGetString(h, "k", "default"), "default");
    EXPECT_EQ(service_->ZKVGetInt64(h, "k", 7), 7);
    EXPECT_FALSE(service_->ZKVHas(h, "k"));
    EXPECT_FALSE(service_->ZKVRemove(h, "k"));
    // This write has to be dropped; the last check of the test still reads "v" under the same key.
    service_->ZKVSetBool(h, "k", true);
    service_->DestroyZKV(h);
  }
  // A new store never gets a released handle back.
  uint64_t next = service_->CreateZKV(path.c_str(), nullptr);
  EXPECT_NE(next, handle);
  EXPECT_EQ(service_->ZKVGetString(handle, "k", "default"), "default");
  EXPECT_EQ(service_->ZKVGetString(next, "k", "default"), "v");
}

TEST_F(ZkvBizServiceTest, OnlyPathsInsideTheDataRootAreOpened) {
  // The folder is a sibling of the root, so "Global/../../outside/esc" climbs from Global to the
  // root, then to the common parent, and ends in it.
  const std::string outside = log_.temp().Path("outside");
  fs::create_directories(outside);
  fs::create_directories(InRoot("Global/Database"));
  // The first link leads to an existing folder and is resolved to a path outside. The second has
  // no target, so it stays unresolved and must be caught by the separate link check.
  fs::create_symlink(outside, InRoot("link_out"));
  fs::create_symlink(outside + "/target", InRoot("dangling"));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  const struct {
    const char* what;
    std::string path;
    bool opened;
  } cases[] = {
      {"inside", InRoot("Global/Database/ok"), true},
      {"inside after ..", InRoot("Global/Database/../Database/ok2"), true},
      {"bare name", "bare_store", false},
      {"relative", "Global/Database/rel", false},
      {"empty", "", false},
      {"escapes with ..", InRoot("Global/../../outside/esc"), false},
      {"absolute outside", outside + "/abs", false},
      {"through a symlinked folder", InRoot("link_out/via_link"), false},
      {"a dangling link", InRoot("dangling"), false},
      {"the root itself", root_, false},
      {"a sibling sharing the prefix", root_ + "x/store", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    uint64_t handle = service_->CreateZKV(c.path.c_str(), nullptr);
    EXPECT_EQ(handle != 0, c.opened);
    // Closing at once keeps each row independent of the entries left by earlier ones.
    if (handle != 0)
      service_->DestroyZKV(handle);
  }
  EXPECT_EQ(service_->CreateZKV(nullptr, nullptr), 0u);
  // A refusal has to come before a file is created, so neither the outside folder nor the working
  // directory may have gained anything.
  EXPECT_TRUE(fs::is_empty(outside + "/"));
  EXPECT_FALSE(fs::exists(std::string(cwd) + "/bare_store"));
  EXPECT_FALSE(fs::exists(outside + "/target"));
  // Nine rows of the table are refused and log this text, so eight is a lower bound. The null path
  // logs a different line and does not count.
  EXPECT_GE(log_.Count("not inside the data root"), 8u);
  // Store paths name the user's home: lines show them below the root and
  // mask any other.
  EXPECT_GE(log_.Count("<root>/Global/Database/ok"), 1u);
  EXPECT_EQ(log_.Text().find(outside + "/abs"), std::string::npos);
  EXPECT_EQ(log_.Text().find(InRoot("Global/Database/ok")), std::string::npos);
}

// A path inside the root that no store can open: no handle, no entry, and
// the failure line with the null handle.
TEST_F(ZkvBizServiceTest, AStoreThatCannotOpenGivesNoHandle) {
  // A folder stands where the store's file would go: the path passes the check against the root,
  // and the failure comes from opening it.
  fs::create_directories(InRoot("Global/Database/a_folder"));
  EXPECT_EQ(
      service_->CreateZKV(InRoot("Global/Database/a_folder").c_str(), nullptr),
      0u);
  EXPECT_EQ(log_.Count("zkv create failed, not cache zkv ptr, zkv ptr:0,"
                       "file_path:<root>/Global/Database/a_folder"),
            1u);
  // Not registered: asked again, it is tried again.
  EXPECT_EQ(
      service_->CreateZKV(InRoot("Global/Database/a_folder").c_str(), nullptr),
      0u);
  // This line is logged only when an entry for the path is found, so its absence shows that the
  // failed open left none.
  EXPECT_EQ(log_.Count("zkv already open"), 0u);
}

TEST(ZkvStorePathTest, NothingIsInsideAnUnknownRoot) {
  // The first call fails on the empty root alone, as its path is absolute. The second has a usable
  // root and fails because the path is relative.
  EXPECT_EQ(ResolveStorePathInside("", "/tmp/store"), "");
  EXPECT_EQ(ResolveStorePathInside("/", "relative"), "");
}

TEST_F(ZkvBizServiceTest, NullTextsAreRefusedAndValuesStayOutOfTheLog) {
  uint64_t handle =
      service_->CreateZKV(InRoot("Global/Database/nulls").c_str(), nullptr);
  ASSERT_NE(handle, 0u);
  service_->ZKVSetString(handle, nullptr, "v");
  service_->ZKVSetString(handle, "k", nullptr);
  service_->ZKVSetBool(handle, nullptr, true);
  EXPECT_FALSE(service_->ZKVHas(handle, nullptr));
  EXPECT_FALSE(service_->ZKVRemove(handle, nullptr));
  EXPECT_EQ(service_->ZKVGetString(handle, nullptr, nullptr), "");
  // The null value was refused before reaching the store, so the key was not created with an empty
  // text.
  EXPECT_FALSE(service_->ZKVHas(handle, "k"));

  const char kSecret[] = "{\"token\":\"secret-sign-in-4711\"}";
  service_->ZKVSetString(handle, "auth", kSecret);
  EXPECT_EQ(service_->ZKVGetString(handle, "auth", ""), kSecret);
  // No store has this handle, so the value now passes through the refusal line as well, which must
  // also show only its length.
  service_->ZKVSetString(12345, "auth", kSecret);
  std::string text = log_.Text();
  EXPECT_EQ(text.find("secret-sign-in-4711"), std::string::npos);
  // The text is 31 characters long: 10 up to the start of the token's value, 19 for the value and
  // 2 to close.
  EXPECT_NE(text.find("key:auth,value:(31)"), std::string::npos);
}

TEST(ZkvLanguageTest, StoredAndSystemLanguagesAreNormalised) {
  const struct {
    const char* tag;
    const char* system;
    const char* handed_on;
  } cases[] = {
      {"en", "", "en-US"},          {"en-US", "", "en-US"},
      {"zh-HK", "", "zh-HK"},       {"fr-FR", "", "fr-FR"},
      {"system", "fr-FR", "zh-HK"}, {"system", "zh-TW", "zh-CN"},
      {"system", "zh-HK", "zh-HK"}, {"system", "en-GB", "en-US"},
      {"Language", "", "Language"},
  };
  // "en" is changed only as a whole tag, which is why "en-US" passes through. "zh-TW" contains
  // "zh" without "HK" and gives "zh-CN"; "fr-FR" contains neither "zh" nor "en" and ends at
  // "zh-HK".
  for (const auto& c : cases)
    EXPECT_EQ(NormalizeLanguageTag(c.tag, c.system), c.handed_on) << c.tag;
}

// The language saved in the store "common" is applied at start, normalised.
TEST_F(ZkvBizServiceTest, StartAppliesTheStoredLanguage) {
  // Joined in the same way as in InitZqvConfig, so both use the same path text and share one entry
  // while it is open.
  const std::string common = Config::Instance()->GetDatabaseDir() + "common";
  uint64_t handle = service_->CreateZKV(common.c_str(), nullptr);
  ASSERT_NE(handle, 0u);
  service_->ZKVSetString(handle, "language", "en");
  LocalizationService* localization = QueryLocalizationService();
  ASSERT_NE(localization, nullptr);
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return localization->GetCurrentLanguageTag() == "en-US"; }));
  service_->ZKVSetString(handle, "language", "zh-HK");
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return localization->GetCurrentLanguageTag() == "zh-HK"; }));
  // Written by an earlier run as "en": the start hands on "en-US".
  service_->DestroyZKV(handle);
  {
    // Written through the base library, past the service, so the write itself applies no language.
    // The tag is still "zh-HK", and only InitZqvConfig can turn it into "en-US". The inner block
    // closes this store before the service opens the file again.
    auto store = base::zkv::ZKV::Create(
        common, base::zkv::ZKVVersionConfig::
                    KeepOldVersionAndUseLatestVersionForNewFile());
    ASSERT_TRUE(store);
    store->SetString("language", "en");
  }
  service_->InitZqvConfig();
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return localization->GetCurrentLanguageTag() == "en-US"; }));
}

TEST_F(ZkvBizServiceTest, WithoutAStoredLanguageTheSessionLocaleDecides) {
  auto* localization =
      dynamic_cast<LocalizationServiceImpl*>(QueryLocalizationService());
  ASSERT_NE(localization, nullptr);
  // The tag starts as "zh-CN": an English session must change it.
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  // The values are copied into strings, because the pointer from getenv may not be used once the
  // variable is changed. An unset variable is kept apart from an empty one so that both can be
  // restored exactly.
  std::vector<Saved> saved;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = getenv(name);
    saved.push_back(
        {name, value ? std::optional<std::string>(value) : std::nullopt});
    unsetenv(name);
  }
  // LC_ALL and LC_MESSAGES take precedence over LANG, so LANG decides only once they are unset.
  // "en_GB.UTF-8" contains "en" and leads to "en-US".
  setenv("LANG", "en_GB.UTF-8", 1);
  service_->InitZqvConfig();
  // A failed EXPECT lets the test go on, so the environment is restored for later tests even then.
  EXPECT_TRUE(base::threading::test::WaitUntil(
      [&] { return localization->GetCurrentLanguageTag() == "en-US"; }));
  for (const Saved& s : saved) {
    if (s.value)
      setenv(s.name.c_str(), s.value->c_str(), 1);
    else
      unsetenv(s.name.c_str());
  }
}

TEST_F(ZkvBizServiceTest, ThreadsOpenUseAndCloseStoresTogether) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      // Threads 0 and 2 share one path and threads 1 and 3 the other, so each store is opened and
      // closed by two threads at once.
      const std::string path =
          InRoot("Global/Database/thread" + std::to_string(t % 2));
      for (int n = 0; n < 20; ++n) {
        uint64_t handle = service_->CreateZKV(path.c_str(), nullptr);
        service_->ZKVSetInt64(handle, "n", n);
        service_->ZKVGetInt64(handle, "n", 0);
        // Closes at n = 4, 9, 14 and 19, possibly while the other thread still holds the same
        // handle and is about to use it.
        if (n % 5 == 4)
          service_->DestroyZKV(handle);
      }
    });
  }
  for (auto& thread : threads)
    thread.join();
  uint64_t handle =
      service_->CreateZKV(InRoot("Global/Database/thread0").c_str(), nullptr);
  // Writes through a handle another thread closed are dropped; whatever
  // survived is one of the values written.
  int64_t last = service_->ZKVGetInt64(handle, "n", -1);
  EXPECT_GE(last, 0);
  EXPECT_LE(last, 19);
}

}  // namespace
}  // namespace kevda
