// Notices of a downloaded content package: what is accepted, and what is
// refused without ending the process.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "appstate/app_state.h"
#include "base/file/file_zipper.h"
#include "base/threading/looper_test_util.h"
#include "bridge/biz_model.h"
#include "bridge/dynamic_resource.h"
#include "content/content_loader.h"
#include "content/content_updater.h"
#include "tavelin/build_info.h"
#include "util/core_test_support.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"
#include "util/thread_name.h"

namespace tavelin::content {
namespace {

namespace fs = std::filesystem;
using base::threading::test::WaitUntil;
using ::util::crypto::Encode64;
using ::util::crypto::test::MinisignKeyPair;

// Every case gets a fresh temporary folder and two key pairs. Only key_ is set as the content
// public key, so a signature by other_ is well formed and must still be refused. Packages made by
// the helpers live under root_ and go with it in TearDown.
class ContentNoticeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern_path =
        (std::filesystem::temp_directory_path() / "content_notice_XXXXXX")
            .string();
    // mkdtemp writes the chosen name over the X's in place, so it needs a writable buffer; root_
    // takes its copy only after that.
    char* pattern = pattern_path.data();
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    key_ = MinisignKeyPair::Make(root_.string(), "key");
    other_ = MinisignKeyPair::Make(root_.string(), "other");
    ASSERT_TRUE(key_.ok() && other_.ok()) << "minisign made no keys";
    // The key is held for the whole process, not for the fixture, and is given in Base64, as the
    // signatures in extra_data are.
    set_content_public_key(Encode64(key_.PublicText()));
  }
  void TearDown() override {
    // An empty key still counts as a key that was set: content_public_key() returns it and does
    // not ask the library, so a check after this case ends with "no public key is configured".
    set_content_public_key("");
    // With an error_code a failed removal is ignored and does not throw out of TearDown.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // content.pkg of package version `version`, in its own folder; with
  // `filler` bytes that do not compress, a package that takes a while to
  // read.
  std::string Package(const std::string& version, size_t filler = 0) {
    // The folder carries the version, since every package has the same file name, content.pkg:
    // versions 7 and 8 lie side by side as v7/content.pkg and v8/content.pkg.
    const fs::path dir = root_ / ("v" + version);
    fs::create_directories(dir / "src");
    std::ofstream(dir / "src" / "version.json")
        << "{\"pkg_version\":\"" << version << "\"}";
    std::ofstream(dir / "src" / "index.html") << "<p>" << version;
    base::file::FileZipper::Request request;
    request.zip_path = (dir / "content.pkg").string();
    request.files = {(dir / "src" / "version.json").string(),
                     (dir / "src" / "index.html").string()};
    if (filler > 0) {
      // Seeded with the size, so the same `filler` gives the same bytes in each run.
      std::mt19937_64 noise(filler);
      std::string bytes(filler, '\0');
      for (char& byte : bytes)
        byte = static_cast<char>(noise());
      std::ofstream(dir / "src" / "media.bin", std::ios::binary) << bytes;
      request.files.push_back((dir / "src" / "media.bin").string());
    }
    // An EXPECT, because gtest's ASSERT macros return without a value and this method returns a
    // path.
    EXPECT_EQ(base::file::ZipFiles(request), 0);
    return request.zip_path;
  }

  // extra_data with the Base64 of a signature of `path`.
  std::string Signed(const std::string& path,
                     const std::string& comment,
                     const MinisignKeyPair* by = nullptr) {
    // Without `by` the signature is made with key_, the one the check accepts. Base64 has no
    // quotes or backslashes, so the result goes between JSON quotes without escaping.
    const std::string sig =
        (by ? *by : key_)
            .Sign(path, false, comment, (root_ / "content.minisig").string());
    EXPECT_FALSE(sig.empty());
    return R"({"signature":")" + Encode64(sig) + "\"}";
  }

  // The signed comment that binds a package: name:value fields parted by tabs, the same three that
  // verify_content_signature expects. Changing one argument gives a signature that is valid in
  // itself but made for something else, as Bound("9") for package 8.
  static std::string Bound(
      const std::string& pkg_version,
      const std::string& app_version = build_info::kAppFullVersion) {
    return "pkg_version:" + pkg_version + "\tapp_version:" + app_version +
           "\tfile:content.pkg";
  }

  // Only version_data is filled in, because accept_content_notice reads nothing but pkg_version
  // from the current content.
  static records::ContentInfo Current(const std::string& pkg_version) {
    records::ContentInfo info;
    const std::string data = "{\"pkg_version\":\"" + pkg_version + "\"}";
    info.version_data.ParseFromJson(data.c_str(), data.size());
    return info;
  }

  // Also passed as the unzipped folder of the notices.
  fs::path root_;
  MinisignKeyPair key_, other_;
  testing::LogLines log_;
};

