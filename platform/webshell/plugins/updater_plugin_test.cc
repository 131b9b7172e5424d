// The updater plugin from real pages: release descriptions and packages
// served by a local peer, signed in the test with the minisign tool.
#include "webshell/plugins/updater_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "base/threading/test_time_factor.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"
#include "util/file/temp_dir_for_test.h"
#include "util/system/resident_peak_for_test.h"
#include "webshell/plugins/core_plugins.h"
#include "webshell/plugins/http_peer_for_test.h"
#include "webshell/plugins/plugin_page_test_fixture.h"
#include "webshell/plugins/resource_table.h"
#include "webshell/updater.h"

namespace webshell {
namespace {

using base::json::JsonValue;
using util::crypto::Encode64;
using util::crypto::test::MinisignKeyPair;
using util::crypto::test::ReadWholeFile;
using util::crypto::test::WriteWholeFile;

// Runs the updater's commands from real pages against a peer process that serves the files of a
// temporary folder. SetUp makes two key pairs, one package and a signature of it by each key. A
// test then calls Start with its options, changes what is served through Serve, ServeStatus and
// Unserve while the peer runs, and drives the page with Await. Outcomes are read twice, from the
// page's answer and from the install folder, so a refusal that still left a file behind would
// show. The public key is shared with request threads and is touched only under its mutex.
class UpdaterPluginTest : public testing::PluginPageTest {
 protected:
  // The steps depend on each other: the served folder exists before the peer is pointed at it, and
  // the package is written there before it is signed, because signing reads the file. The install
  // folder is only named here, not created.
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.Path("served");
    install_ = dir_.Path("installed");
    std::filesystem::create_directories(root_);
    peer_ = std::make_unique<plugins::test::PeerProcess>(
        "tests/peers/updater/updater_peer.py",
        std::vector<std::string>{"--root", root_});
    ASSERT_GT(peer_->port(), 0) << "the updater peer did not start";
    key_ = MinisignKeyPair::Make(dir_.path(), "release");
    other_key_ = MinisignKeyPair::Make(dir_.path(), "other");
    ASSERT_TRUE(key_.ok() && other_key_.ok()) << "minisign made no keys";
    // The plugin expects the Base64 of the whole public-key file, not the bare key line inside it.
    SetPublicKey(Encode64(key_.PublicText()));

    // Large enough for several progress events.
    for (int i = 0; package_.size() < 300000; ++i)
      package_ += "package line " + std::to_string(i) + "\n";
    // The loop above stops at the first size of at least 300000: 16375 lines, 300015 bytes. Tests
    // compare both the installed file and the summed progress with this text.
    Serve("app-2.0.0.tar.gz", package_);
    good_signature_ =
        Encode64(key_.Sign(root_ + "/app-2.0.0.tar.gz", false,
                           SignedFor("2.0.0", "app-2.0.0.tar.gz")));
    // Same bytes and same trusted comment as the good signature, so the key is the only difference
    // between the two.
    other_signature_ = Encode64(other_key_.Sign(
        root_ + "/app-2.0.0.tar.gz", false,
        SignedFor("2.0.0", "app-2.0.0.tar.gz"), dir_.Path("other.minisig")));
    // Encoding an empty text gives an empty text, so a signing run that produced nothing is caught
    // here, before a test could take a refusal for the right one.
    ASSERT_FALSE(good_signature_.empty());
    ASSERT_FALSE(other_signature_.empty());
  }

  // The updater shares the core plugins' resource table, as in the shell.
  void Start(UpdaterPluginOptions options) {
    // The order matters: the app must exist before commands are registered on it, the core plugins
    // create the table the updater needs, and the window opens last so that its page finds the
    // commands in place.
    StartApp({"updater.js"});
    resources_ = RegisterCorePlugins(*app_, CorePluginOptions());
    ASSERT_TRUE(resources_);
    // Fills in the table on this function's own copy of the options, which is why callers can
    // leave `resources` unset.
    options.resources = resources_;
    RegisterUpdaterPlugin(*app_, options);
    window_ = Open("main");
    ASSERT_TRUE(window_);
  }

  // Describes an application at 1.5.0 that knows two endpoints on the peer. With neither file
  // served both are missing; a test decides the outcome by serving one or the other.
  UpdaterPluginOptions Options() {
    UpdaterPluginOptions options;
    options.current_version = "1.5.0";
    options.endpoints = {peer_->Url("/first.json"), peer_->Url("/second.json")};
    // Returns a copy made under the lock, so a request thread never reads the string while
    // SetPublicKey replaces it. Because the function looks the key up at each call, a test can
    // change the key after the plugin is registered.
    options.public_key = [this] {
      std::lock_guard<std::mutex> lock(key_mutex_);
      return public_key_;
    };
    options.install_directory = install_;
    // Fixed so that the platform key is "linux-x86_64" on whatever machine the tests are built;
    // the first half is the default `target`.
    options.arch = "x86_64";
    // The peer speaks plain http on this machine, so without this the check is refused before
    // anything is fetched.
    options.allow_loopback_http = true;
    return options;
  }

  // The trusted comment a release is signed with: what minisign writes by
  // default, the version and the platform.
  static std::string SignedFor(const std::string& version,
                               const std::string& file,
                               const std::string& target = "linux-x86_64") {
    // Fields are parted by tabs, for example "timestamp:1780000000", "file:app-2.0.0.tar.gz",
    // "version:2.0.0" and "target:linux-x86_64". The version carries no leading "v", even where
    // the release description writes one.
    return "timestamp:1780000000\tfile:" + file + "\tversion:" + version +
           "\ttarget:" + target;
  }

