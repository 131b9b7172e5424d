// Addresses that pages ask the content scheme for, served from a package
// folder on disk.
//
// The package holds a few pages, a link to one of its own files and links to
// a file and a folder outside it; beside it lies a file that must never be
// served. Input: one byte (even: the rest is a path under the package's
// address; odd: the rest is the whole address). Contract: nothing outside
// the package is ever served, a 200 answer is one of the package's files,
// and the path check agrees with its documented rules.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "webshell/content_provider.h"

namespace fs = std::filesystem;

namespace content_path_fuzz {

constexpr std::string_view kSecret = "outside the package: never served";

struct Package {
  fs::path root;
  std::unique_ptr<webshell::ContentProvider> provider;
  std::set<std::string> contents;
};

void Write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

void RemoveTree(const fs::path& root) {
  std::error_code ec;
  fs::remove_all(root, ec);
}

const Package& ThePackage() {
  static const Package* const package = [] {
    auto* p = new Package;
    std::string dir = (fs::temp_directory_path() / "content_fuzz.XXXXXX");
    FUZZ_CHECK(mkdtemp(dir.data()) != nullptr, "no temporary folder");
    p->root = dir;
    const fs::path pkg = p->root / "pkg";
    fs::create_directories(pkg / "docs");
    fs::create_directories(p->root / "secret_dir");
    Write(p->root / "secret.txt", kSecret);
    Write(p->root / "secret_dir" / "index.html", kSecret);
    for (const auto& [name, text] :
         {std::pair<const char*, const char*>{"index.html", "<p>home</p>"},
          {"docs/index.html", "<p>docs</p>"},
          {"app.js", "let a = 1;"},
          {"docs/a b.css", "p {}"}}) {
      Write(pkg / name, text);
      p->contents.insert(text);
    }
    fs::create_symlink("../secret.txt", pkg / "leak.txt");
    fs::create_directory_symlink("../secret_dir", pkg / "leak_dir");
    fs::create_symlink(p->root / "secret.txt", pkg / "absolute_leak.txt");
    fs::create_symlink("app.js", pkg / "inside.js");
    std::string error;
    p->provider = webshell::OpenFolderContent(pkg.string(), &error);
    FUZZ_CHECK(p->provider != nullptr, "the package folder does not open");
    static const fs::path root = p->root;
    std::atexit([] { RemoveTree(root); });
    return p;
  }();
  return *package;
}

// The documented rules of a package path, written out apart from the code
// that applies them.
bool FollowsPathRules(std::string_view path) {
  if (path.empty() || path[0] == '/')
    return false;
  std::string segment;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      if (segment.empty() || segment == "." || segment == "..")
        return false;
      segment.clear();
    } else if (path[i] == '\\' || path[i] == '\0') {
      return false;
    } else {
      segment.push_back(path[i]);
    }
  }
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Package& package = ThePackage();
  fuzz::Input input(data, size);
  const bool whole_address = input.Byte() & 1;
  const std::string_view rest = input.Rest();

  FUZZ_CHECK(webshell::IsSafeContentPath(rest) == FollowsPathRules(rest),
             "the path check does not follow its rules");

  const std::string uri = whole_address
                              ? std::string(rest)
                              : "halvenor://tavelin/" + std::string(rest);
  webshell::ContentSchemeOptions options;
  options.host = "tavelin";
  webshell::SchemeResponse response =
      webshell::ServeContent(*package.provider, uri, options);
  FUZZ_CHECK(response.body.find(kSecret) == std::string::npos,
             "a file outside the package was served");
  FUZZ_CHECK(response.status == 200 || response.status == 403 ||
                 response.status == 404 || response.status == 500,
             "an answer outside the documented ones");
  if (response.status == 200) {
    FUZZ_CHECK(package.contents.count(response.body) == 1,
               "a 200 answer is not a file of the package");
  }

  // The provider itself, asked for a path that passed the check.
  if (webshell::IsSafeContentPath(rest)) {
    std::string out;
    if (package.provider->Read(rest, &out) == webshell::ContentStatus::kOk) {
      FUZZ_CHECK(package.contents.count(out) == 1,
                 "the provider read something that is not a package file");
    }
  }
  return 0;
}

}  // namespace content_path_fuzz
