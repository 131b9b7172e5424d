// The native updater against a local peer: manifests and packages served
// from files, packages signed in the test with the minisign tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/looper_test_util.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"
#include "util/file/temp_dir_for_test.h"
#include "util/system/resident_peak_for_test.h"
#include "webshell/plugins/http_peer_for_test.h"
#include "webshell/plugins/package_file.h"
#include "webshell/updater.h"

namespace webshell::updater {
namespace {

namespace fs = std::filesystem;
using base::json::JsonValue;
using plugins::PackageFile;
using util::crypto::Encode64;
using util::crypto::test::MinisignKeyPair;
using util::crypto::test::ReadWholeFile;
using util::crypto::test::RunProgram;
using util::crypto::test::WriteWholeFile;

// The same name is used in the manifest's address and in the signed `file:` field, so a package
// served under it agrees with its signature unless a test changes one of the two.
constexpr char kPackage[] = "tavelin-2.0.0-linux-x86_64.zip";

// Joins the pieces of one update round trip: manifests and packages are written as files into
// `served_`, the peer process serves them, and the updater under test fetches them from there. A
// test changes what the next check sees by rewriting files, with no restart of the peer. Exits are
// counted in `exits_` instead of ending the test process.
class NativeUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // The folder must exist before the peer starts with it as its root. It is a subfolder, so
    // keys, layouts and signing scratch files in `dir_` stay outside what is served.
    served_ = dir_.Path("served");
    fs::create_directories(served_);
    peer_ = std::make_unique<plugins::test::PeerProcess>(
        "tests/peers/updater/updater_peer.py",
        std::vector<std::string>{"--root", served_});
    ASSERT_GT(peer_->port(), 0) << "the updater peer did not start";
    // The settings carry the public half of `key_` alone. A signature by `other_` is therefore
    // well formed but made with a key the updater does not know, which is different from a damaged
    // one.
    key_ = MinisignKeyPair::Make(dir_.path(), "release");
    other_ = MinisignKeyPair::Make(dir_.path(), "other");
    ASSERT_TRUE(key_.ok() && other_.ok()) << "minisign made no keys";
  }

  // Good settings that a test may then spoil in one place. The two addresses are tried in this
  // order, and the key is the Base64 form of the whole public key text.
  Config Settings() {
    Config config;
    config.endpoints = {peer_->Url("/first.json"), peer_->Url("/second.json")};
    config.pubkey = Encode64(key_.PublicText());
    // The peer is reached without https, so its addresses would be refused without this.
    config.allow_loopback_http = true;
    return config;
  }

  // An updater of version 1.0.0 run from `exe` (a build tree by default).
  Updater Make(Config config, const std::string& exe = "/opt/build/tavelin") {
    UpdaterBuilder builder("tavelin", "1.0.0", std::move(config));
    builder.SetExecutablePath(exe).SetArch("x86_64").SetProcessArgs(
        {"tavelin", "--flag=a b", "two words"});
    // Stands in for leaving the process, so a test can go on after a successful install and look
    // at the result. The hook keeps a pointer to the fixture, so the updater must not be used
    // after the test ends.
    builder.SetExitHook([this] { ++exits_; });
    Outcome<Updater> built = builder.Build();
    EXPECT_TRUE(built.ok()) << built.error->Debug();
    return std::move(*built.value);
  }

  // A manifest with one platform entry. `signature` is put in as given and not checked here, so a
  // test can offer a wrong one or one that is not even Base64.
  std::string Manifest(const std::string& version,
                       const std::string& signature,
                       const std::string& platform = "linux-x86_64",
                       const std::string& file = kPackage) {
    JsonValue entry(base::json::kJsonObject);
    entry.SetJsonObject("url", peer_->Url("/" + file));
    entry.SetJsonObject("signature", signature);
    JsonValue platforms(base::json::kJsonObject);
    platforms.SetJsonObject(platform, entry);
    JsonValue manifest(base::json::kJsonObject);
    manifest.SetJsonObject("version", version);
    // A key outside the updater's own fields; the check test reads it back through `raw_json` to
    // show that the manifest is handed on whole.
    manifest.SetJsonObject("upgrade_policy", "1");
    manifest.SetJsonObject("platforms", platforms);
    return manifest.ToCompactString();
  }

