#include "content/content_loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "appstate/app_state.h"
#include "base/file/file_zipper.h"
#include "content/content_updater.h"
#include "util/core_test_support.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"

namespace tavelin::content {
namespace {

namespace fs = std::filesystem;

void WriteFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in),
                     std::istreambuf_iterator<char>());
}

class ContentTest : public ::testing::Test {
 protected:
  ContentTest() {
    std::string pattern_path =
        (std::filesystem::temp_directory_path() / "content_loader_XXXXXX")
            .string();
    char* pattern = pattern_path.data();
    root_ = mkdtemp(pattern);
  }
  ~ContentTest() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A package folder with `files` (name, text).
  fs::path Folder(
      const std::string& name,
      const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path dir = root_ / name;
    for (const auto& [file, text] : files)
      WriteFile(dir / file, text);
    fs::create_directories(dir);
    return dir;
  }

  // The same files as a zip archive.
  fs::path Zip(const std::string& name,
               const std::vector<std::pair<std::string, std::string>>& files) {
    const fs::path dir = Folder(name + ".src", files);
    base::file::FileZipper::Request request;
    request.zip_path = (root_ / name).string();
    for (const auto& [file, text] : files)
      request.files.push_back((dir / file).string());
    EXPECT_EQ(base::file::ZipFiles(request), 0);
    return root_ / name;
  }

  LoadOptions Installed(std::vector<fs::path> places) {
    LoadOptions options;
    for (const fs::path& place : places)
      options.installed.push_back(place.string());
    return options;
  }

  fs::path root_;
  testing::LogLines log_;
};

TEST_F(ContentTest, RequestsAreResolvedAsTheProtocolSays) {
  const fs::path dir =
      Folder("pkg", {{"index.html", "home"},
                     {"settings/index.html", "settings folder"},
                     {"settings.html", "settings page"},
                     {"about.html", "about"},
                     {"tool.js", "js"},
                     {"theme.CSS", "css"},
                     {"a/b.c/page", "dotted folder"},
                     {"LICENSE", "text"},
                     {"version.json", R"({"pkg_version":"1.2.3"})"}});
  auto loader = load_content_package(std::nullopt, Installed({dir}));
  ASSERT_TRUE(loader);
  struct Case {
    std::string uri;
    int status;
    std::string body;
    std::string type;
  } cases[] = {
      {"halvenor://tavelin/", 200, "home", "text/html"},
      {"halvenor://tavelin/?from=tray", 200, "home", "text/html"},
      {"halvenor://tavelin/settings/", 200, "settings folder", "text/html"},
      {"halvenor://tavelin/about", 200, "about", "text/html"},
      {"halvenor://tavelin/tool.js", 200, "js", "text/javascript"},
      {"halvenor://tavelin/theme.CSS", 200, "css", "text/css"},
      {"halvenor://tavelin/a/b.c/page", 200, "dotted folder",
       "application/octet-stream"},
      {"halvenor://tavelin/LICENSE", 200, "text", "application/octet-stream"},
      {"halvenor://tavelin/missing", 404, "", ""},
      {"halvenor://tavelin/../pkg.src/index.html", 404, "", ""},
      {"halvenor://tavelin/a//", 404, "", ""},
  };
  for (const Case& c : cases) {
    webshell::SchemeResponse response = serve_content_request(*loader, c.uri);
    EXPECT_EQ(response.status, c.status) << c.uri;
    EXPECT_EQ(response.body, c.body) << c.uri;
    if (c.status == 200) {
      EXPECT_EQ(response.content_type, c.type) << c.uri;
      EXPECT_NE(std::find(response.headers.begin(), response.headers.end(),
                          std::pair<std::string, std::string>(
                              "Access-Control-Allow-Origin", "*")),
                response.headers.end())
          << c.uri;
    }
  }
  EXPECT_EQ(loader->version, R"({"pkg_version":"1.2.3"})");
  EXPECT_FALSE(loader->is_dynamic);
}