  // Takes effect for the next request; the peer needs no restart. A status set earlier for the
  // same name stays until Unserve removes it.
  void Serve(const std::string& name, const std::string& content) {
    WriteWholeFile(root_ + "/" + name, content);
  }
  // Removes the status file as well, or a 204 or 500 from an earlier case would still answer for
  // the name. Removing a file that does not exist is no error, so this may be called at any time.
  void Unserve(const std::string& name) {
    std::filesystem::remove(root_ + "/" + name);
    std::filesystem::remove(root_ + "/" + name + ".status");
  }
  // The status lives in a file beside the name: 204 for "first.json" writes "204" into
  // "first.json.status". The name itself need not be served.
  void ServeStatus(const std::string& name, int status) {
    Serve(name + ".status", std::to_string(status));
  }

  // `package` is a path on the peer or a whole address.
  std::string Release(const std::string& version,
                      const std::string& signature,
                      const std::string& package = "/app-2.0.0.tar.gz",
                      const std::string& platform = "linux-x86_64") {
    JsonValue entry(base::json::kJsonObject);
    // `rfind` with position 0 tests for a prefix: "/app-2.0.0.tar.gz" becomes an address on the
    // peer, while a text beginning with "http" is kept as it is.
    entry.SetJsonObject(
        "url", package.rfind("http", 0) == 0 ? package : peer_->Url(package));
    entry.SetJsonObject("signature", signature);
    JsonValue platforms(base::json::kJsonObject);
    // The package is listed under this one platform only, so passing another platform yields a
    // release that has nothing for the tested application.
    platforms.SetJsonObject(platform, entry);
    JsonValue release(base::json::kJsonObject);
    release.SetJsonObject("version", version);
    release.SetJsonObject("notes", "fixes");
    release.SetJsonObject("pub_date", "2026-12-01T10:00:00Z");
    release.SetJsonObject("platforms", platforms);
    return release.ToCompactString();
  }

  // check() in the page: [version, currentVersion, body, date] or null.
  std::string PageCheck(const std::string& options = "{}") {
    // `u && [...]` lets the null of an up-to-date check through unchanged instead of failing on
    // its fields. A rejected check comes back in the form that Err builds.
    return Await(*window_,
                 "__WEBSHELL__.updater.check(" + options +
                     ").then((u) => u && [u.version, u.currentVersion, "
                     "u.body, u.date])");
  }

  std::string Installed() {
    return ReadWholeFile(install_ + "/app-2.0.0.tar.gz");
  }
  // A folder that does not exist counts as empty, since nothing creates it before an install. If
  // listing it fails, `is_empty` with an error code answers false, so the expectation fails rather
  // than passing unnoticed.
  bool InstallDirIsEmpty() {
    std::error_code ec;
    return !std::filesystem::exists(install_) ||
           std::filesystem::is_empty(install_, ec);
  }

  // What the shell's settings hold now; the plugin asks on request threads.
  void SetPublicKey(std::string key) {
    std::lock_guard<std::mutex> lock(key_mutex_);
    public_key_ = std::move(key);
  }