  void Serve(const std::string& name, const std::string& content) {
    WriteWholeFile(served_ + "/" + name, content);
  }
  // The status goes into a file beside the served name: for `first.json` and 500,
  // `first.json.status` holds the text 500. It stays until it is removed, so a test that reuses
  // the name has to delete it first.
  void ServeStatus(const std::string& name, int status) {
    Serve(name + ".status", std::to_string(status));
  }

  // Signs `bytes` together with `fields`, the text that binds a package to its release. The result
  // is Base64 of the whole signature text, the form the manifest carries. The scratch file is
  // overwritten on every call, which is fine because the signature is read out before the return.
  std::string Sign(const std::string& bytes,
                   const std::string& fields,
                   const MinisignKeyPair& key) {
    const std::string path = dir_.Path("signed.bin");
    WriteWholeFile(path, bytes);
    const std::string sig = key.Sign(path, false, fields);
    EXPECT_FALSE(sig.empty());
    return Encode64(sig);
  }
  // What a downloaded package holds, and a package holding `bytes`.
  static std::string Content(const PackageFile& package) {
    // Reads at offset 0 with pread, so the result does not depend on where the download left the
    // file position.
    std::string content(package.size(), '\0');
    EXPECT_EQ(pread(package.fd(), content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    return content;
  }
  // Makes a package that did not come through a download, so that the checks of Install can be
  // tested apart from those of Download.
  PackageFile Holding(const std::string& bytes) {
    std::string error;
    std::optional<PackageFile> file =
        PackageFile::Create({dir_.path()}, &error);
    // When Create fails, the first operand stops the expression and Append is not called on an
    // empty optional; the caller then gets an empty package.
    EXPECT_TRUE(file && file->Append(bytes, &error)) << error;
    return file ? std::move(*file) : PackageFile();
  }

  // Fields are joined by tabs, as in `version:2.0.0`, tab, `file:tavelin-2.0.0-linux-x86_64.zip`,
  // tab, `target:linux-x86_64`. The defaults match what Manifest offers, so a test passes a
  // different value just for the field it wants to be refused.
  static std::string Fields(const std::string& version,
                            const std::string& file = kPackage,
                            const std::string& target = "linux-x86_64") {
    return "version:" + version + "\tfile:" + file + "\ttarget:" + target;
  }

  // Declared first and so destroyed last: the peer that serves from a subfolder is gone before the
  // folder is.
  util::file::TempDirForTest dir_;
  std::string served_;
  std::unique_ptr<plugins::test::PeerProcess> peer_;
  MinisignKeyPair key_;
  MinisignKeyPair other_;
  int exits_ = 0;
};

TEST_F(NativeUpdaterTest, BuildRefusesWhatCannotBeUpdated) {
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    std::string arch;
    std::string exe;
    ErrorKind kind;
  } cases[] = {
      {"no endpoints",
       {},
       "x86_64",
       "/opt/x/tavelin",
       ErrorKind::kEmptyEndpoints},
      {"unknown arch",
       {"https://a.example/u.json"},
       "mips",
       "/opt/x/tavelin",
       ErrorKind::kUnsupportedArch},
      {"no folder",
       {"https://a.example/u.json"},
       "x86_64",
       "tavelin",
       ErrorKind::kFailedToDetermineExtractPath},
  };
  // A case spoils one setting and leaves the others good, so the error kind points at that
  // setting. The path `tavelin` has no slash, hence no folder to work from.
  for (const Case& c : cases) {
    Config config;
    config.endpoints = c.endpoints;
    UpdaterBuilder builder("tavelin", "1.0.0", config);
    builder.SetArch(c.arch).SetExecutablePath(c.exe);
    Outcome<Updater> built = builder.Build();
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error->kind, c.kind) << c.name;
  }
  // Plain http is refused unless the settings allow it, and the old list
  // stays.
  Config secure;
  secure.endpoints = {"https://a.example/"};
  UpdaterBuilder builder("tavelin", "1.0.0", secure);
  // One plain http address among good ones is enough to refuse the whole call. The result is an
  // error when refused and empty when accepted.
  std::optional<Error> refused =
      builder.SetEndpoints({"https://b.example/", "http://c.example/u.json"});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, ErrorKind::kInsecureTransportProtocol);
  EXPECT_EQ(refused->Display(), kInsecureTransportProtocolText);
  Config insecure;
  insecure.dangerous_insecure_transport_protocol = true;
  EXPECT_FALSE(UpdaterBuilder("tavelin", "1.0.0", insecure)
                   .SetEndpoints({"http://c.example/u.json"}));
}

