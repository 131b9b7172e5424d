/*
 * Runs the installer, the tidy-up of old versions and the path and version helpers against real
 * folders, keys and zip files in a temporary directory. The fixture begins each of its tests with
 * version 1.0.0 installed and `current` linking to it. Its helpers turn a list of entries into a
 * package, sign the finished bytes with chosen fields and fill a request that expects 2.0.0 over
 * 1.0.0. A test then checks the result's kind and text, where `current` points and what lies under
 * versions/. Packages have to be complete before they are signed, since the signature covers their
 * exact bytes; a case that damages a package and signs it afterwards therefore gets past the
 * signature and tests a later check.
 */
#include "desktop/app_update/update_install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"
#include "util/file/temp_dir_for_test.h"
#include "util/system/resident_peak_for_test.h"

namespace app_update {
namespace {

namespace fs = std::filesystem;
using util::crypto::Encode64;
using util::crypto::test::MinisignKeyPair;
using util::crypto::test::ReadWholeFile;
using util::crypto::test::RunProgram;
using util::crypto::test::WriteWholeFile;

// The default for the signed "target:" field and the one each request expects. FileName() spells
// the same text out by itself, so the two have to change together.
constexpr char kTarget[] = "linux-x86_64";

// FileName("2.0.0") is "tavelin-2.0.0-linux-x86_64.zip". It is the name bound by the signature's
// "file:" field; the zip on disk is called something else (package.zip, tool.zip), which shows
// that the field is compared with the request and not with a path.
std::string FileName(const std::string& version) {
  return "tavelin-" + version + "-linux-x86_64.zip";
}

// What the tree under `root` holds: every path with its kind, mode and
// content, so that a refusal can be shown to have changed nothing.
std::map<std::string, std::string> TreeOf(const std::string& root) {
  // Keyed by relative path, so two snapshots compare equal whatever order the folders were read
  // in.
  std::map<std::string, std::string> tree;
  std::error_code ec;
  // Links to folders are not followed by default: `current` is recorded as a link and not walked
  // as a second copy of its version. An error ends the walk instead of throwing, so a missing root
  // gives an empty map.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), root).string();
    // The lock file is no part of what is installed, and an attempt that ends in a refusal may
    // still create it, so it does not count as a change.
    if (rel == "versions/.install.lock")
      continue;
    // lstat, so that a link is recorded with its own type and not with that of what it names.
    struct stat st;
    ::lstat(it->path().c_str(), &st);
    // st_mode holds the file type as well as the permissions, in decimal here: a 0644 file
    // containing "pages" becomes "33188:pages", a 0755 folder "16877:". Owners and times are not
    // recorded.
    std::string what = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode))
      what += fs::read_symlink(it->path()).string();
    else if (S_ISREG(st.st_mode))
      what += ReadWholeFile(it->path().string());
    tree[rel] = what;
  }
  return tree;
}

// One entry for make_package.py to write. The tests fill it by position, as in {name, "dir",
// 0755}, so the order of the members is part of how it is used.
struct Entry {
  std::string name{};
  // "file", "dir" or "symlink"; for a link, `data` is the path it names.
  std::string kind = "file";
  // Below zero, no mode is passed on and the script decides.
  int mode = -1;
  std::string data{};
  size_t zeros = 0;
  // Stored zeros after `data`, written as a hole in the package.
  size_t sparse = 0;
};

