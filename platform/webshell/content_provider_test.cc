/*
 * Builds small packages in a temporary directory, as a folder and as zip archives, and checks what
 * ServeContent and the providers answer for them. The fixture lays out the folder before each of
 * its tests, and MakeZip packs the same files, so one table of requests can be run against both
 * forms through ExpectServes. Further tests cover symbolic links, packages that must not open,
 * bodies above kWholeBodyLimit read piece by piece, and damaged archive data. The path and MIME
 * helpers are checked last, without the fixture.
 */
#include "webshell/content_provider.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "base/file/file_zipper.h"
#include "util/file/file_util.h"
#include "util/file/temp_dir_for_test.h"

namespace webshell {
namespace {

// Creates missing parent folders first. The temporary stream is closed at the end of its
// statement, so the text is in the file when this returns.
void WriteFile(const std::string& path, const std::string& text) {
  util::file::EnsureDirExist(util::file::GetParentDir(path));
  std::ofstream(path, std::ios::binary) << text;
}

// A package folder "pkg" with a sibling "outside" folder that no request may
// reach, and a symbolic link in the package that points out of it.
class ContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pkg_ = temp_.path() + "/pkg";
    WriteFile(pkg_ + "/index.html", "<p>home</p>");
    WriteFile(pkg_ + "/app.JS", "let a = 1;");
    WriteFile(pkg_ + "/docs/index.html", "<p>docs</p>");
    WriteFile(pkg_ + "/docs/my file.txt", "spaced");
    WriteFile(pkg_ + "/noext", "raw");
    WriteFile(temp_.path() + "/outside/secret.txt", "secret");
    ASSERT_EQ(::symlink((temp_.path() + "/outside/secret.txt").c_str(),
                        (pkg_ + "/leak.txt").c_str()),
              0);
    // A relative target is resolved from the link's own folder, so this one ends at
    // docs/index.html inside the package.
    ASSERT_EQ(::symlink("docs/index.html", (pkg_ + "/alias.html").c_str()), 0);
  }

  // The two links are left out. The request table finds entries such as `docs/index.html`, so
  // entry names have to come out relative to the package folder although absolute paths are passed
  // in.
  std::string MakeZip() {
    base::file::FileZipper::Request request;
    request.zip_path = temp_.path() + "/content.pkg";
    request.files = {pkg_ + "/index.html", pkg_ + "/app.JS",
                     pkg_ + "/docs/index.html", pkg_ + "/docs/my file.txt",
                     pkg_ + "/noext"};
    // ASSERT_EQ cannot be used here, as it needs a function returning void.
    EXPECT_EQ(base::file::ZipFiles(request), 0);
    return request.zip_path;
  }

  util::file::TempDirForTest temp_;
  std::string pkg_;
};

struct RequestCase {
  const char* uri;
  int status;
  const char* body;  // for 200
  const char* type;  // for 200
};

// What both package forms must answer alike.
const RequestCase kCommonCases[] = {
    {"halvenor://tavelin/", 200, "<p>home</p>", "text/html"},
    {"halvenor://tavelin", 200, "<p>home</p>", "text/html"},
    {"halvenor://tavelin/?lang=en#top", 200, "<p>home</p>", "text/html"},
    {"halvenor://tavelin/docs/", 200, "<p>docs</p>", "text/html"},
    {"halvenor://tavelin/app.JS", 200, "let a = 1;", "text/javascript"},
    {"halvenor://tavelin/docs/my%20file.txt", 200, "spaced", "text/plain"},
    {"halvenor://tavelin/noext", 200, "raw", "application/octet-stream"},
    {"halvenor://tavelin/missing.html", 404, nullptr, nullptr},
    {"halvenor://tavelin/docs", 404, nullptr, nullptr},
    {"halvenor://elsewhere/index.html", 404, nullptr, nullptr},
    {"halvenor://tavelin/../outside/secret.txt", 403, nullptr, nullptr},
    {"halvenor://tavelin/%2e%2e/outside/secret.txt", 403, nullptr, nullptr},
    {"halvenor://tavelin/docs/%2E%2E/%2e%2e/outside/secret.txt", 403, nullptr,
     nullptr},
    {"halvenor://tavelin/..%2Foutside%2Fsecret.txt", 403, nullptr, nullptr},
    {"halvenor://tavelin/docs/..%5C..%5Csecret.txt", 403, nullptr, nullptr},
    {"halvenor://tavelin//etc/passwd", 403, nullptr, nullptr},
    {"halvenor://tavelin/./index.html", 403, nullptr, nullptr},
    {"halvenor://tavelin/index.html%00.png", 403, nullptr, nullptr},
    {"halvenor://tavelin/bad%zzescape", 403, nullptr, nullptr},
};