TEST_F(NativeUpdaterTest, CheckFollowsTheAddressesInOrder) {
  // This signs the single byte `x`, not a package, and no package is served here. The check still
  // reports the update, because signatures are verified on download and install, not while looking
  // for a version.
  const std::string sig = Sign("x", Fields("2.0.0"), key_);
  struct Case {
    const char* name;
    // What first.json and second.json answer: a manifest, or "status:<n>".
    std::string first;
    // An empty answer serves nothing under that name. Cases that leave the second address empty
    // are settled by the first one.
    std::string second;
    std::optional<std::string> version;  // the record's, when one
    // Neither a version nor an error means that the check succeeded and found nothing to install,
    // as for 1.0.0 offered to 1.0.0. Build metadata does not count in the comparison, so 1.0.0+7
    // is no newer either.
    std::optional<ErrorKind> error;
    std::string text = "";
  } cases[] = {
      {"204 ends the check", "status:204", Manifest("2.0.0", sig), {}, {}},
      {"500 then good", "status:500", Manifest("2.0.0", sig), "2.0.0", {}},
      {"500 alone",
       "status:500",
       "status:404",
       {},
       ErrorKind::kReleaseNotFound,
       kReleaseNotFoundText},
      {"leading v's dropped", Manifest("vv2.0.0", sig), "", "2.0.0", {}},
      {"equal version", Manifest("1.0.0", sig), "", {}, {}},
      {"older version", Manifest("0.9.0", sig), "", {}, {}},
      {"newer by build metadata only", Manifest("1.0.0+7", sig), "", {}, {}},
      {"no entry for this platform",
       Manifest("2.0.0", sig, "windows-x86_64"),
       "",
       {},
       ErrorKind::kTargetNotFound,
       "the platform `linux-x86_64` was not found on the response "
       "`platforms` object"},
      {"no version", "{\"notes\": \"x\"}", "", {}, ErrorKind::kSerialization},
  };
  for (const Case& c : cases) {
    for (const auto& [name, answer] :
         {std::pair{"first.json", c.first}, {"second.json", c.second}}) {
      // Both leftovers of the previous case go first. Otherwise the 204 of the first case would
      // still be there when a later case serves a manifest under the same name. Removing a file
      // that does not exist is no error.
      fs::remove(served_ + "/" + name + ".status");
      fs::remove(served_ + "/" + name);
      // The prefix is seven characters long, so `status:204` leaves `204` for the number.
      if (answer.rfind("status:", 0) == 0)
        ServeStatus(name, std::stoi(answer.substr(7)));
      else if (!answer.empty())
        Serve(name, answer);
    }
    Outcome<std::optional<UpdateRecord>> found = Make(Settings()).Check();
    if (c.error) {
      ASSERT_FALSE(found.ok()) << c.name;
      EXPECT_EQ(found.error->kind, *c.error) << c.name;
      if (!c.text.empty()) {
        EXPECT_EQ(found.error->Display(), c.text) << c.name;
      }
      continue;
    }
    ASSERT_TRUE(found.ok()) << c.name << ": " << found.error->Debug();
    // The outer result says whether the check worked, the inner optional whether there is an
    // update. A 204 from the first address gives success without a record although the second
    // address offers 2.0.0, while a 500 moves on to the second.
    ASSERT_EQ(found.value->has_value(), c.version.has_value()) << c.name;
    if (c.version) {
      const UpdateRecord& record = found.value->value();
      EXPECT_EQ(record.version, *c.version) << c.name;
      EXPECT_EQ(record.current_version, "1.0.0");
      EXPECT_EQ(record.platform_key, "linux-x86_64");
      EXPECT_EQ(record.download_url, peer_->Url(std::string("/") + kPackage));
      // Callers read their own keys from the manifest as it came.
      EXPECT_EQ(record.raw_json["upgrade_policy"].AsString(), "1");
    }
  }
}

