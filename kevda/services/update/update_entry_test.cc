// The "update_db" store and the entry object's start-up tasks: reads and
// writes through variants, the store across a restart and as the sqlite3
// tool sees it, the old package folder, the stored install result, the
// automatic-relaunch flag and the new-version feature.
#include "kevda/services/update/update_impl.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/variant/variant.h"
#include "kevda/services/update/update_core/update_helper/update_zkv_helper.h"
#include "kevda/services/update/update_test_fixture_for_test.h"

namespace kevda::test {
namespace update_entry_test {
namespace {

namespace fs = std::filesystem;
namespace keys = UPDATE_CORE::zkv_keys;
using base::variant::Variant;
using UPDATE_CORE::UpdateZkvHelper;

Variant Query(const std::string& key, Variant def) {
  Variant query(base::variant::kVariantTypeMap);
  query.Set("key", Variant(key));
  query.Set("def_value", std::move(def));
  return query;
}

class RecordingDelegate : public UPDATE_CORE::Update::IUpdateDelegate {
 public:
  using Update = UPDATE_CORE::Update;
  void OnCheckComplete(const Update::UpdateInfo&,
                       std::function<void(bool)>&&) override {}
  void OnUpdateProgress(Update::ProgressType,
                        int,
                        Update::ProgressStatus) override {}
  void OnDownloadComplete(int, const std::string&) override {}
  void OnUpdateComplete(const Update::UpdatePolicy&,
                        const Update::UpdateResult&,
                        std::function<void(bool)>&&) override {}
  void OnBeforeAutoRestart(int, std::function<void(bool)>&&) override {}
  void OnNewVersionFeature(const Update::NewVersionFeature& f) override {
    features.push_back(f.version + "|" + f.whole_version + "|" +
                       std::to_string(f.policy));
  }
  std::vector<std::string> features;
};

// The entry object lives on the main looper, which runs on a thread of its
// own as in production: the cases call it there. The store guards itself and
// is read and written from the test's thread as well.
class UpdateEntryTest : public UpdateTest {
 protected:
  UpdateEntryTest() : UpdateTest() {}