void ExpectServes(const ContentProvider& provider, const RequestCase& c) {
  ContentSchemeOptions options{"tavelin", "default-src 'self'"};
  SchemeResponse r = ServeContent(provider, c.uri, options);
  EXPECT_EQ(r.status, c.status) << c.uri;
  // Other statuses carry a null `body` and `type` in the table, and comparing a std::string with a
  // null pointer is undefined.
  if (c.status != 200)
    return;
  EXPECT_EQ(r.body, c.body) << c.uri;
  EXPECT_EQ(r.content_type, c.type) << c.uri;
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].first, "Content-Security-Policy");
  EXPECT_EQ(r.headers[0].second, "default-src 'self'");
}

TEST_F(ContentTest, FolderServesItsFilesAndNothingElse) {
  std::string error;
  auto folder = OpenFolderContent(pkg_, &error);
  ASSERT_TRUE(folder) << error;
  // The refusals come from different steps. `%2e%2e` decodes to `..` and fails IsSafeContentPath,
  // `..%2F` already fails in DecodePath, and `//etc/passwd` leaves the path `/etc/passwd`, whose
  // leading slash is refused. `docs` resolves to a directory, which is not a regular file, hence
  // 404.
  for (const RequestCase& c : kCommonCases)
    ExpectServes(*folder, c);
  // Links are followed only while they stay inside the package.
  ExpectServes(*folder, {"halvenor://tavelin/leak.txt", 403, nullptr, nullptr});
  ExpectServes(*folder, {"halvenor://tavelin/alias.html", 200, "<p>docs</p>",
                         "text/html"});
}

TEST_F(ContentTest, ZipServesItsEntriesAndNothingElse) {
  std::string error;
  auto zip = OpenZipContent(MakeZip(), &error);
  ASSERT_TRUE(zip) << error;
  for (const RequestCase& c : kCommonCases)
    ExpectServes(*zip, c);
}