TEST_F(NativeUpdaterTest, DownloadKeepsOnlyPackagesBoundToTheRelease) {
  const std::string bytes(200000, 'p');
  Serve(kPackage, bytes);
  // The same bytes under a second name: the `another file` case then has a valid signature over
  // the right content, and the name alone causes the refusal.
  Serve("other-name.zip", bytes);
  struct Case {
    const char* name;
    std::string signature;
    std::string file = kPackage;
    std::optional<ErrorKind> error{};
  } cases[] = {
      {"good", Sign(bytes, Fields("2.0.0"), key_)},
      {"another key", Sign(bytes, Fields("2.0.0"), other_), kPackage,
       ErrorKind::kMinisign},
      // A genuine older package offered as the newer release.
      {"replayed version", Sign(bytes, Fields("1.5.0"), key_), kPackage,
       ErrorKind::kMinisign},
      {"another platform",
       Sign(bytes, Fields("2.0.0", kPackage, "linux-aarch64"), key_), kPackage,
       ErrorKind::kMinisign},
      {"another file", Sign(bytes, Fields("2.0.0"), key_), "other-name.zip",
       ErrorKind::kMinisign},
      {"not Base64", "@@@@", kPackage, ErrorKind::kBase64},
      {"missing package", Sign(bytes, Fields("2.0.0"), key_), "absent.zip",
       ErrorKind::kNetwork},
  };
  for (const Case& c : cases) {
    // Version and platform offered are the same for all cases, so the signature or the file name
    // decides the outcome. The check passes even for the signature `@@@@`, since it is not decoded
    // before the download.
    Serve("first.json", Manifest("2.0.0", c.signature, "linux-x86_64", c.file));
    Outcome<std::optional<UpdateRecord>> found = Make(Settings()).Check();
    ASSERT_TRUE(found.ok() && found.value->has_value()) << c.name;
    // The progress callback gets the length of a piece, not a running total, so the sum has to
    // equal the package size, 200000 bytes.
    uint64_t received = 0;
    int finished = 0;
    Outcome<PackageFile> package = found.value->value().Download(
        [&](size_t length, std::optional<uint64_t>) { received += length; },
        [&] { ++finished; });
    if (!c.error) {
      ASSERT_TRUE(package.ok()) << c.name << ": " << package.error->Debug();
      EXPECT_EQ(Content(*package.value), bytes);
      EXPECT_EQ(received, bytes.size());
      EXPECT_EQ(finished, 1);
      continue;
    }
    ASSERT_FALSE(package.ok()) << c.name;
    EXPECT_EQ(package.error->kind, *c.error)
        << c.name << ": " << package.error->Debug();
    // A 404 fails the request itself, so the finish callback does not run. The other refusals come
    // after the whole body has arrived.
    if (*c.error == ErrorKind::kNetwork) {
      EXPECT_EQ(package.error->Display(),
                "`Download request failed with status: 404 Not Found`");
      EXPECT_EQ(finished, 0);
    } else {
      // The stream ended before the check refused it.
      EXPECT_EQ(finished, 1) << c.name;
    }
  }

  // Without a key neither the check nor the download goes out.
  Config keyless = Settings();
  keyless.pubkey.clear();
  // This manifest is good in every part, so the missing key is what stops the first check below,
  // and the same manifest serves the second check.
  Serve("first.json", Manifest("2.0.0", Sign(bytes, Fields("2.0.0"), key_)));
  Outcome<std::optional<UpdateRecord>> unchecked = Make(keyless).Check();
  ASSERT_FALSE(unchecked.ok());
  EXPECT_EQ(unchecked.error->kind, ErrorKind::kMinisign);
  EXPECT_EQ(unchecked.error->Display(), kNoPublicKeyText);
  Outcome<std::optional<UpdateRecord>> found = Make(Settings()).Check();
  ASSERT_TRUE(found.ok() && found.value->has_value());
  // The record carries its own copy of the key, which Download uses. Clearing it in a copy of the
  // record reaches the download's own key check, which a keyless updater would not get to.
  UpdateRecord record = found.value->value();
  record.pubkey.clear();
  int finished = 0;
  Outcome<PackageFile> package = record.Download({}, [&] { ++finished; });
  ASSERT_FALSE(package.ok());
  EXPECT_EQ(package.error->Display(), kNoPublicKeyText);
  EXPECT_EQ(finished, 0);
}