  // Declared before `peer_` and therefore destroyed after it: the peer object goes first, then the
  // folder it serves from.
  util::file::TempDirForTest dir_;
  // Guards `public_key_`, which the test's thread writes and the plugin's request threads read.
  std::mutex key_mutex_;
  std::string public_key_;
  std::string root_;
  // Used as `install_directory`. Tests with an install root expect it to stay empty.
  std::string install_;
  std::unique_ptr<plugins::test::PeerProcess> peer_;
  MinisignKeyPair key_;
  MinisignKeyPair other_key_;
  std::string package_;
  // Base64 of the signature over `package_` as version 2.0.0, file app-2.0.0.tar.gz, platform
  // linux-x86_64. It fits a release only when all of these match.
  std::string good_signature_;
  std::string other_signature_;
  std::shared_ptr<Window> window_;
};

// What PageCheck answers for a newer release. The tests serve the version as "v2.0.0", so this
// also pins that the leading "v" is dropped before the page sees it.
const char kOffered[] =
    R"({"ok":true,"value":["2.0.0","1.5.0","fixes","2026-12-01T10:00:00Z"]})";
const char kUpToDate[] = R"({"ok":true,"value":null})";

TEST_F(UpdaterPluginTest, EveryCatalogueCommandIsRegistered) {
  Start(Options());
  testing::ExpectCatalogueCommandsRegistered(*app_, "updater");
}

TEST_F(UpdaterPluginTest, ChecksTheEndpointsInOrder) {
  Start(Options());
  struct Case {
    const char* name;
    // A function rather than a text, because a case may need either endpoint, both, or a status in
    // place of a body. It runs after both endpoints have been cleared.
    std::function<void()> serve;
    std::string expected;
    std::string check_options = "{}";
  };
  const std::string good = Release("v2.0.0", good_signature_);
  // A newer release, an older or equal one and a 204 settle the check; a server error, a missing
  // file or an unreadable description moves on to the second endpoint. When that one is missing
  // too, the error about the unreadable description is reported, not the general one. The
  // signature "s" does no harm in the up-to-date cases, as no package is downloaded.
  const Case cases[] = {
      {"newer", [&] { Serve("first.json", good); }, kOffered},
      {"same version", [&] { Serve("first.json", Release("1.5.0", "s")); },
       kUpToDate},
      {"older version", [&] { Serve("first.json", Release("1.4.9", "s")); },
       kUpToDate},
      {"newer only in build metadata",
       [&] { Serve("first.json", Release("1.5.0+1", "s")); }, kUpToDate},
      {"no content ends the check",
       [&] {
         // The second endpoint offers a newer release here, so the null answer shows that 204
         // stops the search instead of passing it on.
         ServeStatus("first.json", 204);
         Serve("second.json", good);
       },
       kUpToDate},
      {"server error, then a description",
       [&] {
         ServeStatus("first.json", 500);
         Serve("second.json", good);
       },
       kOffered},
      {"missing, then a description", [&] { Serve("second.json", good); },
       kOffered},
      {"unreadable description, then a good one",
       [&] {
         // Valid JSON without a version, which is told apart from the "<html>" case further down,
         // where the text is not JSON at all.
         Serve("first.json", R"({"nope": 1})");
         Serve("second.json", good);
       },
       kOffered},
      {"unreadable description only",
       [&] { Serve("first.json", R"({"nope": 1})"); },
       Err("the `version` field was not set on the updater response")},
      {"no description anywhere", [] {},
       Err("Could not fetch a valid release JSON from the remote")},
      {"not JSON", [&] { Serve("first.json", "<html>"); },
       Err("the release description is not JSON")},
      {"no package for this platform",
       [&] {
         Serve("first.json", Release("2.0.0", good_signature_,
                                     "/app-2.0.0.tar.gz", "windows-x86_64"));
       },
       Err("the platform `linux-x86_64` was not found on the response "
           "`platforms` object")},
      {"the page names the platform",
       [&] {
         // The page's `target` stands for the whole platform key: "windows-x86_64" is looked up as
         // given, with no architecture added to it.
         Serve("first.json", Release("2.0.0", good_signature_,
                                     "/app-2.0.0.tar.gz", "windows-x86_64"));
       },
       Ok(R"(["2.0.0","1.5.0","fixes","2026-12-01T10:00:00Z"])"),
       "{target: 'windows-x86_64'}"},
      {"header with a line break", [&] { Serve("first.json", good); },
       Err("invalid header"), "{headers: {'X-A': 'a\\r\\nX-B: b'}}"},
  };
  for (const Case& c : cases) {
    // All cases share one app and one peer, so files of the case before must go first, or a
    // leftover description would answer for this one.
    Unserve("first.json");
    Unserve("second.json");
    c.serve();
    EXPECT_EQ(PageCheck(c.check_options), c.expected) << c.name;
  }
  // The command itself answers an up-to-date check with `available` false
  // (the page API turns that into null).
  Unserve("second.json");
  Serve("first.json", Release("1.5.0", "s"));
  // Calls the command without the page API in between, to see the raw answer that PageCheck's null
  // is made from.
  EXPECT_EQ(Await(*window_, "inv('plugin:updater|check', {})"),
            Ok(R"({"available":false})"));
}

TEST_F(UpdaterPluginTest, InstallsOnlyPackagesSignedByTheKey) {
  Start(Options());
  // The signature used with this file covers the text without the tail. Its file name differs from
  // the signed one too, but the expected error is the one about the bytes, so that is what gets
  // reported.
  const std::string tampered = package_ + "tail";
  Serve("tampered.tar.gz", tampered);
  Serve("unsigned.tar.gz", package_);
  struct Case {
    const char* name;
    std::string signature;
    std::string package_path;
    // Only a part of the answer: it is searched for in the text, not compared with the whole.
    std::string error;
  };
  // Each signature fails at a different point: decoding the Base64, reading the minisign text,
  // matching the key, and verifying the bytes. The check itself accepts all of these releases,
  // since it only needs the `signature` field to be present, even when empty.
  const Case cases[] = {
      {"signed by another key", other_signature_, "/app-2.0.0.tar.gz",
       "another key"},
      {"changed after signing", good_signature_, "/tampered.tar.gz",
       "signature verification failed"},
      {"not a signature", Encode64("hello"), "/unsigned.tar.gz",
       "malformed signature"},
      {"not Base64", "%%%", "/unsigned.tar.gz", "not valid Base64"},
      {"empty signature", "", "/unsigned.tar.gz", "not valid Base64"},
  };
  for (const Case& c : cases) {
    Serve("first.json", Release("2.0.0", c.signature, c.package_path));
    std::string answer = Await(*window_,
                               "__WEBSHELL__.updater.check().then((u) => "
                               "u.downloadAndInstall())");
    EXPECT_NE(answer.find(c.error), std::string::npos)
        << c.name << ": " << answer;
    // Looked at separately, because an answer could contain the expected words and still report
    // success.
    EXPECT_EQ(answer.find(R"("ok":true)"), std::string::npos) << c.name;
    EXPECT_TRUE(InstallDirIsEmpty()) << c.name;
  }

  // A release without any signature is refused at the check.
  Serve("first.json", R"({"version": "2.0.0", "url": ")" +
                          peer_->Url("/unsigned.tar.gz") + R"("})");
  // This description puts `url` beside `version` instead of under `platforms`. With no `signature`
  // field the check itself rejects, so the page gets no update object it could download.
  EXPECT_EQ(PageCheck(),
            Err("the `signature` field was not set on the updater response"));
  EXPECT_TRUE(InstallDirIsEmpty());

  // The good package: progress through the page callback, then the
  // package in the install directory and nothing beside it.
  Serve("first.json", Release("2.0.0", good_signature_));
  // The script keeps the total from Started, adds up every chunk length and returns both with the
  // first and last event names. Waiting for `done` as well as for the install keeps a late
  // Finished from being missed.
  std::string answer = Await(
      *window_,
      // Events travel apart from the command's answer and may trail it: the
      // page waits for the last one before it reports.
      "__WEBSHELL__.updater.check().then(async (u) => { const seen = []; "
      "let bytes = 0; let total = null; let finished; const done = new "
      "Promise((r) => { finished = r; }); await u.downloadAndInstall((e) => { "
      "seen.push(e.event); if (e.event === 'Started') total = "
      "e.data.contentLength; if (e.event === 'Progress') bytes += "
      "e.data.chunkLength; if (e.event === 'Finished') finished(); }); "
      "await done; return [seen[0], seen[seen.length - 1], "
      "seen.includes('Progress'), bytes, total]; })");
  const std::string size = std::to_string(package_.size());
  // With 300015 bytes the value is ["Started","Finished",true,300015,300015]: the chunks add up to
  // exactly the announced length, so none was dropped or counted twice.
  EXPECT_EQ(answer,
            Ok(R"(["Started","Finished",true,)" + size + "," + size + "]"));
  EXPECT_EQ(Installed(), package_);
  // Counts the entries of the folder; a second one would be a temporary file left over from
  // placing the package.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(install_),
                          std::filesystem::directory_iterator()),
            1);
  // Masks out everything but the owner's execute bit, which must be clear: the package is stored
  // as data.
  EXPECT_EQ(
      std::filesystem::status(install_ + "/app-2.0.0.tar.gz").permissions() &
          std::filesystem::perms::owner_exec,
      std::filesystem::perms::none);
}