TEST_F(ContentTest, PackageChoiceFollowsTheOrderOfPlaces) {
  const fs::path first = root_ / "Packages/content.pkg";
  const fs::path installed = Folder("share", {{"version.json", "{}"}});
  const fs::path downloaded =
      Zip("downloaded.zip", {{"version.json", R"({"pkg_version":"9"})"}});
  WriteFile(root_ / "corrupt.zip", "PK\x03\x04 not really a zip");
  struct Case {
    const char* name;
    std::optional<std::string> downloaded;
    bool packages_folder;
    std::string expected_path;
    bool dynamic;
  } cases[] = {
      {"installed only", std::nullopt, false, installed.string(), false},
      {"the data root's package wins", std::nullopt, true, first.string(),
       false},
      {"a missing download is ignored", (root_ / "gone.zip").string(), false,
       installed.string(), false},
      {"a download that opens wins", downloaded.string(), true,
       downloaded.string(), true},
      {"a corrupt download falls back", (root_ / "corrupt.zip").string(), false,
       installed.string(), false},
  };
  for (const Case& c : cases) {
    fs::remove_all(root_ / "Packages");
    if (c.packages_folder) {
      fs::create_directories(first);
      fs::copy(installed, first, fs::copy_options::recursive);
    }
    auto loader =
        load_content_package(c.downloaded, Installed({first, installed}));
    EXPECT_EQ(content_package_path(*loader), c.expected_path) << c.name;
    EXPECT_EQ(loader->is_dynamic, c.dynamic) << c.name;
  }
  EXPECT_FALSE(
      log_.With("failed to create reader from dynamic_resource: type=zip, "
                "path=" +
                (root_ / "corrupt.zip").string())
          .empty());
  EXPECT_FALSE(
      log_.With("content package not exists: " + first.string()).empty());
}

// The library opens the call's music by path: only a plain name of an
// installed folder's top level is given out, from the first folder that
// holds it as a regular file; an archive, a folder of that name, a link or
// a name that climbs out gives nothing.
TEST_F(ContentTest, InstalledContentFileStaysInsideAFolderPackage) {
  const fs::path zip = Zip("content.pkg", {{"music.wav", "zipped"}});
  const fs::path empty = Folder("empty", {{"version.json", "{}"}});
  const fs::path odd = Folder("odd", {{"music.wav/inner", "x"}});
  const fs::path linked = Folder("linked", {});
  fs::create_symlink(root_ / "secret", linked / "music.wav");
  WriteFile(root_ / "secret", "outside");
  const fs::path real = Folder("real", {{"music.wav", "pad"}});
  const std::vector<std::string> places = {zip.string(), empty.string(),
                                           odd.string(), linked.string(),
                                           real.string()};
  struct Case {
    const char* name;
    std::string expected;
  } cases[] = {
      {"music.wav", (real / "music.wav").string()},
      {"missing.wav", ""},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"../secret", ""},
      {"real/music.wav", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(installed_content_file(c.name, places), c.expected);
  }
  EXPECT_EQ(
      installed_content_file(std::string_view("music.wav\0x", 11), places), "");
  EXPECT_EQ(installed_content_file("music.wav", {zip.string()}), "");
}

TEST_F(ContentTest, ZipPackageServesItsEntries) {
  const fs::path zip = Zip("content.pkg", {{"launch.html", "<p>launch</p>"},
                                           {"version.json", "{}"}});
  auto loader = load_content_package(std::nullopt, Installed({zip}));
  webshell::SchemeResponse response =
      serve_content_request(*loader, "halvenor://tavelin/launch");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "<p>launch</p>");
}