// Installs into a root laid out as the installer does and relaunches the new
// version; the old process leaves only after that.
TEST_F(NativeUpdaterTest, InstallRelaunchesTheNewVersionThenExits) {
  const std::string root = dir_.Path("root");
  fs::create_directories(root + "/versions/1.0.0/bin");
  const std::string old_exe = root + "/versions/1.0.0/bin/tavelin";
  WriteWholeFile(old_exe, "old");
  // The link target is relative to the root. The tests below compare the link's text, so they
  // expect `versions/1.0.0` and not a full path.
  fs::create_symlink("versions/1.0.0", root + "/current");

  // The new program writes its arguments beside itself, whole: the file
  // appears only once they are in it.
  const std::string layout = dir_.Path("layout.json");
  // Mode 493 is octal 755, written in decimal because JSON has no octal numbers; without the
  // execute bits the new program could not be started. The script's printf repeats its format for
  // each argument, so `a` and `b c` are written as `a|b c|`.
  WriteWholeFile(
      layout,
      std::string("{\"out\": \"") + served_ + "/" + kPackage +
          "\", \"entries\": ["
          "{\"name\": \"tavelin-2.0.0/\", \"kind\": \"dir\", \"mode\": 493},"
          "{\"name\": \"tavelin-2.0.0/bin/\", \"kind\": \"dir\", \"mode\": "
          "493},"
          "{\"name\": \"tavelin-2.0.0/bin/tavelin\", \"mode\": 493, "
          "\"data\": \"#!/bin/sh\\nprintf '%s|' \\\"$@\\\" > $0.part && "
          "mv $0.part $0.ran\\n\"}]}");
  // A shell runs the script because the layout is fed to it by redirection. The package is written
  // straight into the served folder under `kPackage`.
  ASSERT_TRUE(RunProgram({"sh", "-c",
                          std::string(TAVELIN_PYTHON) + " -W ignore " +
                              TAVELIN_SOURCE_DIR +
                              "/platform/desktop/app_update/testdata/"
                              "make_package.py < " +
                              layout}));
  const std::string bytes = ReadWholeFile(served_ + "/" + kPackage);

  // Refusals leave the running version and do not exit.
  {
    // The signature covers the package plus one extra byte, and the package handed to Install
    // lacks that byte. Install has to notice this itself, since no download ran before it.
    Serve("first.json",
          Manifest("2.0.0", Sign(bytes + "x", Fields("2.0.0"), key_)));
    auto found = Make(Settings(), old_exe).Check();
    ASSERT_TRUE(found.ok() && found.value->has_value());
    std::optional<Error> error = found.value->value().Install(Holding(bytes));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ErrorKind::kMinisign) << error->Debug();
    // The link is what selects the running version, so an unchanged link shows that the refusal
    // came before the switch.
    EXPECT_EQ(fs::read_symlink(root + "/current"), "versions/1.0.0");
    EXPECT_EQ(exits_, 0);
  }
  {
    // A build tree has no root: checks work, installs say why not.
    Serve("first.json", Manifest("2.0.0", Sign(bytes, Fields("2.0.0"), key_)));
    // The default executable path does not lie in a `versions` folder, so no installation root can
    // be derived from it. The signature is good here, which leaves the missing root as the reason
    // for the refusal.
    auto found = Make(Settings()).Check();
    ASSERT_TRUE(found.ok() && found.value->has_value());
    std::optional<Error> error = found.value->value().Install(Holding(bytes));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Display(), "this installation cannot be updated in place");
    EXPECT_EQ(exits_, 0);
  }

  // The good manifest from the block above is still being served. Moving or dropping that block
  // would leave this check with the badly signed one.
  auto found = Make(Settings(), old_exe).Check();
  ASSERT_TRUE(found.ok() && found.value->has_value());
  const UpdateRecord& record = found.value->value();
  // The root is found from the executable's path: `root/versions/1.0.0/bin/tavelin` without its
  // last four parts gives `root`.
  ASSERT_EQ(record.install_root, root);
  Outcome<PackageFile> package = record.Download();
  ASSERT_TRUE(package.ok()) << package.error->Debug();
  std::optional<Error> error = record.Install(*package.value);
  ASSERT_FALSE(error) << error->Debug();
  EXPECT_EQ(fs::read_symlink(root + "/current"), "versions/2.0.0");
  // Install returns here just because the exit hook counts instead of exiting. Exactly one call is
  // expected, after two refusals that made none.
  EXPECT_EQ(exits_, 1);
  // The script names its record after its own path, so finding it here also shows that the program
  // was started from the new version's folder. The package's top folder `tavelin-2.0.0` is not
  // part of the installed path.
  const std::string ran = root + "/versions/2.0.0/bin/tavelin.ran";
  // The started program renames its record into place once written.
  EXPECT_TRUE(
      base::threading::test::WaitUntil([&] { return fs::exists(ran); }, 10000));
  // Each argument stays one element, however many spaces it holds.
  EXPECT_EQ(ReadWholeFile(ran), "--flag=a b|two words|--restart_wait_pid=" +
                                    std::to_string(getpid()) + "|");
}