// The page lets go of its progress callback when the command answers, so
// every event of the run must be in the page by then, however late the main
// loop gets to the work the request thread handed it: here the loop stands
// still from before the package is sent until it is installed.
TEST_F(UpdaterPluginTest, ProgressReachesThePageBeforeTheAnswer) {
  Start(Options());
  Serve("first.json", Release("2.0.0", good_signature_));
  // The check is finished beforehand and its update kept on the page's window object, so that the
  // script started later contains the download and install alone.
  ASSERT_EQ(Await(*window_,
                  "__WEBSHELL__.updater.check().then((u) => { window.__u = u; "
                  "return u.version; })"),
            Ok(R"("2.0.0")"));
  // Makes the peer hold the package back. Its ".waiting" file then tells the test that the request
  // has arrived.
  Serve("app-2.0.0.tar.gz.hold", "");
  // Named with its class because the Start of this fixture hides the inherited one. It starts the
  // script without waiting for the result, which Settled collects later.
  PluginPageTest::Start(
      *window_,
      "(async () => { const seen = []; await "
      "window.__u.downloadAndInstall((e) => seen.push(e.event)); "
      "return [seen[0], seen[seen.length - 1], seen.includes('Progress')]; "
      "})()");
  // The main loop has to run until the request is out, and must stop before the hold is lifted, so
  // that no progress event can be delivered while the package arrives.
  ASSERT_TRUE(testing::RunMainLoopUntil([&] {
    return std::filesystem::exists(root_ + "/app-2.0.0.tar.gz.waiting");
  })) << "the package was never asked for";
  std::filesystem::remove(root_ + "/app-2.0.0.tar.gz.hold");
  // Without running the main loop: its queue takes the events and the
  // answer in the order the request thread made them.
  const auto give_up =
      std::chrono::steady_clock::now() +
      base::threading::test::ScaledForBuild(std::chrono::milliseconds(20000));
  // Watches for the installed file without giving the main loop a turn. The package is renamed
  // into place, so once the name exists the file is complete. The time limit, scaled for slow
  // builds, turns a stuck install into a failure.
  while (!std::filesystem::exists(install_ + "/app-2.0.0.tar.gz") &&
         std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  ASSERT_TRUE(std::filesystem::exists(install_ + "/app-2.0.0.tar.gz"))
      << "the package was not installed";
  std::string answer;
  // Only now does the loop work off what has queued up. Settled gives an empty text until the
  // script has its result.
  ASSERT_TRUE(testing::RunMainLoopUntil([&] {
    answer = Settled(*window_);
    return !answer.empty();
  }));
  // Unlike the script of the install test, this one does not wait for Finished. Seeing it in the
  // list therefore proves that the events came ahead of the answer.
  EXPECT_EQ(answer, Ok(R"(["Started","Finished",true])"));
  EXPECT_EQ(Installed(), package_);
}

TEST_F(UpdaterPluginTest,
       GenuinePackagesInstallOnlyAsTheReleaseTheyWereSignedFor) {
  Start(Options());
  // An old release, genuinely signed, and the same bytes under other names.
  const std::string old_package = "old release\n";
  Serve("app-1.0.0.tar.gz", old_package);
  const std::string old_signature =
      Encode64(key_.Sign(root_ + "/app-1.0.0.tar.gz", false,
                         SignedFor("1.0.0", "app-1.0.0.tar.gz")));
  // Same bytes as app-1.0.0.tar.gz, so the old signature still verifies for this name and only its
  // trusted comment can give the package away.
  Serve("app-9.9.9.tar.gz", old_package);
  WriteWholeFile(dir_.Path("comment-less"), old_package);
  // A signature covers the bytes and not the path they were read from, so one made from this copy
  // also verifies for app-9.9.9.tar.gz.
  const std::string plain_signature = Encode64(
      key_.Sign(dir_.Path("comment-less"), false, "timestamp:1780000000"));
  // Both version fields say 9.9.9 and both are right for the release; the repetition alone must
  // lead to the refusal.
  const std::string twice_signature = Encode64(
      key_.Sign(dir_.Path("comment-less"), false,
                SignedFor("9.9.9", "app-9.9.9.tar.gz") + "\tversion:9.9.9"));
  // The only signature made with `true`, which signs the data itself instead of its digest.
  const std::string legacy_signature = Encode64(key_.Sign(
      root_ + "/app-2.0.0.tar.gz", true, SignedFor("2.0.0", "app-2.0.0.tar.gz"),
      dir_.Path("legacy.minisig")));
  const std::string arm_signature = Encode64(
      key_.Sign(root_ + "/app-2.0.0.tar.gz", false,
                SignedFor("2.0.0", "app-2.0.0.tar.gz", "linux-aarch64"),
                dir_.Path("arm.minisig")));
  const std::string untargeted_signature = Encode64(
      key_.Sign(root_ + "/app-2.0.0.tar.gz", false,
                "timestamp:1780000000\tfile:app-2.0.0.tar.gz\tversion:2.0.0",
                dir_.Path("untargeted.minisig")));
  // An empty text would mean that signing failed, and the case using it would then be about a
  // missing signature instead.
  ASSERT_FALSE(old_signature.empty() || plain_signature.empty() ||
               twice_signature.empty() || legacy_signature.empty() ||
               arm_signature.empty() || untargeted_signature.empty());

  struct Case {
    const char* name;
    std::string version;
    std::string signature;
    std::string package_path;
    std::string error;  // empty: installed
  };
  // Apart from the last, these signatures are refused for what their trusted comment says.
  // Versions must agree in build metadata too: 2.0.0+7 is not 2.0.0, although neither precedes the
  // other. The file name is taken from the release's own address without its query, so
  // "/redirect?to=/app-2.0.0.tar.gz" counts as "redirect", whatever it leads to.
  const Case cases[] = {
      {"an old package offered as a newer version", "9.9.9", old_signature,
       "/app-1.0.0.tar.gz",
       "the package was signed as version 1.0.0, not as the release's 9.9.9"},
      {"the old package renamed to the new version", "9.9.9", old_signature,
       "/app-9.9.9.tar.gz",
       "the package was signed as version 1.0.0, not as the release's 9.9.9"},
      {"the same version with other build metadata", "2.0.0+7", good_signature_,
       "/app-2.0.0.tar.gz",
       "the package was signed as version 2.0.0, not as the release's "
       "2.0.0+7"},
      {"a signature that names neither", "9.9.9", plain_signature,
       "/app-9.9.9.tar.gz",
       "the package's signature does not name its version and file name"},
      {"a signature that names the version twice", "9.9.9", twice_signature,
       "/app-9.9.9.tar.gz", "the package's signature names its version twice"},
      {"the right version under another file name", "2.0.0", good_signature_,
       "/redirect?to=/app-2.0.0.tar.gz",
       "the package was signed as file app-2.0.0.tar.gz, not as the "
       "release's redirect"},
      {"another platform's build of the release", "2.0.0", arm_signature,
       "/app-2.0.0.tar.gz",
       "the package was signed with target \"linux-aarch64\", not "
       "\"linux-x86_64\""},
      {"a signature that names no platform", "2.0.0", untargeted_signature,
       "/app-2.0.0.tar.gz", "the package's signature does not name its target"},
      {"a signature over the data itself", "2.0.0", legacy_signature,
       "/app-2.0.0.tar.gz",
       "a signature over the data itself is refused; the file must be signed "
       "with a digest"},
  };
  for (const Case& c : cases) {
    Serve("first.json", Release(c.version, c.signature, c.package_path));
    const std::string answer = Await(*window_,
                                     "__WEBSHELL__.updater.check().then((u) => "
                                     "u.downloadAndInstall())");
    // Compares the whole error text, so a case refused for a different reason than its own fails.
    EXPECT_EQ(answer, Err(c.error)) << c.name;
    EXPECT_TRUE(InstallDirIsEmpty()) << c.name;
  }

  // The release it was signed for installs.
  std::filesystem::remove_all(install_);
  // The description says "v2.0.0" and the signature "2.0.0"; the prefix is dropped before the two
  // are compared, so this is a match.
  Serve("first.json", Release("v2.0.0", good_signature_));
  EXPECT_EQ(Await(*window_,
                  "__WEBSHELL__.updater.check().then((u) => "
                  "u.downloadAndInstall())"),
            Ok("null"));
  EXPECT_EQ(Installed(), package_);
}

TEST_F(UpdaterPluginTest, InstallsIntoAnUpdatableRootWhatTheInstallStepTakes) {
  namespace fs = std::filesystem;
  const std::string install_root = dir_.Path("opt");
  fs::create_directories(install_root + "/versions/1.5.0/bin");
  // The link holds a path relative to the root. An install adds a folder under versions/ and
  // repoints this link, so its text tells which version is active.
  fs::create_symlink("versions/1.5.0", install_root + "/current");
  UpdaterPluginOptions options = Options();
  options.install_root = install_root;
  Start(options);

  // Packages made as a release build makes them: one top folder, Unix modes.
  const std::string name = "tavelin-2.0.0-linux-x86_64.zip";
  // Builds the zip from a layout, signs it and returns the signature in Base64. Every call
  // overwrites the same zip, so a signature is good only until the next call.
  auto make = [&](const std::string& extra_entry) {
    const std::string layout = dir_.Path("layout.json");
    // The mode is written in decimal because JSON has no octal: 493 is 0755, an executable file.
    WriteWholeFile(
        layout,
        "{\"out\": \"" + root_ + "/" + name +
            "\", \"entries\": [{\"name\": \"tavelin-2.0.0/bin/tavelin\", "
            "\"mode\": 493, \"data\": \"new\"}" +
            extra_entry + "]}");
    // Goes through a shell because the script reads the layout from standard input.
    EXPECT_TRUE(util::crypto::test::RunProgram(
        {"sh", "-c",
         std::string(TAVELIN_PYTHON) + " -W ignore " + TAVELIN_SOURCE_DIR +
             "/platform/desktop/app_update/testdata/make_package.py < " +
             layout}));
    return Encode64(key_.Sign(root_ + "/" + name, false,
                              SignedFor("2.0.0", name),
                              dir_.Path("zip.minisig")));
  };
  struct Case {
    const char* name;
    std::string extra_entry;
    std::string answer_part;
    std::string current;
  };
  // Both packages carry a valid signature, so the first is refused by the install step for its
  // entry: "tavelin-2.0.0/../../x" climbs out of the top folder and then once more. The order
  // matters, as the first case expects the link still at 1.5.0 and the second moves it.
  const Case cases[] = {
      {"an entry that leaves the package",
       R"(, {"name": "tavelin-2.0.0/../../x", "data": "x"})", "outside",
       "versions/1.5.0"},
      {"a sound package", "", R"("ok":true)", "versions/2.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string signature = make(c.extra_entry);
    ASSERT_FALSE(signature.empty());
    Serve("first.json", Release("2.0.0", signature, "/" + name));
    const std::string answer = Await(*window_,
                                     "__WEBSHELL__.updater.check().then((u) => "
                                     "u.downloadAndInstall())");
    EXPECT_NE(answer.find(c.answer_part), std::string::npos) << answer;
    // Reads the text of the link itself rather than following it, so it also shows that the new
    // link is relative like the old one.
    EXPECT_EQ(fs::read_symlink(install_root + "/current"), c.current);
    // Nothing goes to the plain install folder when there is a root.
    EXPECT_TRUE(InstallDirIsEmpty());
  }
  // The package's top folder is dropped on the way: "tavelin-2.0.0/bin/tavelin" ends up as
  // bin/tavelin in the folder of the version.
  EXPECT_EQ(ReadWholeFile(install_root + "/current/bin/tavelin"), "new");
}

// A package of more than a hundred megabytes goes from the network to a file,
// stays there from the download to the install, and is installed from it in
// pieces: the process never holds it, whole or in large part.
TEST_F(UpdaterPluginTest, ALargePackageIsNeverHeldInMemory) {
  namespace fs = std::filesystem;
  // A process that held a quarter of the package would grow past the
  // bound.
  constexpr uint64_t kBig = uint64_t{128} << 20;
  // 32 MiB in KiB, a quarter of the 128 MiB package. Moving the package in pieces stays below
  // this.
  constexpr int64_t kMostGrowthKiB = 32 * 1024;
  const std::string install_root = dir_.Path("opt");
  fs::create_directories(install_root + "/versions/1.5.0/bin");
  fs::create_symlink("versions/1.5.0", install_root + "/current");
  UpdaterPluginOptions options = Options();
  options.install_root = install_root;
  Start(options);

  // The zeros are stored as a hole: the package costs no disk to make.
  const std::string name = "tavelin-2.0.0-linux-x86_64.zip";
  const std::string layout = dir_.Path("layout.json");
  WriteWholeFile(layout, "{\"out\": \"" + root_ + "/" + name +
                             "\", \"entries\": [{\"name\": \"tavelin-2.0.0/bin/"
                             "tavelin\", \"mode\": 493, \"data\": \"new\"}, "
                             "{\"name\": \"tavelin-2.0.0/share/big.bin\", "
                             "\"data\": \"x\", \"sparse\": " +
                             std::to_string(kBig) + "}]}");
  ASSERT_TRUE(util::crypto::test::RunProgram(
      {"sh", "-c",
       std::string(TAVELIN_PYTHON) + " -W ignore " + TAVELIN_SOURCE_DIR +
           "/platform/desktop/app_update/testdata/make_package.py < " +
           layout}));
  // The zip must be larger than its big entry, which shows that the zeros were stored and not
  // compressed. A package that shrank would pass the memory bound without proving anything.
  ASSERT_GT(fs::file_size(root_ + "/" + name), kBig);
  const std::string signature =
      Encode64(key_.Sign(root_ + "/" + name, false, SignedFor("2.0.0", name)));
  ASSERT_FALSE(signature.empty());
  Serve("first.json", Release("2.0.0", signature, "/" + name));
  const std::string checked =
      Await(*window_, "inv('plugin:updater|check', {})");
  // Kept as a JSON value, since it goes straight into the arguments of the commands below.
  const JsonValue rid = testing::ParseJson(checked)["value"]["rid"];
  ASSERT_TRUE(rid.IsInteger()) << checked;

  // The page's commands are called here as the page's invoke calls them:
  // polling the page for its answer churns the allocator for seconds, and
  // under ASan freed memory stays resident for a while, which would hide
  // what the package costs.
  auto invoke = [&](const std::string& command) {
    // Problems come back as texts that differ from "null", so the comparison at the call prints
    // what went wrong.
    const CommandHandler* handler =
        app_->commands().Find("plugin:updater|" + command);
    if (!handler)
      return std::string("not registered");
    Invocation inv;
    inv.app = app_.get();
    inv.command = "plugin:updater|" + command;
    // The labels must be those of the window that ran the check: an update is found only for the
    // web view it belongs to.
    inv.window_label = window_->label();
    inv.webview_label = window_->webview_label();
    inv.args = JsonValue(base::json::kJsonObject);
    inv.args.SetJsonObject("rid", rid);
    std::optional<InvokeResult> result;
    (*handler)(
        inv, CommandResponder([&](InvokeResult r) { result = std::move(r); }));
    // Runs the main loop until the responder has been called. The limit of 60000 is given
    // explicitly because a package of this size has to be downloaded, verified and unpacked.
    if (!testing::RunMainLoopUntil([&] { return result.has_value(); }, 60000))
      return std::string("no answer");
    return result->ok() ? result->value().ToCompactString()
                        : "error: " + result->error();
  };
  // Created after the page, the check and the zip are done, so their memory belongs to the
  // starting value and not to the growth.
  const ::util::system::test::ResidentPeak peak;
  EXPECT_EQ(invoke("download"), "null");
  EXPECT_EQ(invoke("install"), "null");
  const int64_t growth = peak.GrowthKiB();
  // A starting value of zero would mean that the resident set could not be read, and the bound
  // below would then say nothing.
  ASSERT_GT(peak.before_kib(), 0);
  EXPECT_LE(growth, kMostGrowthKiB)
      << "the resident set grew by " << growth << " KiB from "
      << peak.before_kib() << " KiB";
  EXPECT_EQ(fs::read_symlink(install_root + "/current"), "versions/2.0.0");
  // The entry is one byte of data plus 134217728 zeros, which makes 134217729.
  EXPECT_EQ(fs::file_size(install_root + "/versions/2.0.0/share/big.bin"),
            kBig + 1);
  // The download left no file behind, in the root or the install folder.
  EXPECT_TRUE(InstallDirIsEmpty());
  // Looks for names that begin with ".download" in the root, where the download file is made when
  // there is one.
  for (const auto& entry : fs::directory_iterator(install_root))
    EXPECT_EQ(entry.path().filename().string().rfind(".download", 0),
              std::string::npos)
        << entry.path();
}

TEST_F(UpdaterPluginTest, DownloadThenInstallAndTheirRefusals) {
  Start(Options());
  auto other = Open("other");
  ASSERT_TRUE(other);
  Serve("first.json", Release("2.0.0", good_signature_));
  const std::string checked =
      Await(*window_, "inv('plugin:updater|check', {})");
  // Kept as text so that it can be put into scripts and into the expected errors. A check that
  // found nothing gives "null".
  const std::string rid =
      testing::ParseJson(checked)["value"]["rid"].ToCompactString();
  ASSERT_NE(rid, "null") << checked;
  auto invoke = [&](Window& w, const std::string& command) {
    return Await(w,
                 "inv('plugin:updater|" + command + "', {rid: " + rid + "})");
  };
  // The steps follow the life of one update: not downloaded, downloaded, installed, and then again
  // not downloaded. The other window gets the same "not found" as for a number that does not
  // exist, so it learns nothing about the update, before or after the download.
  EXPECT_EQ(invoke(*window_, "install"), Err("the update is not downloaded"));
  EXPECT_EQ(invoke(*other, "download"), Err("update not found: " + rid));
  EXPECT_EQ(invoke(*window_, "download"), Ok("null"));
  // A finished download shows no entry in the install folder, because its file has no name until
  // the install.
  EXPECT_TRUE(InstallDirIsEmpty());
  EXPECT_EQ(invoke(*other, "install"), Err("update not found: " + rid));
  EXPECT_EQ(invoke(*window_, "install"), Ok("null"));
  EXPECT_EQ(Installed(), package_);
  // What was installed is not kept for a second install.
  EXPECT_EQ(invoke(*window_, "install"), Err("the update is not downloaded"));

  // The page API's own order: download(), then install().
  std::filesystem::remove_all(install_);
  // A new check gives a new update with its own download. `downloaded` stays true on the page's
  // object after the install, although the plugin has let go of the package by then.
  EXPECT_EQ(Await(*window_,
                  "__WEBSHELL__.updater.check().then(async (u) => "
                  "{ await u.download(); await u.install(); return "
                  "u.downloaded; })"),
            Ok("true"));
  EXPECT_EQ(Installed(), package_);

  // A package the server does not have.
  Serve("first.json", Release("2.0.0", good_signature_, "/gone.tar.gz"));
  // The check succeeds because the description is in order; the missing package is noticed only
  // when it is asked for. The backquotes belong to the message.
  EXPECT_EQ(Await(*window_,
                  "__WEBSHELL__.updater.check().then((u) => "
                  "u.download())"),
            Err("`Download request failed with status: 404 Not Found`"));
}

TEST_F(UpdaterPluginTest, TheKeyIsReadAtEachCheckAndDownload) {
  Start(Options());
  Serve("first.json", Release("2.0.0", good_signature_));
  const std::string no_key = Err(updater::kNoPublicKeyText);

  // A newer release is being served, so without the key rule this check would offer it.
  SetPublicKey("");
  EXPECT_EQ(PageCheck(), no_key);

  // The key is taken when the package comes, not when the check ran: a key
  // gone or replaced since then refuses the package.
  struct Case {
    const char* name;
    std::string key_at_download;
    std::string error;
  };
  // An empty key and a different key are told apart: the first gives the same text as a check
  // without a key, the second says the package belongs to another key.
  const Case cases[] = {
      {"key removed after the check", "", updater::kNoPublicKeyText},
      {"key replaced after the check", Encode64(other_key_.PublicText()),
       "another key"},
  };
  for (const Case& c : cases) {
    // The case before left a wrong or empty key behind, and the check needs the good one to give
    // an update at all.
    SetPublicKey(Encode64(key_.PublicText()));
    const std::string checked =
        Await(*window_, "inv('plugin:updater|check', {})");
    const std::string rid =
        testing::ParseJson(checked)["value"]["rid"].ToCompactString();
    ASSERT_NE(rid, "null") << c.name << ": " << checked;
    // The check has already answered and the download has not begun, so the change falls exactly
    // between the two.
    SetPublicKey(c.key_at_download);
    const std::string answer =
        Await(*window_,
              "inv('plugin:updater|download_and_install', {rid: " + rid + "})");
    EXPECT_NE(answer.find(c.error), std::string::npos)
        << c.name << ": " << answer;
    EXPECT_EQ(answer.find(R"("ok":true)"), std::string::npos) << c.name;
    EXPECT_TRUE(InstallDirIsEmpty()) << c.name;
  }

  // A key set again is used at once.
  SetPublicKey(Encode64(key_.PublicText()));
  EXPECT_EQ(Await(*window_,
                  "__WEBSHELL__.updater.check().then((u) => "
                  "u.downloadAndInstall())"),
            Ok("null"));
  EXPECT_EQ(Installed(), package_);
}

TEST_F(UpdaterPluginTest, TheUpdateIsAResourceThePageCloses) {
  Start(Options());
  auto other = Open("other");
  ASSERT_TRUE(other);
  Serve("first.json", Release("2.0.0", good_signature_));
  const std::string checked =
      Await(*window_, "inv('plugin:updater|check', {})");
  const std::string rid =
      testing::ParseJson(checked)["value"]["rid"].ToCompactString();
  ASSERT_NE(rid, "null") << checked;
  // One check that found a release adds one entry to the shared table.
  EXPECT_EQ(resources_->size(), 1u);
  auto invoke = [&](Window& w, const std::string& command) {
    return Await(w, "inv('" + command + "', {rid: " + rid + "})");
  };
  // Only the web view that checked may close it.
  EXPECT_EQ(invoke(*other, "plugin:resources|close"),
            Err("resource not found: " + rid));
  // Downloaded first, so that the close has a package to release along with the update.
  EXPECT_EQ(invoke(*window_, "plugin:updater|download"), Ok("null"));
  EXPECT_EQ(invoke(*window_, "plugin:resources|close"), Ok("null"));
  EXPECT_EQ(resources_->size(), 0u);
  // The downloaded package went with it.
  EXPECT_EQ(invoke(*window_, "plugin:updater|install"),
            Err("update not found: " + rid));
  EXPECT_EQ(invoke(*window_, "plugin:updater|download"),
            Err("update not found: " + rid));
  EXPECT_TRUE(InstallDirIsEmpty());

  // The page API's close() releases it the same way.
  EXPECT_EQ(Await(*window_,
                  "__WEBSHELL__.updater.check().then(async (u) => "
                  "{ await u.close(); return u.download().then(() "
                  "=> 'downloaded', (e) => e.message === 'update "
                  "not found: ' + u.rid); })"),
            Ok("true"));
  // The second check had added an entry of its own; zero shows that the page's close() removed it
  // from the same table.
  EXPECT_EQ(resources_->size(), 0u);
}

TEST_F(UpdaterPluginTest, ClosingDuringADownloadInstallsNothing) {
  // A package that trickles in for far longer than the test waits: the
  // answer comes only if the close ends the download.
  plugins::test::PeerProcess slow("tests/peers/http/http_peer.py", {});
  ASSERT_GT(slow.port(), 0) << "the http peer did not start";
  Start(Options());
  // The address is complete, so Release takes it unchanged. The signature does not fit what this
  // peer sends, but the download is closed before it could be verified.
  Serve("first.json", Release("2.0.0", good_signature_,
                              slow.Url("/slow?pieces=600&delay=100")));
  // The first Started event calls close() once, guarded by `closing`, and does not wait for it
  // inside the callback. The install must then reject, and the script returns the message, the
  // update's number and the result of the close. An install that went through would return a list
  // of one.
  const std::string answer = Await(
      *window_,
      "__WEBSHELL__.updater.check().then(async (u) => { let closing; try { "
      "await u.downloadAndInstall((e) => { if (e.event === 'Started' && "
      "!closing) closing = u.close(); }); return ['installed']; } catch (e) "
      "{ return [e.message, u.rid, await closing]; } })");
  const JsonValue value = testing::ParseJson(answer)["value"];
  ASSERT_TRUE(value.IsArray()) << answer;
  ASSERT_EQ(value.Size(), 3u) << answer;
  EXPECT_EQ(value[0].AsString(),
            "the update was closed: " + value[1].ToCompactString());
  // The close called from within the progress callback must itself succeed, and answers null.
  EXPECT_TRUE(value[2].IsNull()) << answer;
  EXPECT_EQ(resources_->size(), 0u);
  EXPECT_TRUE(InstallDirIsEmpty());
}

TEST_F(UpdaterPluginTest, WithoutTheSharedTableNothingIsRegistered) {
  StartApp({"updater.js"});
  // Options() leaves `resources` unset, and Start, which would fill it in, is not used here.
  RegisterUpdaterPlugin(*app_, Options());
  EXPECT_FALSE(app_->commands().Has("plugin:updater|check"));
}

TEST_F(UpdaterPluginTest, PlainHttpIsRefused) {
  UpdaterPluginOptions options = Options();
  // The endpoints stay on loopback, so the refusal comes from this switch alone. A good release is
  // served, so a check that went ahead would succeed.
  options.allow_loopback_http = false;
  Start(options);
  Serve("first.json", Release("2.0.0", good_signature_));
  const std::string refusal =
      "The configured updater endpoint must use a secure protocol like "
      "`https`.";
  EXPECT_EQ(PageCheck(), Err(refusal));
}

TEST_F(UpdaterPluginTest, PackagesOffLoopbackNeedHttpsEvenInTests) {
  Start(Options());
  JsonValue release(base::json::kJsonObject);
  release.SetJsonObject("version", "2.0.0");
  // The loopback exception is on, yet it covers only this machine. The name ends in ".invalid",
  // which is reserved and never resolves. The check hands out the update; its address is judged at
  // the download.
  release.SetJsonObject("url", "http://updates.example.invalid/app.tar.gz");
  release.SetJsonObject("signature", good_signature_);
  Serve("first.json", release.ToCompactString());
  EXPECT_EQ(Await(*window_,
                  "__WEBSHELL__.updater.check().then((u) => "
                  "u.downloadAndInstall())"),
            Err("The configured updater endpoint must use a secure protocol "
                "like `https`."));
  // A redirect off loopback is refused the same way.
  release.SetJsonObject(
      "url", peer_->Url("/redirect?to=http://updates.example.invalid/a"));
  Serve("first.json", release.ToCompactString());
  // The first address is on loopback and allowed, so the refusal concerns where the redirect
  // leads. The prefix in the message tells this from an address refused at the start.
  EXPECT_EQ(Await(*window_,
                  "__WEBSHELL__.updater.check().then((u) => "
                  "u.downloadAndInstall())"),
            Err("redirect refused: The configured updater endpoint must use "
                "a secure protocol like `https`."));
  EXPECT_TRUE(InstallDirIsEmpty());
}

}  // namespace
}  // namespace webshell