  // Writes `values` into the store of DataPath(), as a previous run did.
  void Store(const Variant& values) {
    ASSERT_TRUE(
        UpdateZkvHelper::GetInstance()->Init(DataPath() + "/update_db"));
    ASSERT_TRUE(UpdateZkvHelper::UpdateZKVValue(values));
  }
  bool Wait(const std::function<bool()>& done) { return RunUntil(done); }
  void Init(UPDATE_CORE::Update::IUpdateDelegate* delegate = nullptr) {
    OnMain([&] { Entry()->Init(Config(delegate)); });
  }
  // Two start-ups in one task: nothing the first posted runs between them.
  void InitTwice() {
    OnMain([&] {
      Entry()->Init(Config());
      Entry()->Init(Config());  // the next start finds the key empty
    });
  }
};

TEST_F(UpdateEntryTest, StoreReadsAndWritesByTheDefaultsKind) {
  // With no store open (an earlier test of the process may have opened one:
  // a store that cannot be made replaces it with none).
  const std::string not_a_folder = DataPath() + "/not_a_folder";
  std::ofstream(not_a_folder) << "x";
  EXPECT_FALSE(UpdateZkvHelper::GetInstance()->Init(not_a_folder + "/db"));
  Variant out;
  EXPECT_FALSE(UpdateZkvHelper::GetZKVValue(Query("k", Variant(1)), &out));
  EXPECT_EQ(out.AsInteger(), 1);
  EXPECT_FALSE(UpdateZkvHelper::UpdateZKVValue(
      Variant(base::variant::VariantMap{{"k", Variant(true)}})));
  EXPECT_GE(log_.Count("UpdateZkvHelper not init."), 2u);

  ASSERT_TRUE(UpdateZkvHelper::GetInstance()->Init(DataPath() + "/update_db"));
  Variant values(base::variant::kVariantTypeMap);
  values.Set("i32", Variant(static_cast<int32_t>(-7)));
  values.Set("u32", Variant(static_cast<uint32_t>(7)));
  values.Set("u64", Variant(static_cast<uint64_t>(1) << 40));
  values.Set("text", Variant("abc"));
  values.Set("flag", Variant(true));
  values.Set("real", Variant(2.5));
  ASSERT_TRUE(UpdateZkvHelper::UpdateZKVValue(values));

  struct Case {
    const char* key;
    Variant def;
    bool ok;
    Variant expected;
  } cases[] = {
      {"i32", Variant(static_cast<int64_t>(0)), true, Variant(-7)},
      {"u32", Variant(0), true, Variant(7)},
      {"u64", Variant(0), true, Variant(static_cast<int64_t>(1) << 40)},
      {"text", Variant(""), true, Variant("abc")},
      {"flag", Variant(false), true, Variant(true)},
      {"real", Variant(0.0), true, Variant(2.5)},
      {"never", Variant("d"), true, Variant("d")},
      {"text", Variant(5), false, Variant(5)},
      {"flag", Variant("x"), false, Variant("x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Variant got;
    EXPECT_EQ(UpdateZkvHelper::GetZKVValue(Query(c.key, c.def), &got), c.ok);
    EXPECT_EQ(got, c.expected) << got.ToString();
  }
  // The stored kind names the expectation.
  EXPECT_EQ(log_.Count("expected type string, got: 5"), 1u);
  EXPECT_EQ(log_.Count("expected type boolean, got: "), 1u);

  // The key as text: the default is what `out` holds.
  Variant by_text("zz");
  EXPECT_TRUE(UpdateZkvHelper::GetZKVValue(Variant("text"), &by_text));
  EXPECT_EQ(by_text.AsStr(), "abc");
  EXPECT_FALSE(UpdateZkvHelper::GetZKVValue(Variant(3), &by_text));
  EXPECT_EQ(log_.Count("illegal param type"), 1u);

  // An array stops the writes; the entries before it stay written.
  Variant mixed(base::variant::kVariantTypeMap);
  mixed.Set("b1", Variant(true));
  mixed.Set("s1", Variant("s"));
  mixed.Set("a1", Variant(base::variant::kVariantTypeArray));
  mixed.Set("after", Variant("t"));
  EXPECT_FALSE(UpdateZkvHelper::UpdateZKVValue(mixed));
  EXPECT_EQ(log_.Count("unsupported type: key = a1"), 1u);
  EXPECT_TRUE(UPDATE_CORE::ReadZkvBool("b1"));
  EXPECT_EQ(UPDATE_CORE::ReadZkvString("s1"), "s");
  EXPECT_EQ(UPDATE_CORE::ReadZkvString("after", "none"), "none");

  // A restart: a fresh store on the same file reads the same values; a
  // second path takes over.
  ASSERT_TRUE(UpdateZkvHelper::GetInstance()->Init(DataPath() + "/update_db"));
  EXPECT_EQ(UPDATE_CORE::ReadZkvInt64("i32"), -7);
  ASSERT_TRUE(UpdateZkvHelper::GetInstance()->Init(DataPath() + "/other_db"));
  EXPECT_EQ(UPDATE_CORE::ReadZkvInt64("i32", 9), 9);

  // The file is an SQLite database that the tool reads.
  const std::string dump = log_.temp().Path("dump.txt");
  ASSERT_EQ(std::system(("sqlite3 '" + DataPath() + "/update_db' .dump > '" +
                         dump + "'")
                            .c_str()),
            0);
  std::ifstream in(dump);
  const std::string text((std::istreambuf_iterator<char>(in)),
                         std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("i32"), std::string::npos);

  // A store that cannot open (its folder is a file) holds none.
  std::ofstream(log_.temp().Path("plain")) << "x";
  EXPECT_FALSE(UpdateZkvHelper::GetInstance()->Init(
      log_.temp().Path("plain/update_db")));
  EXPECT_FALSE(UpdateZkvHelper::GetZKVValue(Query("i32", Variant(0)), &out));
}

TEST_F(UpdateEntryTest, StartUpRemovesOnlyThePackageFolder) {
  const std::string user_dir = log_.temp().Path("xdg/home/Documents");
  const std::string link_dir = TempPath() + "/link";
  struct Case {
    const char* name;
    std::string stored_path;
    std::string folder;  // what the stored path's folder is
    bool removed;
  } cases[] = {
      {"package folder", PackageDir() + "/tavelin.zip", PackageDir(), true},
      {"a user's folder", user_dir + "/report.pdf", user_dir, false},
      {"the temporary folder", TempPath() + "/x.zip", TempPath(), false},
      {"climbing out", PackageDir() + "/../../../home/Documents/x", user_dir,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(PackageDir());
    fs::create_directories(user_dir);
    std::ofstream(PackageDir() + "/tavelin.zip") << "zip";
    std::ofstream(user_dir + "/report.pdf") << "pdf";
    Variant values(base::variant::kVariantTypeMap);
    values.Set(keys::kPackagePath, Variant(c.stored_path));
    values.Set(keys::kPackageVersion, Variant("2.1.0"));
    values.Set(keys::kPackageMd5, Variant("abc"));
    values.Set(keys::kPackageSize, Variant("3"));
    Store(values);
    Init();
    for (const char* key : {keys::kPackagePath, keys::kPackageVersion,
                            keys::kPackageMd5, keys::kPackageSize}) {
      EXPECT_EQ(UPDATE_CORE::ReadZkvString(key, "x"), "") << key;
    }
    if (c.removed) {
      EXPECT_TRUE(Wait([&] { return !fs::exists(c.folder); }));
    } else {
      RunMain();
      EXPECT_TRUE(fs::exists(c.folder + "/" +
                             fs::path(c.stored_path).filename().string()) ||
                  fs::exists(c.folder));
      EXPECT_TRUE(fs::exists(user_dir + "/report.pdf"));
    }
    EXPECT_TRUE(fs::exists(TempPath()));
  }

  // A symbolic link in the package folder's place is not followed.
  fs::remove_all(PackageDir());
  fs::create_symlink(user_dir, PackageDir());
  Store(Variant(base::variant::VariantMap{
      {keys::kPackagePath, Variant(PackageDir() + "/report.pdf")}}));
  Init();
  RunMain();
  EXPECT_TRUE(fs::exists(user_dir + "/report.pdf"));
  (void)link_dir;
}

TEST_F(UpdateEntryTest, StoredInstallResultIsReportedOnceUnlessSilent) {
  struct Case {
    const char* name;
    std::string stored;
    size_t reports;
  } cases[] = {
      {"failed, optional",
       R"({"result":"failed","error_description":"e","update_version":"2.1",)"
       R"("policy":"2"})",
       1},
      {"silent", R"({"result":"success","policy":"4"})", 0},
      {"no result", R"({"result":"","policy":"1"})", 0},
      {"not json", "{broken", 0},
      {"an array", "[1]", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(EventsMutex());
      Events().clear();
    }
    Store(Variant(base::variant::VariantMap{
        {keys::kLastInstallResult, Variant(c.stored)}}));
    InitTwice();
    RunMain();
    const std::vector<ReportedEvent> events =
        EventsOf("e#upgrade_app_install_result");
    ASSERT_EQ(events.size(), c.reports);
    if (c.reports) {
      const std::unordered_map<std::string, std::string> expected = {
          {"MV501", "failed"},
          {"MV502", "2.1"},
          {"MV504", "2"},
          {"MV507", "e"}};
      for (const auto& [name, value] : expected)
        EXPECT_EQ(events[0].params.at(name), value) << name;
      EXPECT_EQ(events[0].params.count("MV503"), 0u);
    }
    EXPECT_EQ(UPDATE_CORE::ReadZkvString(keys::kLastInstallResult, "x"), "");
  }
}

TEST_F(UpdateEntryTest, AutoRelaunchFlagIsReportedOnce) {
  Store(Variant(
      base::variant::VariantMap{{keys::kAutoRelaunchFlag, Variant(true)}}));
  InitTwice();
  RunMain();
  EXPECT_EQ(EventsOf("e#upgrade_silent_upgrade_auto_relaunch").size(), 1u);
  EXPECT_FALSE(UPDATE_CORE::ReadZkvBool(keys::kAutoRelaunchFlag, true));
}

TEST_F(UpdateEntryTest, NewVersionFeatureIsDeliveredOnceForTheRunningVersion) {
  const std::string good =
      R"({"policy":2,"version":"2.0.0","whole_version":"2.0.0.1",)"
      R"("brief_description":"b","description":"d"})";
  struct Case {
    const char* name;
    std::string stored;
    UPDATE_CORE::Update::CheckUpdateFrom from;
    std::vector<std::string> delivered;
    bool kept;
  } cases[] = {
      {"running version",
       good,
       UPDATE_CORE::Update::kCheckFromStartup,
       {"2.0.0|2.0.0.1|2"},
       false},
      {"other source", good, UPDATE_CORE::Update::kCheckFromPage, {}, true},
      {"other version",
       R"({"policy":2,"version":"1.9","whole_version":"w",)"
       R"("brief_description":"b","description":"d"})",
       UPDATE_CORE::Update::kCheckFromStartup,
       {},
       false},
      {"policy 0",
       R"({"policy":0,"version":"2.0.0","whole_version":"w",)"
       R"("brief_description":"b","description":"d"})",
       UPDATE_CORE::Update::kCheckFromStartup,
       {},
       false},
      {"no description",
       R"({"policy":1,"version":"2.0.0","whole_version":"w",)"
       R"("brief_description":"b","description":""})",
       UPDATE_CORE::Update::kCheckFromStartup,
       {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDelegate delegate;
    Store(Variant(base::variant::VariantMap{
        {keys::kNewVersionFeatureInfo, Variant(c.stored)}}));
    // Heard on the main looper, read here once its task is done.
    std::vector<std::string> features;
    std::string last_call;
    OnMain([&] {
      Entry()->Init(Config(&delegate));
      Entry()->StartCheckUpdate(c.from);
      Entry()->StartCheckUpdate(c.from);
      features = delegate.features;
      last_call = core_->calls.empty() ? "" : core_->calls.back();
    });
    EXPECT_EQ(features, c.delivered);
    EXPECT_EQ(
        UPDATE_CORE::ReadZkvString(keys::kNewVersionFeatureInfo) == c.stored,
        c.kept);
    EXPECT_EQ(last_call, "check " + std::to_string(c.from));
    OnMain([] { Entry()->Uninit(); });
  }
  // Without a delegate the feature is lost with an error line.
  Store(Variant(base::variant::VariantMap{
      {keys::kNewVersionFeatureInfo, Variant(good)}}));
  OnMain([&] {
    Entry()->Init(Config());
    Entry()->StartCheckUpdate(UPDATE_CORE::Update::kCheckFromStartup);
  });
  EXPECT_EQ(log_.Count("update_delegate_ is null"), 1u);
}

}  // namespace
}  // namespace update_entry_test
}  // namespace kevda::test