TEST_F(ContentTest, LargeEntriesAreHandedOverToBeReadInPieces) {
  // Just past the size answered whole, and well past it.
  const std::string edge(webshell::kWholeBodyLimit + 1, 'e');
  std::string big(8 << 20, 'b');
  big[big.size() - 1] = 'z';
  const fs::path zip =
      Zip("content.pkg",
          {{"edge.js", edge},
           {"big.bin", big},
           {"small.html", std::string(webshell::kWholeBodyLimit, 's')}});
  auto loader = load_content_package(std::nullopt, Installed({zip}));
  struct Case {
    const char* uri;
    const std::string* whole;  // null: answered whole
    size_t size;
  } cases[] = {
      {"halvenor://tavelin/edge.js", &edge, edge.size()},
      {"halvenor://tavelin/big.bin", &big, big.size()},
      {"halvenor://tavelin/small.html", nullptr, webshell::kWholeBodyLimit},
  };
  for (const Case& c : cases) {
    webshell::SchemeResponse response = serve_content_request(*loader, c.uri);
    EXPECT_EQ(response.status, 200) << c.uri;
    if (!c.whole) {
      EXPECT_FALSE(response.body_reader) << c.uri;
      EXPECT_EQ(response.body.size(), c.size) << c.uri;
      continue;
    }
    ASSERT_TRUE(response.body_reader) << c.uri;
    EXPECT_TRUE(response.body.empty()) << c.uri;
    EXPECT_EQ(response.body_length, static_cast<int64_t>(c.size)) << c.uri;
    std::string read;
    char piece[65536];
    for (int64_t n; (n = response.body_reader->Read(piece, sizeof(piece))) > 0;)
      read.append(piece, static_cast<size_t>(n));
    EXPECT_TRUE(read == *c.whole) << c.uri << " read " << read.size();
  }
  EXPECT_FALSE(log_.With("load: uri=halvenor://tavelin/big.bin finish, "
                         "size=" +
                         std::to_string(big.size()))
                   .empty());
}

TEST_F(ContentTest, ReloadPutsTheNewPackageInPlace) {
  const std::string big(webshell::kWholeBodyLimit * 4, 'o');
  const fs::path installed =
      Folder("installed", {{"index.html", "installed"},
                           {"big.bin", big},
                           {"version.json", R"({"pkg_version":"1"})"}});
  const fs::path downloaded =
      Zip("downloaded.pkg", {{"index.html", "downloaded"},
                             {"version.json", R"({"pkg_version":"2"})"}});
  const LoadOptions options = Installed({installed});
  auto loader = load_content_package(std::nullopt, options);
  // An entry still being read when the package changes.
  webshell::SchemeResponse reading =
      serve_content_request(*loader, "halvenor://tavelin/big.bin");
  ASSERT_TRUE(reading.body_reader);

  struct Step {
    const char* name;
    std::optional<std::string> path;
    std::string expected_path;
    std::string body;
    std::string version;
    bool dynamic;
  } steps[] = {
      {"to the download", downloaded.string(), downloaded.string(),
       "downloaded", R"({"pkg_version":"2"})", true},
      {"a download that is gone: back to the installed package",
       (root_ / "gone.pkg").string(), installed.string(), "installed",
       R"({"pkg_version":"1"})", false},
  };
  for (const Step& step : steps) {
    const uint32_t before = content_zip_version();
    ASSERT_TRUE(reload_content(*loader, step.path, options).ok()) << step.name;
    EXPECT_EQ(content_zip_version(), before + 1) << step.name;
    EXPECT_EQ(
        log_.With("reload web content, old zip ver: " + std::to_string(before) +
                  ", new zip ver: " + std::to_string(before + 1))
            .size(),
        1u)
        << step.name;
    EXPECT_EQ(content_package_path(*loader), step.expected_path) << step.name;
    EXPECT_EQ(loader->version, step.version) << step.name;
    EXPECT_EQ(loader->is_dynamic, step.dynamic) << step.name;
    EXPECT_EQ(serve_content_request(*loader, "halvenor://tavelin/").body,
              step.body)
        << step.name;
  }
  // The entry begun before the reloads reads to its end.
  std::string read;
  char piece[65536];
  for (int64_t n; (n = reading.body_reader->Read(piece, sizeof(piece))) > 0;)
    read.append(piece, static_cast<size_t>(n));
  EXPECT_EQ(read.size(), big.size());
}