// Each test gets its own object and temporary directory, so nothing installed by one test is seen
// by another. The helpers that return a value use EXPECT and not ASSERT, because ASSERT can only
// return from a void function.
class UpdateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Two key pairs, so that a signature can be well formed and still come from a key the request
    // does not name.
    key_ = MinisignKeyPair::Make(dir_.path(), "release");
    other_ = MinisignKeyPair::Make(dir_.path(), "other");
    ASSERT_TRUE(key_.ok() && other_.ok()) << "minisign made no keys";
    root_ = dir_.Path("root");
    fs::create_directories(root_ + "/versions/1.0.0/bin");
    // The text tells the versions apart later: reading bin/tavelin through `current` shows which
    // one the link leads to.
    WriteWholeFile(root_ + "/versions/1.0.0/bin/tavelin", "old program");
    ::chmod((root_ + "/versions/1.0.0/bin/tavelin").c_str(), 0755);
    // The link text is relative, as the installer's own links are; read_symlink returns it
    // unresolved, so the tests compare it with "versions/1.0.0" and not with a full path.
    fs::create_symlink("versions/1.0.0", root_ + "/current");
  }

  // The entries of a good package of `version`.
  static std::vector<Entry> GoodEntries(const std::string& version) {
    // The top folder follows `version`, so a package built for 3.0.0 but signed as 2.0.0 has a
    // folder that contradicts its signature. The share folders have no entries of their own: the
    // installer has to create the parents of a file itself. The empty file covers content of
    // length zero. Keep the program third, since a test changes it by index.
    const std::string top = "tavelin-" + version + "/";
    return {{top, "dir", 0755},
            {top + "bin/", "dir", 0755},
            {top + "bin/tavelin", "file", 0755, "new program " + version},
            {top + "share/tavelin/content.pkg", "file", 0644, "pages"},
            {top + "share/doc/empty", "file", 0644, ""}};
  }

  // A package made with python's zipfile; its bytes.
  std::string MakePackage(const std::vector<Entry>& entries,
                          const std::string& extra = "") {
    // Reads the bytes out at once, because the next package is written to the same path. That is
    // what lets one test hold many packages side by side.
    return ReadWholeFile(MakePackageFile(entries, extra));
  }
  // The same; the package's path.
  std::string MakePackageFile(const std::vector<Entry>& entries,
                              const std::string& extra = "") {
    // The path is the same on each call, so a returned path only stands for the package made last.
    std::string json =
        "{\"out\": \"" + dir_.Path("package.zip") + "\", \"entries\": [";
    for (size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      // Names and data are put into the JSON as they are, so they must contain no quotes,
      // backslashes or control characters. The mode is written in decimal: 0755 becomes 493.
      json += std::string(i ? "," : "") + "{\"name\": \"" + e.name +
              "\", \"kind\": \"" + e.kind + "\", \"data\": \"" + e.data +
              "\", \"zeros\": " + std::to_string(e.zeros) +
              ", \"sparse\": " + std::to_string(e.sparse) +
              (e.mode >= 0 ? ", \"mode\": " + std::to_string(e.mode) : "") +
              "}";
    }
    // `extra` adds further members to the outer object after the entry list, so it has to begin
    // with a comma, as in ", \"compression\": \"store\"".
    json += "]" + extra + "}";
    const std::string layout = dir_.Path("layout.json");
    WriteWholeFile(layout, json);
    const std::string script = std::string(TAVELIN_SOURCE_DIR) +
                               "/platform/desktop/app_update/testdata/"
                               "make_package.py";
    // The shell is there for the input redirection. Python's warnings are silenced because zipfile
    // warns about a repeated name, which the duplicate cases ask for. On failure the start of the
    // layout is printed; it is cut at 300 characters because data can be long.
    EXPECT_TRUE(RunProgram({"sh", "-c",
                            std::string(TAVELIN_PYTHON) + " -W ignore " +
                                script + " < " + layout}))
        << json.substr(0, 300);
    return dir_.Path("package.zip");
  }

  // The Base64 of a signature of `bytes` with the fields given.
  std::string Sign(const std::string& bytes,
                   const std::string& version,
                   const std::string& file,
                   const std::string& target = kTarget,
                   const MinisignKeyPair* key = nullptr) {
    // A file of its own, so that signing bytes held in memory does not overwrite package.zip.
    const std::string path = dir_.Path("signed.bin");
    WriteWholeFile(path, bytes);
    return SignFile(path, version, file, target, key);
  }
  // Signs a package where it lies, for those too large to be read into this process.
  std::string SignFile(const std::string& path,
                       const std::string& version,
                       const std::string& file,
                       const std::string& target = kTarget,
                       const MinisignKeyPair* key = nullptr) {
    // The trusted comment holds the three fields separated by tabs, for instance "version:2.0.0",
    // "file:tavelin-2.0.0-linux-x86_64.zip" and "target:linux-x86_64". Without a `key` the release
    // key signs, the one whose public half Request() passes on.
    const std::string sig = (key ? *key : key_)
                                .Sign(path, false,
                                      "version:" + version + "\tfile:" + file +
                                          "\ttarget:" + target);
    EXPECT_FALSE(sig.empty());
    return Encode64(sig);
  }

  // The request expects the file name of 2.0.0 whatever version was signed. A case signed as 0.9.0
  // but with the file name of 2.0.0 therefore passes the field check and is refused for its
  // version alone. The package name stays at the struct's default.
  InstallRequest Request(const std::string& signature) {
    InstallRequest request;
    request.root = root_;
    request.running_version = "1.0.0";
    request.public_key = Encode64(key_.PublicText());
    request.signature = signature;
    request.file_name = FileName("2.0.0");
    request.target = kTarget;
    return request;
  }

  // The package at `path` (whose bytes are `bytes`) installed from an open
  // file or from the bytes.
  InstallResult InstallEitherWay(bool from_file,
                                 const InstallRequest& request,
                                 const std::string& path,
                                 const std::string& bytes) {
    if (!from_file)
      return InstallUpdatePackage(request, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0) << path;
    // The failed open is already recorded above; an empty package gives the caller a result to
    // look at without handing on an invalid descriptor.
    if (fd < 0)
      return InstallUpdatePackage(request, std::string_view());
    // The descriptor stays the caller's: it is closed here, after the install has returned.
    InstallResult result = InstallUpdatePackageFd(request, fd);
    ::close(fd);
    return result;
  }

  // Matches by prefix, so it finds the folders of half-finished installs and also those named
  // ".staging-removed-...", which hold versions that were moved aside.
  std::vector<std::string> Staging() {
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(root_ + "/versions"))
      if (e.path().filename().string().rfind(".staging-", 0) == 0)
        found.push_back(e.path().string());
    return found;
  }

  // Keys, layouts, packages and the installation root all lie below this directory.
  util::file::TempDirForTest dir_;
  // Requests carry the public half of `key_`; `other_` only ever signs.
  MinisignKeyPair key_, other_;
  std::string root_;
};