// A package of more than a hundred megabytes goes from the network to a file
// and is verified and installed from it in pieces: the process never holds it,
// whole or in large part.
TEST_F(NativeUpdaterTest, ALargePackageIsNeverHeldInMemory) {
  // A process that held a quarter of the package would grow past the
  // bound.
  constexpr uint64_t kBig = uint64_t{128} << 20;
  // 32 MiB, a quarter of the 128 MiB package, in the KiB that the peak is measured in.
  constexpr int64_t kMostGrowthKiB = 32 * 1024;
  const std::string root = dir_.Path("root");
  fs::create_directories(root + "/versions/1.0.0/bin");
  const std::string old_exe = root + "/versions/1.0.0/bin/tavelin";
  WriteWholeFile(old_exe, "old");
  fs::create_symlink("versions/1.0.0", root + "/current");
  // The zeros are stored as a hole: the package costs no disk to make.
  const std::string layout = dir_.Path("layout.json");
  // `big.bin` is the one byte `x` plus `kBig` zeros, which is why its installed size is checked as
  // `kBig + 1`.
  WriteWholeFile(layout,
                 std::string("{\"out\": \"") + served_ + "/" + kPackage +
                     "\", \"entries\": ["
                     "{\"name\": \"tavelin-2.0.0/bin/tavelin\", \"mode\": "
                     "493, \"data\": \"#!/bin/sh\\n\"},"
                     "{\"name\": \"tavelin-2.0.0/share/big.bin\", \"data\": "
                     "\"x\", \"sparse\": " +
                     std::to_string(kBig) + "}]}");
  ASSERT_TRUE(RunProgram({"sh", "-c",
                          std::string(TAVELIN_PYTHON) + " -W ignore " +
                              TAVELIN_SOURCE_DIR +
                              "/platform/desktop/app_update/testdata/"
                              "make_package.py < " +
                              layout}));
  const std::string served = served_ + "/" + kPackage;
  // The size counts the hole as well. Being above `kBig` shows that the zeros were not compressed
  // away, so the transfer really carries more than 128 MiB.
  ASSERT_GT(fs::file_size(served), kBig);
  // Signs the file where it lies. The Sign helper takes the content as a string and would bring
  // the whole package into this process.
  const std::string signature = key_.Sign(served, false, Fields("2.0.0"));
  ASSERT_FALSE(signature.empty());
  Serve("first.json", Manifest("2.0.0", Encode64(signature)));
  auto found = Make(Settings(), old_exe).Check();
  ASSERT_TRUE(found.ok() && found.value->has_value());
  const UpdateRecord& record = found.value->value();

  // Starts after the package is made and signed and the check is done, so the growth covers the
  // download and the install.
  const ::util::system::test::ResidentPeak peak;
  uint64_t received = 0;
  Outcome<PackageFile> package = record.Download(
      [&](size_t length, std::optional<uint64_t>) { received += length; });
  ASSERT_TRUE(package.ok()) << package.error->Debug();
  EXPECT_EQ(package.value->size(), fs::file_size(served));
  // On the installation's disk, and under no name.
  struct stat kept, installation;
  // Looked up through the descriptor because the file has no path. A link count of zero means that
  // no folder lists it, so its space is freed once the last descriptor closes.
  ASSERT_EQ(fstat(package.value->fd(), &kept), 0);
  ASSERT_EQ(stat(root.c_str(), &installation), 0);
  EXPECT_EQ(kept.st_nlink, 0u);
  EXPECT_EQ(kept.st_dev, installation.st_dev);
  std::optional<Error> error = record.Install(*package.value);
  // Taken right after the install, before the assertions below can add memory of their own.
  const int64_t growth = peak.GrowthKiB();
  ASSERT_FALSE(error) << error->Debug();
  // A running process has some resident memory, so a start of zero would mean there was no reading
  // and the growth figure would prove nothing.
  ASSERT_GT(peak.before_kib(), 0);
  EXPECT_LE(growth, kMostGrowthKiB)
      << "the resident set grew by " << growth << " KiB from "
      << peak.before_kib() << " KiB";
  EXPECT_EQ(received, fs::file_size(served));
  EXPECT_EQ(fs::read_symlink(root + "/current"), "versions/2.0.0");
  EXPECT_EQ(fs::file_size(root + "/versions/2.0.0/share/big.bin"), kBig + 1);
  EXPECT_EQ(exits_, 1);
}