// Calls accept_content_notice directly, with no worker in between. Its checks run in a fixed order
// (file, version, signature, stored record, newer than current), so a case must pass all the
// earlier ones to reach the refusal it names: the package that is not newer is therefore properly
// signed and bound.
TEST_F(ContentNoticeTest, AcceptsOnlyASignedBoundNewerPackage) {
  const std::string v8 = Package("8");
  const std::string v7 = Package("7");
  // Refused when it is opened, before any signature is looked at, so its case can leave extra_data
  // empty.
  const std::string not_a_package = (root_ / "broken.pkg").string();
  std::ofstream(not_a_package) << "not a zip archive";

  struct Case {
    const char* name;
    std::string path;
    std::string extra_data;
    std::optional<records::ContentInfo> current;
    // Looked for as a part of the error's text, so a case can stop before what varies, such as the
    // path after "res_path: ".
    const char* refusal;  // null: accepted
  };
  const std::vector<Case> cases = {
      {"signed, bound and newer", v8, Signed(v8, Bound("8")), Current("7"),
       nullptr},
      {"no current content to compare with", v8, Signed(v8, Bound("8")),
       std::nullopt, nullptr},
      {"unsigned", v8, "", Current("7"),
       "content signature invalid: the package is not signed"},
      {"extra data that is not JSON", v8, "{signature", Current("7"),
       "content signature invalid: the package is not signed"},
      {"signed with another key", v8, Signed(v8, Bound("8"), &other_),
       Current("7"), "content signature invalid: the signature was made"},
      {"signed as another package version", v8, Signed(v8, Bound("9")),
       Current("7"),
       "content signature invalid: the package was signed with "
       "pkg_version"},
      {"signed for another shell version", v8, Signed(v8, Bound("8", "0.0.1")),
       Current("7"),
       "content signature invalid: the package was signed with app_version"},
      {"another package's signature", v8, Signed(v7, Bound("8")), Current("7"),
       "content signature invalid: signature verification"},
      {"not newer than what is served", v7, Signed(v7, Bound("7")),
       Current("7"),
       "current content is greater or equal than update version, update "
       "version: 7, current version: 7"},
      // Before, the check opened the loader, which falls back to the
      // installed package and ends the process when there is none.
      {"a file that is no package", not_a_package, "", Current("7"),
       "content file invalid, res_path: "},
      {"a file that is gone", (root_ / "gone.pkg").string(), "", Current("7"),
       "content file invalid, res_path: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The md5 is no digest of the file. Acceptance only copies it into the record; the comparison
    // with the file is made by choose_content_info.
    bridge::DynamicResourceNotice notice{
        "web_content_pkg", c.path, root_.string(), "d41d8cd9", c.extra_data};
    ShellResult<records::ContentInfo> accepted =
        accept_content_notice(notice, build_info::kAppFullVersion, c.current);
    if (!c.refusal) {
      // An ASSERT, as value() is read right after it; a failure here ends the whole test, not just
      // this case.
      ASSERT_TRUE(accepted.ok()) << accepted.error().Display();
      EXPECT_EQ(accepted.value().pkg_path, c.path);
      EXPECT_EQ(accepted.value().md5, "d41d8cd9");
      // Both accepted cases use package 8, and the version comes from the version.json inside it,
      // not from the notice.
      EXPECT_EQ(get_pkg_version(accepted.value()).value(), "8");
      EXPECT_FALSE(accepted.value().signature.empty());
      // The record the next start checks carries the signature.
      EXPECT_TRUE(accepted.value().ToJson()["signature"].IsString());
    } else {
      ASSERT_FALSE(accepted.ok());
      EXPECT_NE(accepted.error().Display().find(c.refusal), std::string::npos)
          << accepted.error().Display();
    }
  }
}

TEST_F(ContentNoticeTest, NoticesReachTheirReceivers) {
  std::vector<bridge::DynamicResourceNotice> content, pages;
  // The handlers write to local vectors by reference, so they have to be taken away before the
  // test returns.
  bridge::set_dynamic_resource_handlers(
      [&](const bridge::DynamicResourceNotice& n) { content.push_back(n); },
      [&](const bridge::DynamicResourceNotice& n) { pages.push_back(n); });
  bridge::on_dynamic_resource_updated("emoji_pack", "/r/e.zip", "/r/e", "ab",
                                      nullptr);
  bridge::on_dynamic_resource_updated("web_content_pkg", "/r/c.pkg", "/r/c",
                                      "cd", "{\"signature\":\"x\"}");
  // Text that is not UTF-8 is no notice at all; extra data that is not is
  // left out.
  bridge::on_dynamic_resource_updated("bad\xff", "/r", "/r", "ef", nullptr);
  bridge::on_dynamic_resource_updated("emoji_pack", "/r/e.zip", "/r/e", "ab",
                                      "\xc3");
  // From here on there is no receiver, and the notice that follows must end as a log line, not as
  // a call.
  bridge::set_dynamic_resource_handlers(nullptr, nullptr);
  bridge::on_dynamic_resource_updated("emoji_pack", "/r", "/r", "ab", "");

  // Of the three emoji_pack notices the first and the one with broken extra data arrive; the third
  // came after the handlers were removed.
  ASSERT_EQ(pages.size(), 2u);
  EXPECT_EQ(pages[0].res_id, "emoji_pack");
  EXPECT_EQ(pages[0].extra_data, "");
  EXPECT_EQ(pages[1].extra_data, "");
  // The page gets a string for every member, even for extra_data that was delivered as null.
  const base::json::JsonValue payload =
      bridge::dynamic_resource_event_payload(pages[0]);
  for (const char* member :
       {"res_id", "res_path", "unzipped_folder", "md5", "extra_data"})
    EXPECT_TRUE(payload[member].IsString()) << member;
  ASSERT_EQ(content.size(), 1u);
  EXPECT_EQ(content[0].extra_data, "{\"signature\":\"x\"}");
  EXPECT_FALSE(
      log_.With("dynamic resource notice dropped: no receiver for emoji_pack")
          .empty());
}

// The library's delivery must not wait: it hands a content package on and
// returns, and the check, which reads the whole file, runs on the checker's
// worker. Notices are judged in the order they came.
TEST_F(ContentNoticeTest, DeliveryReturnsBeforeTheCheckEnds) {
  // 16 MiB of noise make the first check slow. If the two checks ran side by side, the small
  // second package would be refused first and the order test below would fail.
  const std::string large = Package("8", size_t{16} << 20);
  const std::string unsigned_small = Package("9");
  appstate::AppState state(user_info::UserInfo{});
  // With 7 as the current content, package 8 is newer and can be accepted.
  set_content_version_info(state, Current("7"));
  init_dynamic_resource_handlers(state);

  // The signed text is a temporary that is gone when this call returns, while the check runs
  // later, so the delivery has to keep its own copy of the notice.
  bridge::on_dynamic_resource_updated("web_content_pkg", large.c_str(),
                                      root_.c_str(), "d41d8cd9",
                                      Signed(large, Bound("8")).c_str());
  bridge::on_dynamic_resource_updated("web_content_pkg", unsigned_small.c_str(),
                                      root_.c_str(), "e5a1b2c3", "");
  // Notices are delivered from this thread, so its name tells lines written during delivery from
  // lines written by the worker.
  const std::string here = util::current_thread_name();
  // Each check ends with its verdict's line: taken into the cache, or why
  // not.
  const std::string refused = "the package is not signed";
  ASSERT_TRUE(WaitUntil(
      [&] {
        return !log_.With("update package cache: res_id: ").empty() &&
               !log_.With(refused).empty();
      },
      60000));
  // One delivery line for each of the two notices, both written on the calling thread.
  for (const char* part : {"dynamic resource update handler: "})
    EXPECT_EQ(log_.ThreadsWith(part), (std::vector<std::string>{here, here}));
  for (const std::string& part :
       {std::string("updated_content_info: "),
        std::string("update package cache: res_id: "), refused}) {
    const std::vector<std::string> threads = log_.ThreadsWith(part);
    ASSERT_FALSE(threads.empty()) << part;
    for (const std::string& thread : threads) {
      EXPECT_NE(thread, here) << part;
      // The worker's threads are named after the runtime that PostContentNotice creates.
      EXPECT_NE(thread.find("content-check"), std::string::npos)
          << part << ": " << thread;
    }
  }
  // In the order they came: the first one taken, then the second refused.
  const std::vector<std::string> all = log_.All();
  // all.size() stands for "not found yet", and only the first match of each line is kept.
  size_t taken = all.size(), refusal = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (taken == all.size() &&
        all[i].find("update package cache: res_id: ") != std::string::npos)
      taken = i;
    if (refusal == all.size() && all[i].find(refused) != std::string::npos)
      refusal = i;
  }
  EXPECT_LT(taken, refusal);
  // Only the accepted package is reported as taken into the cache.
  const std::vector<std::string> cached =
      log_.With("update package cache: res_id: ");
  ASSERT_EQ(cached.size(), 1u);
  // The text is matched as CheckContentNotice puts it together, even to the missing space before
  // "md5", up to where the record's JSON begins.
  EXPECT_NE(cached[0].find("res_id: web_content_pkg, res_path: " + large +
                           ", unzipped_folder: " + root_.string() +
                           ",md5: d41d8cd9, cache_data: {"),
            std::string::npos)
      << cached[0];
  EXPECT_NE(cached[0].find("}, should_notify_ui: true"), std::string::npos)
      << cached[0];
  // The content handler refers to `state`, which is local to this test.
  bridge::set_dynamic_resource_handlers(nullptr, nullptr);
}

}  // namespace
}  // namespace tavelin::content