// The whole good path, followed by the two ways of offering the same version again: before a
// restart, where it is still newer than the running program, and after one, where it is not.
TEST_F(UpdateInstallTest, InstallsASignedNewerPackageAndSwitchesCurrent) {
  const std::string package = MakePackage(GoodEntries("2.0.0"));
  const InstallResult result = InstallUpdatePackage(
      Request(Sign(package, "2.0.0", FileName("2.0.0"))), package);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.version, "2.0.0");
  // Compares the link's own text, which shows both the switch and that the link stayed relative.
  EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/2.0.0");
  EXPECT_EQ(ReadWholeFile(root_ + "/current/bin/tavelin"), "new program 2.0.0");
  EXPECT_EQ(ReadWholeFile(root_ + "/current/share/tavelin/content.pkg"),
            "pages");
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/current/bin/tavelin").c_str(), &st), 0);
  // The mask drops the file type but keeps the set-id and sticky bits, so an unwanted one of those
  // would fail the comparison too.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((root_ + "/current/share/doc/empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // The staging folder is made 0700; 0755 here shows that the version folder did not keep that
  // mode when it was moved into place, which would shut out other users.
  ASSERT_EQ(::stat((root_ + "/versions/2.0.0").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The previous version stays to go back to; nothing is left behind.
  EXPECT_EQ(ReadWholeFile(root_ + "/versions/1.0.0/bin/tavelin"),
            "old program");
  EXPECT_TRUE(Staging().empty());
  // symlink_status looks at the link itself. A plain exists() follows it and would miss a leftover
  // link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ + "/current.new")));

  // The same version once more before a restart: `current` already names
  // it; the new files take its place and nothing is left aside.
  std::vector<Entry> rebuilt = GoodEntries("2.0.0");
  // Index 2 is bin/tavelin in GoodEntries(). Other content makes the replaced folder
  // distinguishable from the first 2.0.0.
  rebuilt[2].data = "rebuilt program";
  const std::string second = MakePackage(rebuilt);
  // Request() still names 1.0.0 as running, so 2.0.0 counts as newer although `current` already
  // leads to it. What decides is the running version and not the link.
  const InstallResult again_before_restart = InstallUpdatePackage(
      Request(Sign(second, "2.0.0", FileName("2.0.0"))), second);
  ASSERT_TRUE(again_before_restart.ok()) << again_before_restart.error;
  EXPECT_EQ(ReadWholeFile(root_ + "/current/bin/tavelin"), "rebuilt program");
  EXPECT_TRUE(Staging().empty());

  // The same bytes again: no longer newer than what runs now.
  InstallRequest again = Request(Sign(package, "2.0.0", FileName("2.0.0")));
  // Package and signature are good; only the running version differs, so equality alone causes the
  // refusal.
  again.running_version = "2.0.0";
  EXPECT_EQ(InstallUpdatePackage(again, package).kind,
            InstallErrorKind::kNotNewer);
}

// Whatever stray entry has the new version's name gives way to it; what a
// link there names is left alone.
TEST_F(UpdateInstallTest, AFileOrLinkWhereTheVersionGoesGivesWay) {
  // Lies outside the installation root and stands for a user's folder that a stray link happens to
  // name.
  const std::string outside = dir_.Path("outside");
  fs::create_directories(outside);
  WriteWholeFile(outside + "/kept", "not ours");
  const std::string package = MakePackage(GoodEntries("2.0.0"));
  const std::string target = root_ + "/versions/2.0.0";
  const struct {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"file", [&] { WriteWholeFile(target, "stray"); }},
      {"link to a folder",
       [&] { fs::create_directory_symlink(outside, target); }},
      {"dangling link", [&] { fs::create_symlink(dir_.Path("gone"), target); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // Clears what the previous case installed. On a link, remove_all deletes the link and not what
    // it names. From the second case on, `current` names the folder just deleted, so the install
    // also has to cope with that.
    fs::remove_all(target, ec);
    c.make();
    const InstallResult result = InstallUpdatePackage(
        Request(Sign(package, "2.0.0", FileName("2.0.0"))), package);
    ASSERT_TRUE(result.ok()) << result.error;
    // Asks about the entry itself: is_directory on the plain path would also be satisfied by a
    // link to a folder still being there.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(target)));
    EXPECT_EQ(ReadWholeFile(root_ + "/current/bin/tavelin"),
              "new program 2.0.0");
    EXPECT_EQ(ReadWholeFile(outside + "/kept"), "not ours");
    EXPECT_TRUE(Staging().empty());
  }
}

// One table of packages that must each be refused with the expected kind and with an error text
// containing the given words. After each refusal the tree is compared with the one before it, so
// the cases can share one root.
TEST_F(UpdateInstallTest, RefusesWhatIsNotASoundSignedPackage) {
  const std::string good = MakePackage(GoodEntries("2.0.0"));
  const std::string good_sig = Sign(good, "2.0.0", FileName("2.0.0"));
  auto top = [](const std::string& rest) { return "tavelin-2.0.0/" + rest; };
  // Extra entries go behind the good ones, so a clash such as a second bin/tavelin or a file
  // called bin meets an entry already seen.
  auto with = [&](std::vector<Entry> extra) {
    std::vector<Entry> entries = GoodEntries("2.0.0");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  std::string stored_crc;  // a stored entry's content changed after packing
  {
    // Stored without compression, the program's text appears in the zip as it is and can be found
    // and changed there.
    std::string bytes =
        MakePackage(GoodEntries("2.0.0"), ", \"compression\": \"store\"");
    const size_t at = bytes.find("new program");
    ASSERT_NE(at, std::string::npos);
    // One letter for another keeps every length and offset valid. The package is signed after this
    // change, so the signature matches and only the CRC can reveal it.
    bytes[at] = 'N';
    stored_crc = bytes;
  }

  // The defaults describe a correctly signed 2.0.0, so a case names just what departs from that.
  // `error` is a part of the expected text, not the whole of it.
  struct Case {
    const char* name = "";
    std::string package{};
    // Signed as version, for file, for target; with the other key.
    std::string version = "2.0.0";
    std::string file = FileName("2.0.0");
    std::string target = kTarget;
    bool other_key = false;
    InstallErrorKind kind = InstallErrorKind::kNone;
    const char* error = "";
    // When false, the signature of the undamaged package is used with bytes that were cut short,
    // so the signature itself must fail.
    bool sign = true;
  };
  // Most limits are passed by a clear margin: 30,000 entries against 20,000, and 64 MiB of zeros,
  // which deflate shrinks by about 1000 to 1 against the allowed 200 to 1. Cutting 30 bytes
  // removes the whole end record of a zip, which is 22 bytes long without a comment. The two
  // Windows cases keep a complete zip behind the foreign first bytes; since a zip is found from
  // its end, refusing them takes a look at the start.
  std::vector<Case> cases = {
      {.name = "another key",
       .package = good,
       .other_key = true,
       .kind = InstallErrorKind::kSignature,
       .error = "another key"},
      {.name = "older version replayed",
       .package = MakePackage(GoodEntries("0.9.0")),
       .version = "0.9.0",
       .kind = InstallErrorKind::kNotNewer,
       .error = "not newer"},
      {.name = "the running version",
       .package = MakePackage(GoodEntries("1.0.0")),
       .version = "1.0.0",
       .kind = InstallErrorKind::kNotNewer,
       .error = "not newer"},
      {.name = "signed version and folder differ",
       .package = MakePackage(GoodEntries("3.0.0")),
       .kind = InstallErrorKind::kExtract,
       .error = "tavelin-3.0.0"},
      {.name = "another file name",
       .package = good,
       .file = FileName("2.0.1"),
       .kind = InstallErrorKind::kSignature,
       .error = "file"},
      {.name = "another target",
       .package = good,
       .target = "linux-aarch64",
       .kind = InstallErrorKind::kSignature,
       .error = "target"},
      {.name = "a version that is a path",
       .package = good,
       .version = "../../x",
       .kind = InstallErrorKind::kSignature,
       .error = "version"},
      {.name = "truncated after signing",
       .package = good,
       .kind = InstallErrorKind::kSignature,
       .error = "verification failed",
       .sign = false},
      {.name = "truncated, then signed",
       .package = good.substr(0, good.size() - 30),
       .kind = InstallErrorKind::kExtract,
       .error = "cannot be read"},
      {.name = "parent segment",
       .package = MakePackage(with({{top("../x")}})),
       .kind = InstallErrorKind::kExtract,
       .error = "outside"},
      {.name = "absolute",
       .package = MakePackage(with({{"/etc/x"}})),
       .kind = InstallErrorKind::kExtract,
       .error = "outside"},
      {.name = "second top folder",
       .package = MakePackage(with({{"other/x"}})),
       .kind = InstallErrorKind::kExtract,
       .error = "top folder"},
      {.name = "symbolic link",
       .package = MakePackage(with({{top("bin/link"), "symlink", -1, "/etc"}})),
       .kind = InstallErrorKind::kExtract,
       .error = "neither"},
      {.name = "duplicate",
       .package = MakePackage(with({{top("bin/tavelin"), "file", 0755, "b"}})),
       .kind = InstallErrorKind::kExtract,
       .error = ""},
      {.name = "a file and a folder of one name",
       .package = MakePackage(with({{top("bin"), "file", 0755, "b"}})),
       .kind = InstallErrorKind::kExtract,
       .error = "twice"},
      {.name = "file where a folder must be",
       .package = MakePackage(with({{top("share/doc/empty/x")}})),
       .kind = InstallErrorKind::kExtract,
       .error = "folder must be"},
      {.name = "set-id mode",
       .package = MakePackage(with({{top("bin/su"), "file", 04755, "x"}})),
       .kind = InstallErrorKind::kExtract,
       .error = "mode"},
      {.name = "writable by all",
       .package = MakePackage(with({{top("bin/w"), "file", 0777, "x"}})),
       .kind = InstallErrorKind::kExtract,
       .error = "mode"},
      {.name = "30,000 entries",
       .package = MakePackage(GoodEntries("2.0.0"),
                              ", \"many\": {\"prefix\": \"tavelin-2.0.0/m/\","
                              " \"count\": 30000}"),
       .kind = InstallErrorKind::kExtract,
       .error = "20000 entries"},
      {.name = "zip bomb",
       .package = MakePackage(with({{.name = top("bomb"), .zeros = 64 << 20}})),
       .kind = InstallErrorKind::kExtract,
       .error = "200 to 1"},
      {.name = "content that fails its CRC",
       .package = stored_crc,
       .kind = InstallErrorKind::kExtract,
       .error = "CRC"},
      // Each would switch the link to a version nothing can start.
      {.name = "no program",
       .package = MakePackage({{"tavelin-2.0.0/", "dir", 0755},
                               {top("share/readme"), "file", 0644, "x"}}),
       .kind = InstallErrorKind::kExtract,
       .error = "no program bin/tavelin"},
      {.name = "a program that cannot run",
       .package = MakePackage({{top("bin/tavelin"), "file", 0644, "x"}}),
       .kind = InstallErrorKind::kExtract,
       .error = "no program bin/tavelin"},
      {.name = "only a file named as the folder",
       .package = MakePackage({{"tavelin-2.0.0", "file", 0755, "x"}}),
       .kind = InstallErrorKind::kExtract,
       .error = "outside its folder"},
      {.name = "a Windows program",
       .package = "MZ\x90\0" + good,
       .kind = InstallErrorKind::kInvalidUpdaterFormat,
       .error = "not an update"},
      {.name = "a Windows Installer package",
       .package = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + good,
       .kind = InstallErrorKind::kInvalidUpdaterFormat,
       .error = "not an update"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty package would be refused as well, for a reason that has nothing to do with the
    // case.
    ASSERT_FALSE(c.package.empty());
    // Taken anew for each case, so a change is blamed on the case that made it.
    const auto before = TreeOf(root_);
    // Damaged packages are normally signed as they are: the check under test comes after the
    // signature, and a failed signature would hide it.
    std::string signature = c.sign
                                ? Sign(c.package, c.version, c.file, c.target,
                                       c.other_key ? &other_ : nullptr)
                                : good_sig;
    // Drops the last 30 bytes after signing. The other truncated case has the same cut made before
    // signing and so gets as far as the zip reader.
    const std::string bytes =
        c.sign ? c.package : c.package.substr(0, c.package.size() - 30);
    const InstallResult result =
        InstallUpdatePackage(Request(signature), bytes);
    EXPECT_EQ(result.kind, c.kind) << result.error;
    EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    EXPECT_EQ(TreeOf(root_), before);
    EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/1.0.0");
  }
}

// The files of a good package of 2.0.0 on disk, under `tree`, for the zip
// tools to pack; the tools store the modes they find.
void MakePackageTree(const std::string& tree) {
  // The folder carries the package name and version, since the tools store the paths they are
  // given relative to `tree`.
  const std::string top = tree + "/tavelin-2.0.0";
  fs::create_directories(top + "/bin");
  fs::create_directories(top + "/share/tavelin");
  fs::create_directories(top + "/share/doc");
  // Modes are set one by one because create_directories and file creation are subject to the
  // umask, and the tools copy what they find into the package. The empty first element is `tree`
  // itself.
  for (const char* folder :
       {"", "/tavelin-2.0.0", "/tavelin-2.0.0/bin", "/tavelin-2.0.0/share",
        "/tavelin-2.0.0/share/tavelin", "/tavelin-2.0.0/share/doc"})
    ::chmod((tree + folder).c_str(), 0755);
  WriteWholeFile(top + "/bin/tavelin", "new program 2.0.0");
  ::chmod((top + "/bin/tavelin").c_str(), 0755);
  WriteWholeFile(top + "/share/tavelin/content.pkg", "pages");
  ::chmod((top + "/share/tavelin/content.pkg").c_str(), 0644);
  WriteWholeFile(top + "/share/doc/empty", "");
  ::chmod((top + "/share/doc/empty").c_str(), 0644);
}

// The general-purpose flags and the extra field of the local header of
// the program, the first file a tool packs with content.
size_t ProgramHeader(const std::string& zip) {
  // In a zip, a local header has 30 fixed bytes followed by the entry's name, and local headers
  // precede the central directory. The first occurrence of the name therefore belongs to the local
  // header: found at 130, the header starts at 100. A position below 30 leaves no room for a
  // header and gives npos.
  const size_t name = zip.find("tavelin-2.0.0/bin/tavelin");
  return name == std::string::npos || name < 30 ? std::string::npos : name - 30;
}
// Two bytes, low one first, as zip stores numbers: 08 00 is 8. The casts keep bytes above 0x7F
// from turning negative where char is signed. `at + 1` must lie inside the string.
size_t Le16At(const std::string& zip, size_t at) {
  return static_cast<size_t>(static_cast<uint8_t>(zip[at]) |
                             static_cast<uint8_t>(zip[at + 1]) << 8);
}
uint16_t ProgramFlags(const std::string& zip) {
  // The flags are at offset 6 of the local header.
  const size_t at = ProgramHeader(zip);
  return at == std::string::npos ? 0
                                 : static_cast<uint16_t>(Le16At(zip, at + 6));
}
std::string ProgramExtra(const std::string& zip) {
  const size_t at = ProgramHeader(zip);
  if (at == std::string::npos)
    return "";
  // The name's length is at offset 26 and the extra field's at 28; the extra field itself comes
  // right after the name, so at 30 plus the name's length.
  return zip.substr(at + 30 + Le16At(zip, at + 26), Le16At(zip, at + 28));
}
bool HasExtra(const std::string& extra, uint16_t id) {
  // The extra field is a run of records, each with a two-byte id, a two-byte length and that many
  // bytes of data. A tail shorter than the four header bytes ends the search.
  for (size_t at = 0; at + 4 <= extra.size();) {
    const uint16_t here =
        static_cast<uint16_t>(static_cast<uint8_t>(extra[at]) |
                              static_cast<uint8_t>(extra[at + 1]) << 8);
    if (here == id)
      return true;
    // Steps over the header and the data: a record with length 16 moves on by 20. The step is at
    // least 4, so the loop ends even on records without data.
    at += 4 + (static_cast<uint8_t>(extra[at + 2]) |
               static_cast<uint8_t>(extra[at + 3]) << 8);
  }
  return false;
}

// What the zip tools write in their ordinary ways reads and installs, from
// bytes and from an open file alike.
TEST_F(UpdateInstallTest, InstallsPackagesMadeByOrdinaryZipTools) {
  const std::string tree = dir_.Path("tree");
  MakePackageTree(tree);
  const std::string out = dir_.Path("tool.zip");
  const std::string script = dir_.Path("stream.py");
  // Python's zipfile writing to a pipe cannot seek back: data descriptors.
  WriteWholeFile(script,
                 "import os, sys, zipfile\n"
                 "z = zipfile.ZipFile(sys.stdout.buffer, 'w', "
                 "zipfile.ZIP_DEFLATED)\n"
                 "for folder, _, files in sorted(os.walk('tavelin-2.0.0')):\n"
                 "    z.write(folder)\n"
                 "    for name in sorted(files):\n"
                 "        z.write(os.path.join(folder, name))\n"
                 "z.close()\n");
  // Works from inside `tree`, so the stored names begin with tavelin-2.0.0/ and not with the
  // temporary path.
  const std::string zip = "cd " + tree + " && /usr/bin/zip -q -r ";
  // Bit 3 of the flags. When set, the CRC and sizes follow the content in a data descriptor,
  // because a writer that cannot seek back does not know them when it writes the local header. A
  // reader has to take them from the central directory.
  constexpr uint16_t kDataDescriptor = 8;
  // Each `form` inspects the finished zip, so a tool that silently chose another layout fails the
  // test instead of weakening it. Extra field id 0x0001 is Zip64, which -fz forces even for small
  // files.
  const struct {
    const char* name;
    std::string command;
    // That the tool wrote the form the case is about.
    std::function<bool(const std::string&)> form;
  } cases[] = {
      {"zip", zip + out + " tavelin-2.0.0",
       [&](const std::string& z) {
         return !(ProgramFlags(z) & kDataDescriptor);
       }},
      {"zip -fd", zip + "-fd " + out + " tavelin-2.0.0",
       [&](const std::string& z) {
         return (ProgramFlags(z) & kDataDescriptor) != 0;
       }},
      {"zip -fz", zip + "-fz " + out + " tavelin-2.0.0",
       [&](const std::string& z) { return HasExtra(ProgramExtra(z), 0x0001); }},
      {"zip to a pipe", zip + "- tavelin-2.0.0 | cat > " + out,
       [&](const std::string& z) {
         return (ProgramFlags(z) & kDataDescriptor) != 0;
       }},
      {"python zipfile to a pipe",
       "cd " + tree + " && " + TAVELIN_PYTHON + " " + script + " | cat > " +
           out,
       [&](const std::string& z) {
         return (ProgramFlags(z) & kDataDescriptor) != 0;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    // zip adds to an archive that already exists; removing it makes each command start a new one.
    fs::remove(out, ec);
    ASSERT_TRUE(RunProgram({"sh", "-c", c.command}));
    const std::string package = ReadWholeFile(out);
    ASSERT_TRUE(c.form(package)) << "the tool wrote another form";
    const std::string signature = Sign(package, "2.0.0", FileName("2.0.0"));
    // Both entry points get the same bytes and signature, so a difference between them comes from
    // how the package is read.
    for (const bool from_file : {false, true}) {
      SCOPED_TRACE(from_file ? "from an open file" : "from bytes");
      // Without this the second pass would find the version folder left by the first, and its
      // files could pass for newly installed ones.
      fs::remove_all(root_ + "/versions/2.0.0", ec);
      const InstallResult result =
          InstallEitherWay(from_file, Request(signature), out, package);
      ASSERT_TRUE(result.ok()) << result.error;
      EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/2.0.0");
      EXPECT_EQ(ReadWholeFile(root_ + "/current/bin/tavelin"),
                "new program 2.0.0");
      EXPECT_EQ(ReadWholeFile(root_ + "/current/share/tavelin/content.pkg"),
                "pages");
      struct stat st;
      ASSERT_EQ(::stat((root_ + "/current/bin/tavelin").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u);
      ASSERT_EQ(::stat((root_ + "/current/share/doc/empty").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0644u);
      EXPECT_TRUE(Staging().empty());
    }
  }
}

// A local header that names its entry otherwise than the central directory
// is refused, however the package was made: a tool that unpacks by the
// local headers would write files nothing here checked.
TEST_F(UpdateInstallTest, RefusesALocalHeaderThatNamesAnotherFile) {
  const std::string tree = dir_.Path("tree");
  MakePackageTree(tree);
  const std::string out = dir_.Path("tool.zip");
  const std::string zip = "cd " + tree + " && /usr/bin/zip -q -r ";
  // The entry whose local copy is renamed; it is in the good tree, so the central directory names
  // it correctly.
  const std::string name = "tavelin-2.0.0/bin/tavelin";
  // Covers plain, streamed and Zip64 packages, whose local headers are filled in differently. One
  // replacement differs by a single letter, another leads out of the top folder.
  const struct {
    const char* name;
    std::string command;
    std::string local_name;  // as long as `name`
  } cases[] = {
      {"another file", zip + out + " tavelin-2.0.0",
       "tavelin-2.0.0/bin/tavelix"},
      {"a path out of the folder", zip + out + " tavelin-2.0.0",
       "tavelin-2.0.0/../../../xx"},
      {"streamed", zip + "- tavelin-2.0.0 | cat > " + out,
       "tavelin-2.0.0/bin/tavelix"},
      {"zip -fz", zip + "-fz " + out + " tavelin-2.0.0",
       "tavelin-2.0.0/bin/tavelix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Equal length is needed because the name is overwritten in place: a longer or shorter one
    // would shift the offsets in the central directory and the package would fail for another
    // reason.
    ASSERT_EQ(c.local_name.size(), name.size());
    std::error_code ec;
    fs::remove(out, ec);
    ASSERT_TRUE(RunProgram({"sh", "-c", c.command}));
    std::string package = ReadWholeFile(out);
    // Local headers come before the central directory: the first is local.
    const size_t at = package.find(name);
    ASSERT_NE(at, std::string::npos);
    // The second occurrence is the central directory's, which keeps the true name. Without it
    // there would be no disagreement to detect.
    ASSERT_NE(package.find(name, at + 1), std::string::npos);
    package.replace(at, name.size(), c.local_name);
    // The open-file pass reads this file, so it must hold the changed bytes as well.
    WriteWholeFile(out, package);
    // Signed after the change, so the refusal has to come from comparing the headers and not from
    // the signature.
    const std::string signature = Sign(package, "2.0.0", FileName("2.0.0"));
    const auto before = TreeOf(root_);
    for (const bool from_file : {false, true}) {
      SCOPED_TRACE(from_file ? "from an open file" : "from bytes");
      const InstallResult result =
          InstallEitherWay(from_file, Request(signature), out, package);
      EXPECT_EQ(result.kind, InstallErrorKind::kExtract) << result.error;
      EXPECT_NE(result.error.find("local header"), std::string::npos)
          << result.error;
      EXPECT_EQ(TreeOf(root_), before);
      EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/1.0.0");
    }
  }
}

// An open descriptor keeps its file even when the name is removed or reused, so reading through it
// cannot be diverted by a swap in the download folder.
TEST_F(UpdateInstallTest, ReadsThePackageFromItsOpenFileOnce) {
  const std::string package = MakePackage(GoodEntries("2.0.0"));
  const std::string path = dir_.Path("download.zip");
  WriteWholeFile(path, package);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The name now leads to other bytes; the open file still holds the
  // signed ones, and those are what is installed.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  // Creates a separate file under the old name. An install that reopened the path would read
  // "planted" and fail the signature.
  WriteWholeFile(path, "planted");
  const InstallResult result = InstallUpdatePackageFd(
      Request(Sign(package, "2.0.0", FileName("2.0.0"))), fd);
  ::close(fd);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(ReadWholeFile(root_ + "/current/bin/tavelin"), "new program 2.0.0");
}

// Plays the first install by holding the lock itself, so the refusal does not depend on timing.
TEST_F(UpdateInstallTest, ASecondInstallIsRefusedWhileOneRuns) {
  const std::string package = MakePackage(GoodEntries("2.0.0"));
  // flock belongs to the open file and not to the process. The installer's own open of this path
  // conflicts with this one even though both are in the same process.
  const int lock = ::open((root_ + "/versions/.install.lock").c_str(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const InstallResult result = InstallUpdatePackage(
      Request(Sign(package, "2.0.0", FileName("2.0.0"))), package);
  ::close(lock);
  // The package is good and newer, so the held lock is the only reason left to refuse. The text is
  // compared too, as it is a constant callers can show.
  EXPECT_EQ(result.kind, InstallErrorKind::kBusy);
  EXPECT_EQ(result.error, kBusyText);
  EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/1.0.0");
}

TEST_F(UpdateInstallTest, AReadOnlyVersionsFolderLeavesEverythingAsItWas) {
  const std::string package = MakePackage(GoodEntries("2.0.0"));
  // Made before the fork and before the rights change, because signing writes files and runs a
  // program that the restricted child might not manage.
  const InstallRequest request =
      Request(Sign(package, "2.0.0", FileName("2.0.0")));
  // The lock file exists and is open to all; only the folder is read-only.
  // Root writes anywhere, so the install runs as another user.
  const std::string lock = root_ + "/versions/.install.lock";
  // The lock has to be obtainable, otherwise the install would fail at the lock and never reach
  // the folder it cannot write.
  WriteWholeFile(lock, "");
  ::chmod(lock.c_str(), 0666);
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(root_.c_str(), 0755);
  // Taken while versions/ still has its normal mode. Modes are part of the snapshot, so the folder
  // is made writable again before the second one.
  const auto before = TreeOf(root_);
  ::chmod((root_ + "/versions").c_str(), 0555);
  // A child, because dropping root cannot be undone and would spoil the rest of the test run.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id has been given up, the process may no longer change
    // its group. Exit code 100 lies outside the values of InstallErrorKind, so a failed switch is
    // not mistaken for a result.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
      ::_exit(100);
    // The kind travels back as the exit status, kIo being 6. Leaving by _exit skips the
    // destructors and exit handlers the child inherited, which belong to the parent's run.
    const InstallResult result = InstallUpdatePackage(request, package);
    ::_exit(static_cast<int>(result.kind));
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(InstallErrorKind::kIo));
  ::chmod((root_ + "/versions").c_str(), 0755);
  EXPECT_EQ(TreeOf(root_), before);
}

// A real process is killed in the middle of unpacking, so no cleanup code of its own can run; the
// next install must then succeed and clear what was left.
TEST_F(UpdateInstallTest, TheNextInstallRemovesWhatAKilledOneLeft) {
  const std::string package = MakePackage(GoodEntries("2.0.0"));
  const InstallRequest request =
      Request(Sign(package, "2.0.0", FileName("2.0.0")));
  const auto before = TreeOf(root_);
  // Carries one byte from the child to the parent, which makes the moment of the kill certain
  // without sleeping.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstallRequest stalled = request;
    // GoodEntries() has five entries, so stopping at number 2 leaves some written and some
    // missing. The child reports first and then waits in pause() until it is killed.
    stalled.on_entry_unpacked = [&](size_t number) {
      if (number == 2) {
        (void)!::write(ready[1], "x", 1);
        ::pause();
      }
    };
    InstallUpdatePackage(stalled, package);
    ::_exit(0);
  }
  char byte;
  // Blocks until the child has written, so the staging folder is known to exist before the kill.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::kill(child, SIGKILL);
  int status = 0;
  // Beyond collecting the status, this waits until the child is gone and its descriptors are
  // closed, which releases its lock. An install started earlier could be refused as busy.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(ready[0]);
  ::close(ready[1]);
  // Killed half-way: its staging folder is left, nothing else changed.
  ASSERT_EQ(Staging().size(), 1u);
  EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/1.0.0");
  EXPECT_FALSE(fs::exists(root_ + "/versions/2.0.0"));

  // The original request, without the stalling callback. The lock file still exists, but a flock
  // ends with its holder, so the leftover file blocks nothing.
  const InstallResult result = InstallUpdatePackage(request, package);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_TRUE(Staging().empty());
  EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/2.0.0");
  (void)before;
}

// With 1.0.0 running, the older versions are 0.8.0, 0.9.0 and 0.10.0. The newest of them, 0.10.0,
// is kept to go back to and the other two go; 2.0.0 is newer and "notes" is no version, so both
// stay. The two staging folders vanish without being listed in `removed`.
TEST_F(UpdateInstallTest, ANewerStartKeepsOnlyItselfAndThePreviousVersion) {
  for (const char* v : {"0.8.0", "0.9.0", "0.10.0", "2.0.0", "notes"})
    fs::create_directories(root_ + "/versions/" + v);
  fs::create_directories(root_ + "/versions/.staging-3.0.0-abcdef/bin");
  // What an earlier start could not finish removing.
  fs::create_directories(root_ + "/versions/.staging-removed-0.7.0/lib");
  const TidyResult tidy = RemoveOlderVersions(root_, "1.0.0");
  EXPECT_FALSE(tidy.busy);
  EXPECT_TRUE(tidy.failed.empty());
  std::vector<std::string> removed = tidy.removed;
  // Folders are read in no fixed order, so the names are sorted before they are compared.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{"0.8.0", "0.9.0"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(root_ + "/versions"))
    if (e.path().filename() != ".install.lock")
      left.push_back(e.path().filename().string());
  std::sort(left.begin(), left.end());
  // 0.10.0 ranks above 0.9.0: numbers, not texts, decide.
  EXPECT_EQ(left,
            (std::vector<std::string>{"0.10.0", "1.0.0", "2.0.0", "notes"}));
}

// A package of a gigabyte is verified and unpacked from its file in pieces:
// the process never holds it, whole or in large part.
TEST_F(UpdateInstallTest, AGigabytePackageInstallsWithoutBeingHeldInMemory) {
  // 1,073,741,824 bytes, far above the growth allowed below, so holding even a large part of the
  // package would show.
  constexpr size_t kBig = size_t{1} << 30;
  std::vector<Entry> entries = GoodEntries("2.0.0");
  // By position: data "x", no `zeros`, then kBig as `sparse`. The unpacked file is thus kBig + 1
  // bytes long, which the size check at the end expects.
  entries.push_back(
      {"tavelin-2.0.0/share/tavelin/big.bin", "file", 0644, "x", 0, kBig});
  // Works with the path throughout, here and in SignFile. MakePackage() or Sign() would bring the
  // gigabyte into this process and spoil the measurement.
  const std::string package = MakePackageFile(entries);
  ASSERT_GT(fs::file_size(package), kBig);
  const InstallRequest request =
      Request(SignFile(package, "2.0.0", FileName("2.0.0")));
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);

  // Created right before the install, so that memory used for making and signing the package is
  // not counted as growth.
  const ::util::system::test::ResidentPeak peak;
  const InstallResult result = InstallUpdatePackageFd(request, fd);
  // Read at once after the install, before the checks can add to the figure.
  const int64_t growth = peak.GrowthKiB();
  ::close(fd);
  ASSERT_TRUE(result.ok()) << result.error;
  // A running process has a resident set above zero; without a real starting value the limit below
  // would prove nothing.
  ASSERT_GT(peak.before_kib(), 0);
  // In KiB: 64 * 1024 is 64 MiB, a sixteenth of the package. That leaves room for buffers but not
  // for the content.
  EXPECT_LE(growth, 64 * 1024) << "the resident set grew by " << growth
                               << " KiB from " << peak.before_kib() << " KiB";
  EXPECT_EQ(fs::file_size(root_ + "/versions/2.0.0/share/tavelin/big.bin"),
            kBig + 1);
  EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/2.0.0");
}

// What was verified is what is installed: a package changed on disk after
// its signature was read is refused before it is moved into place.
TEST_F(UpdateInstallTest, APackageChangedDuringTheInstallIsRefused) {
  const std::string package = MakePackageFile(GoodEntries("2.0.0"));
  InstallRequest request =
      Request(SignFile(package, "2.0.0", FileName("2.0.0")));
  const int fd = ::open(package.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Once unpacking has begun, after the signature was read, the file grows.
  bool grown = false;
  request.on_entry_unpacked = [&](size_t) {
    // exchange returns the old value: false on the first call, which goes on to append, and true
    // afterwards, which returns. The file grows exactly once however many entries follow.
    if (std::exchange(grown, true))
      return;
    // Appends to the very file the descriptor has open, unlike a replacement under the same name,
    // which the descriptor would not notice. The stream closes at the end of the callback, so the
    // bytes are written before unpacking goes on.
    std::ofstream grow(package, std::ios::app | std::ios::binary);
    grow << "appended";
  };
  const InstallResult result = InstallUpdatePackageFd(request, fd);
  ::close(fd);
  // Had the callback not run, the file would be unchanged and the checks below would say nothing
  // about it.
  ASSERT_TRUE(grown);
  EXPECT_FALSE(result.ok());
  // The entries themselves still unpack; the refusal is reported as a signature error because the
  // file is no longer the one that was signed.
  EXPECT_EQ(result.kind, InstallErrorKind::kSignature) << result.error;
  EXPECT_EQ(fs::read_symlink(root_ + "/current"), "versions/1.0.0");
  EXPECT_FALSE(fs::exists(root_ + "/versions/2.0.0"));
  EXPECT_TRUE(Staging().empty());
}

// An install under way holds the versions: the tidy-up waits for the next
// start instead of racing it.
TEST_F(UpdateInstallTest, AnInstallUnderWayKeepsEveryVersion) {
  for (const char* v : {"0.8.0", "0.9.0"})
    fs::create_directories(root_ + "/versions/" + v);
  const std::string lock_path = root_ + "/versions/.install.lock";
  // Held through a separate open, which conflicts with the one made by the tidy-up although both
  // are in this process.
  const int lock =
      ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  const TidyResult held = RemoveOlderVersions(root_, "1.0.0");
  // `busy` tells a skipped tidy-up from one that found nothing to remove; both have an empty
  // `removed`.
  EXPECT_TRUE(held.busy);
  EXPECT_TRUE(held.removed.empty());
  EXPECT_TRUE(fs::exists(root_ + "/versions/0.8.0"));
  ::close(lock);
  // The same call with the lock released. 0.9.0 is the newest version below 1.0.0 and stays, so
  // 0.8.0 alone goes.
  EXPECT_EQ(RemoveOlderVersions(root_, "1.0.0").removed,
            std::vector<std::string>{"0.8.0"});
}

// Needs no keys or packages and so does without the fixture; only a version folder and a `current`
// link are laid out.
TEST(UpdateInstallPaths, FindsTheRootOnlyInAnUpdatableLayout) {
  util::file::TempDirForTest dir;
  const std::string root = dir.Path("opt");
  fs::create_directories(root + "/versions/1.2.3/bin");
  fs::create_symlink("versions/1.2.3", root + "/current");
  fs::create_directories(dir.Path("build/bin"));
  const struct {
    std::string exe;
    std::optional<std::string> root;
  } cases[] = {
      {root + "/versions/1.2.3/bin/tavelin", root},
      {root + "/versions/1.2.3-rc.1/bin/tavelin", root},
      {root + "/versions/2.33.1.612/bin/tavelin", root},
      {root + "/versions/latest/bin/tavelin", std::nullopt},
      {dir.Path("build/bin/tavelin"), std::nullopt},
      {"/usr/bin/tavelin", std::nullopt},
      {dir.Path("x/versions/1.2.3/bin/tavelin"), std::nullopt},  // no current
  };
  for (const auto& c : cases)
    EXPECT_EQ(FindInstallRoot(c.exe), c.root) << c.exe;
}

// The old program path is replaced by the one under `current`, so the new version starts. The wait
// argument of an earlier relaunch is dropped, or the new process would be given two pids; its
// successor goes last. Spaces, quotes and the empty argument come through unchanged because no
// command line is put together.
TEST(UpdateInstallPaths, RelaunchPassesEachArgumentAsItself) {
  EXPECT_EQ(RelaunchArgv("/home/a b/opt", "tavelin",
                         {"/old/bin/tavelin", "--hidden", "--name=a \"b\" c",
                          "--restart_wait_pid=7", ""},
                         4242),
            (std::vector<std::string>{"/home/a b/opt/current/bin/tavelin",
                                      "--hidden", "--name=a \"b\" c", "",
                                      "--restart_wait_pid=4242"}));
}

// Covers numeric comparison (10 above 9, also within rc.2 and rc.10), a release above its own
// pre-release, and a word above a number among pre-release parts.
TEST(UpdateInstallVersions, OrdersBySemanticVersionPrecedence) {
  // In the rows with malformed text, `a` would rank above `b` if it were read leniently, so false
  // can only come from rejecting it. This matters beyond ranking, since a version also becomes a
  // folder name.
  const struct {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"1.0.1", "1.0.0", true},
      {"1.10.0", "1.9.9", true},
      {"1.0.0", "1.0.0", false},
      {"1.0.0", "1.0.0-rc.1", true},
      {"1.0.0-rc.2", "1.0.0-rc.10", false},
      {"1.0.0-rc.a", "1.0.0-rc.1", true},
      {"1.0.0+2", "1.0.0+1", false},  // build metadata does not rank
      {"2.0", "1.0.0", false},
      {"../1.0.0", "0.0.1", false},
      {"01.0.0", "0.0.1", false},
      {"1.0.0/x", "0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(IsNewerVersion(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace app_update