// Kinds differ in what they do with the detail: kEmptyEndpoints shows its fixed text and drops the
// `x`, kNetwork shows the detail in backquotes, and Debug gives the kind's name with the detail
// quoted.
TEST(UpdaterErrorTest, KindsCarryTheirTexts) {
  EXPECT_EQ(Error::Make(ErrorKind::kEmptyEndpoints, "x").Display(),
            "Updater does not have any endpoints set.");
  EXPECT_EQ(Error::Make(ErrorKind::kInvalidUpdaterFormat).Display(),
            "invalid updater binary format");
  EXPECT_EQ(Error::Make(ErrorKind::kNetwork, "down").Display(), "`down`");
  EXPECT_EQ(Error::Make(ErrorKind::kIo, "disk full").Debug(),
            "Io(\"disk full\")");
  // A key that decodes to bytes that are not text.
  std::optional<Error> error =
      VerifyUpdateSignature("data", Encode64("sig"), Encode64("\xff\xfe"));
  // The key is valid Base64, so decoding passes and the check for text refuses the bytes ff fe.
  // The other input, `sig`, does decode to text, so the error comes from the key even though the
  // message speaks of a `.sig`.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, ErrorKind::kSignatureUtf8);
  EXPECT_NE(error->Display().find("`.sig`"), std::string::npos);
}

}  // namespace
}  // namespace webshell::updater