TEST_F(ContentTest, ContentRecordsOfTheApplicationState) {
  appstate::AppState state(user_info::UserInfo{});
  EXPECT_FALSE(get_content_version_info(state));
  EXPECT_FALSE(get_pending_content_text(state));
  records::ContentInfo info;
  info.pkg_path = "/p/content.pkg";
  info.md5 = "0123";
  set_content_version_info(state, info);
  set_pending_content_text(state, std::string(R"({"pkg_path":"/p"})"));
  ASSERT_TRUE(get_content_version_info(state));
  EXPECT_EQ(get_content_version_info(state)->pkg_path, "/p/content.pkg");
  EXPECT_EQ(get_content_version_info(state)->md5, "0123");
  EXPECT_EQ(get_pending_content_text(state), R"({"pkg_path":"/p"})");
  // The getters hand out copies.
  get_content_version_info(state)->md5 = "changed";
  EXPECT_EQ(get_content_version_info(state)->md5, "0123");
  set_pending_content_text(state, std::nullopt);
  EXPECT_FALSE(get_pending_content_text(state));

  // A holder that threw leaves a lock unusable: nothing is read or written.
  auto poison = [](auto& field) {
    try {
      auto held = field.lock();
      throw std::runtime_error("left midway");
    } catch (const std::runtime_error&) {
    }
  };
  poison(state.content_version_info);
  poison(state.pending_content_text);
  ::testing::internal::CaptureStderr();
  set_content_version_info(state, records::ContentInfo{});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Failed to acquire lock for current_content_info\n");
  set_pending_content_text(state, std::string("x"));
  EXPECT_FALSE(get_content_version_info(state));
  EXPECT_FALSE(get_pending_content_text(state));
  EXPECT_EQ(state.content_version_info.lock_ignoring_poison()->value().md5,
            "0123");
}

TEST_F(ContentTest, PackageWithoutVersionFileStillServes) {
  const fs::path dir = Folder("pkg", {{"index.html", "home"}});
  auto loader = load_content_package(std::nullopt, Installed({dir}));
  EXPECT_EQ(loader->version, "");
  EXPECT_FALSE(log_.With("package version: <unknown>, ").empty());
  EXPECT_EQ(serve_content_request(*loader, "halvenor://tavelin/").status, 200);
}

TEST_F(ContentTest, NoUsablePackageEndsTheApplicationWithZero) {
  WriteFile(root_ / "broken.pkg", "not a zip");
  for (const fs::path& place : {root_ / "nothing", root_ / "broken.pkg"}) {
    EXPECT_EXIT(load_content_package(std::nullopt, Installed({place})),
                ::testing::ExitedWithCode(0), "reinstall");
  }
}

TEST_F(ContentTest, BrokenVersionTextLeavesTheVersionEmpty) {
  const fs::path dir =
      Folder("pkg", {{"index.html", "home"}, {"version.json", "{broken"}});
  StartContent start = load_start_content("2.33.1.612", Installed({dir}));
  EXPECT_EQ(start.info.pkg_path, dir.string());
  EXPECT_TRUE(start.info.version_data.IsNull());
  EXPECT_FALSE(get_pkg_version(start.info).ok());
  EXPECT_EQ(log_.With("Failed to set content version data").size(), 1u);
  EXPECT_FALSE(log_.With("is_dynamic_resource: false").empty());
}