TEST_F(ContentTest, OpeningRefusesWhatIsNotAPackage) {
  std::string error;
  EXPECT_FALSE(OpenFolderContent(temp_.path() + "/none", &error));
  EXPECT_FALSE(OpenFolderContent(pkg_ + "/index.html", &error));
  EXPECT_FALSE(OpenFolderContent("/", &error));
  EXPECT_FALSE(OpenZipContent(pkg_ + "/index.html", &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(OpenZipContent(temp_.path() + "/none.zip", &error));
}

// Info-ZIP's zip --symlinks keeps the package's links as links; the package
// is refused by the link's name instead of serving its target's name as the
// file (the same tree packed without --symlinks holds the files and opens).
TEST_F(ContentTest, ZipWithASymbolicLinkIsRefusedByItsName) {
  // Leaves alias.html as the only link. OpenZipContent stops at the first entry it refuses, so
  // with two links the reported name would depend on their order in the archive.
  ASSERT_EQ(::unlink((pkg_ + "/leak.txt").c_str()), 0);
  const std::string zip = temp_.path() + "/links.pkg";
  const std::string followed = temp_.path() + "/followed.pkg";
  const std::string pack = "cd '" + pkg_ + "' && /usr/bin/zip -q -r ";
  // Packing from inside the folder gives names relative to it. Both archives are written beside
  // the package, not in it, so the second run does not pack the first.
  ASSERT_EQ(std::system((pack + "--symlinks '" + zip + "' .").c_str()), 0);
  ASSERT_EQ(std::system((pack + "'" + followed + "' .").c_str()), 0);

  std::string error;
  EXPECT_FALSE(OpenZipContent(zip, &error));
  EXPECT_NE(error.find("neither a file nor a folder: \"alias.html\""),
            std::string::npos)
      << error;
  error.clear();
  auto provider = OpenZipContent(followed, &error);
  ASSERT_TRUE(provider) << error;
  ExpectServes(*provider, {"halvenor://tavelin/alias.html", 200, "<p>docs</p>",
                           "text/html"});
}

// A file whose every byte depends on its offset, so that a piece out of
// place shows.
std::string Patterned(size_t size) {
  std::string out(size, '\0');
  // Xorshift steps from a fixed non-zero start: the bytes are the same on every run, while a zero
  // state would stay zero forever. Each byte is the low eight bits of the state.
  uint32_t x = 2463534242u;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

// Reads all of `response`'s body reader in pieces of at most `piece`
// bytes; nullopt when a read fails or returns more than it was given room
// for.
std::optional<std::string> ReadInPieces(SchemeResponse& response,
                                        size_t piece) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    int64_t n = response.body_reader->Read(buffer.data(), piece);
    if (n < 0 || static_cast<size_t>(n) > piece)
      return std::nullopt;
    // Only 0 means the end. For a zip entry this last read is also the one that checks the
    // checksum, so damage can turn up as -1 after all the bytes were delivered.
    if (n == 0)
      return out;
    out.append(buffer.data(), static_cast<size_t>(n));
  }
}

TEST_F(ContentTest, LargeFilesAreReadInPiecesAsTheyAreTaken) {
  // 786432 + 123 = 786555 bytes, above the 262144 of kWholeBodyLimit, so a reader is returned;
  // 4096 does not divide it, so at least one piece is short.
  const std::string big = Patterned(3 * kWholeBodyLimit + 123);
  WriteFile(pkg_ + "/media/big.bin", big);
  base::file::FileZipper::Request request;
  request.zip_path = temp_.path() + "/big.pkg";
  // A single file is stored under its bare name, hence big.bin in the zip requests and
  // media/big.bin in the folder ones.
  request.files = {pkg_ + "/media/big.bin"};
  ASSERT_EQ(base::file::ZipFiles(request), 0);
  std::string error;
  std::shared_ptr<const ContentProvider> folder =
      OpenFolderContent(pkg_, &error);
  std::shared_ptr<const ContentProvider> zip =
      OpenZipContent(request.zip_path, &error);
  ASSERT_TRUE(folder && zip) << error;
  struct Case {
    const char* name;
    std::shared_ptr<const ContentProvider> provider;
    const char* uri;
  } cases[] = {
      {"folder", folder, "halvenor://tavelin/media/big.bin"},
      {"zip", zip, "halvenor://tavelin/big.bin"},
  };
  for (const Case& c : cases) {
    SchemeResponse r = ServeContent(*c.provider, c.uri, {"tavelin", ""});
    ASSERT_EQ(r.status, 200) << c.name;
    EXPECT_TRUE(r.body.empty()) << c.name;
    ASSERT_TRUE(r.body_reader) << c.name;
    EXPECT_EQ(r.body_length, static_cast<int64_t>(big.size())) << c.name;
    std::optional<std::string> read = ReadInPieces(r, 4096);
    ASSERT_TRUE(read) << c.name;
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large binary strings.
    EXPECT_TRUE(*read == big) << c.name;
    // The whole-file read of the provider gives the same bytes.
    std::string whole;
    EXPECT_EQ(
        c.provider->Read(
            c.name == std::string("zip") ? "big.bin" : "media/big.bin", &whole),
        ContentStatus::kOk);
    EXPECT_TRUE(whole == big) << c.name;
  }
  // The reader keeps what it needs: it reads on after its provider is gone.
  SchemeResponse r = ServeContent(*zip, "halvenor://tavelin/big.bin", {});
  zip.reset();
  ASSERT_TRUE(r.body_reader);
  std::optional<std::string> read = ReadInPieces(r, 65536);
  ASSERT_TRUE(read);
  EXPECT_TRUE(*read == big);
}

TEST_F(ContentTest, DamagedZipEntryFailsInsteadOfPassingAsWhole) {
  // Stored entries carry nothing but their checksum to show damage.
  for (size_t size : {size_t{1000}, 2 * kWholeBodyLimit}) {
    SCOPED_TRACE(size);
    const std::string data = Patterned(size);
    WriteFile(pkg_ + "/data.bin", data);
    base::file::FileZipper::Request request;
    // The second size writes to the same path as the first.
    request.overwrite = true;
    request.store_only = true;
    request.zip_path = temp_.path() + "/damaged.pkg";
    request.files = {pkg_ + "/data.bin"};
    ASSERT_EQ(base::file::ZipFiles(request), 0);
    std::string bytes;
    {
      // The enclosing block closes the input before the same file is rewritten below.
      std::ifstream in(request.zip_path, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    // Entry data starts after a local header of 30 bytes, the name and a
    // few extra fields: the middle of the file is inside it.
    ASSERT_GT(bytes.size(), 30 + 8 + size / 2);
    // 8 is the length of `data.bin`. For size 1000 this is byte 538, while the data starts at 38
    // or a little later, so the change lands near its middle; XOR with a non-zero value always
    // alters the byte.
    bytes[30 + 8 + size / 2] ^= 0x55;
    std::ofstream(request.zip_path, std::ios::binary | std::ios::trunc)
        << bytes;
    std::string error;
    auto zip = OpenZipContent(request.zip_path, &error);
    ASSERT_TRUE(zip) << error;
    SchemeResponse r =
        ServeContent(*zip, "halvenor://tavelin/data.bin", {"tavelin", ""});
    // The 1000 bytes are read whole inside ServeContent, which can still answer 500. The 524288
    // bytes exceed the limit, so the 200 is already given when the failure appears, and only the
    // reader can report it.
    if (r.body_reader) {
      EXPECT_FALSE(ReadInPieces(r, 4096));
    } else {
      EXPECT_EQ(r.status, 500);
    }
  }
}

TEST(ContentPathTest, SafePathsStayInsideThePackage) {
  // Only a whole segment equal to `.` or `..` is refused, so dots inside a name pass. `a/` fails
  // on the empty segment after the slash; ServeContent adds index.html before it checks such a
  // path.
  for (const char* ok : {"index.html", "a/b/c.js", "a..b", "..a", ".hidden"})
    EXPECT_TRUE(IsSafeContentPath(ok)) << ok;
  for (const char* bad : {"", "/abs", "../x", "a/../b", "a/..", "./a", "a//b",
                          "a/", "a\\b", "..", "."})
    EXPECT_FALSE(IsSafeContentPath(bad)) << bad;
  // The explicit length keeps the NUL and what follows; built from the literal alone, the view
  // would end after `a`.
  EXPECT_FALSE(IsSafeContentPath(std::string_view("a\0b", 3)));
}

TEST(ContentPathTest, MimeTypesFollowTheSuffix) {
  // The suffix runs from the last dot of the last segment: `app.js.map` is looked up as `map`, and
  // in `dir.v1/file` the dot belongs to the folder, so there is no suffix.
  struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"a.html", "text/html"},
      {"a/b.CSS", "text/css"},
      {"x.mjs", "application/javascript"},
      {"f.woff2", "font/woff2"},
      {"i.svg", "image/svg+xml"},
      {"m.wasm", "application/wasm"},
      {"app.js", "text/javascript"},
      {"old.woff", "application/font-woff"},
      {"app.js.map", "text/plain"},
      {"page.htm", "text/html"},
      // Beyond what a page bundle usually holds: the web-server list.
      {"song.flac", "audio/flac"},
      {"voice.m4a", "audio/mp4"},
      {"scene.GLB", "model/gltf-binary"},
      {"notes.md", "text/markdown"},
      {"a.zst", "application/zstd"},
      {"dir.v1/file", "application/octet-stream"},
      {"archive.unknown", "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(MimeTypeForPath(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace webshell