TEST(ContentVersionTest, ComparesPartByPart) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"2.33.1.612", "2.33.1.612", 0},
      {"2.33.01.612", "2.33.1.612", 0},
      {"2.33.1.611", "2.33.1.612", -1},
      {"2.33.1", "2.33.1.0", -1},
      {"2.x.1", "2.0.1", 0},
      {"10.0", "9.99", 1},
      {"4294967296", "0", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST_F(ContentTest, StoredRecordIsUsedOnlyWhenItFitsThisShell) {
  const fs::path pkg = Zip("dl.pkg", {{"version.json", "{}"}});
  const std::string md5 = ::util::crypto::Md5(ReadFile(pkg));
  auto key = ::util::crypto::test::MinisignKeyPair::Make(root_.string(), "k");
  auto other = ::util::crypto::test::MinisignKeyPair::Make(root_.string(), "o");
  ASSERT_TRUE(key.ok() && other.ok()) << "minisign made no keys";
  set_content_public_key(::util::crypto::Encode64(key.PublicText()));
  auto sign = [&](const std::string& comment,
                  const ::util::crypto::test::MinisignKeyPair& by) {
    return ::util::crypto::Encode64(
        by.Sign(pkg.string(), false, comment, (root_ / "sig").string()));
  };
  const std::string bound =
      "pkg_version:7\tapp_version:2.33.1.612\tfile:content.pkg";
  const std::string signature = sign(bound, key);
  ASSERT_FALSE(signature.empty());
  auto signed_member = [](const std::string& sig) {
    return R"(,"signature":")" + sig + "\"";
  };
  auto record = [&](const std::string& version, const std::string& digest,
                    const std::string& extra) {
    return R"({"pkg_path":")" + pkg.string() +
           R"(","version_data":{"pkg_version":"7"},"app_version":")" + version +
           R"(","md5":")" + digest + "\"" + extra + "}";
  };
  const std::string good = signed_member(signature);
  std::string upper = md5;
  for (char& c : upper)
    c = static_cast<char>(toupper(c));
  struct Case {
    const char* name;
    std::string stored;
    bool dynamic;
  } cases[] = {
      {"fits", record("2.33.1.612", md5, good), true},
      {"a sixth key is ignored", record("2.33.1.612", md5, good + R"(,"x":1)"),
       true},
      {"as an array, which has no signature",
       R"([")" + pkg.string() + R"(",null,"2.33.1.612",")" + md5 + R"("])",
       false},
      {"empty", "", false},
      {"older shell", record("2.33.1.611", md5, good), false},
      {"upper-case digest", record("2.33.1.612", upper, good), false},
      {"wrong digest", record("2.33.1.612", std::string(32, '0'), good), false},
      {"no md5 key",
       R"({"pkg_path":"x","version_data":null,"app_version":"2.33.1.612"})",
       false},
      {"not JSON", "{", false},
      // The digest is the notice's own: only the signature shows the file
      // is one of ours.
      {"unsigned", record("2.33.1.612", md5, ""), false},
      {"signed with another key",
       record("2.33.1.612", md5, signed_member(sign(bound, other))), false},
      {"signed for another shell version",
       record("2.33.1.612", md5,
              signed_member(sign(
                  "pkg_version:7\tapp_version:2.33.1.611\tfile:content.pkg",
                  key))),
       false},
      {"signed as another package version",
       record("2.33.1.612", md5,
              signed_member(sign(
                  "pkg_version:6\tapp_version:2.33.1.612\tfile:content.pkg",
                  key))),
       false},
      {"signed as another file",
       record("2.33.1.612", md5,
              signed_member(sign("pkg_version:7\tapp_version:2.33.1.612\t"
                                 "file:installer.zip",
                                 key))),
       false},
  };
  for (const Case& c : cases) {
    records::ContentInfo chosen = choose_content_info(c.stored, "2.33.1.612");
    EXPECT_EQ(!chosen.pkg_path.empty(), c.dynamic) << c.name;
    if (!c.dynamic) {
      EXPECT_TRUE(chosen.md5.empty()) << c.name;
      EXPECT_EQ(chosen.app_version, "2.33.1.612") << c.name;
    } else {
      EXPECT_EQ(chosen.signature, signature) << c.name;
    }
  }
  EXPECT_FALSE(log_.With("content signature invalid: ").empty());
  // Without a key nothing downloaded verifies.
  set_content_public_key("");
  EXPECT_TRUE(choose_content_info(record("2.33.1.612", md5, good), "2.33.1.612")
                  .pkg_path.empty());
  set_content_public_key(::util::crypto::Encode64(key.PublicText()));
  fs::remove(pkg);
  EXPECT_TRUE(choose_content_info(record("2.33.1.612", md5, good), "2.33.1.612")
                  .pkg_path.empty());
  EXPECT_FALSE(log_.With("md5 not match:" + md5).empty());
}

TEST(ContentRecordTest, TheSignatureIsKeptOnlyWhenThereIsOne) {
  records::ContentInfo info;
  info.pkg_path = "/p";
  info.md5 = "m";
  EXPECT_FALSE(info.ToJson().Contain("signature"));
  info.signature = "c2ln";
  std::string error;
  auto back = records::ContentInfo::FromJson(info.ToJson(), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->signature, "c2ln");
  base::json::JsonValue bad = info.ToJson();
  bad.SetJsonObject("signature", base::json::JsonValue(5));
  EXPECT_FALSE(records::ContentInfo::FromJson(bad, &error));
}

}  // namespace
}  // namespace tavelin::content
