// The install step and the start's content check beside the work of the
// plain tools, alternated in one run:
//   UpdateInstall: a signed 100 MB update package checked and installed into
//     a fresh installation root, beside `minisign -V` of it followed by
//     `unzip -q` into a fresh folder (no flushing, no rules, no switch);
//   ContentCheck: the signature and MD5 of a 5 MB content.pkg, as a start
//     checks a downloaded package, beside its MD5 alone.
// Fixtures are made once, in a temporary folder removed at the end.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "alternated_runs.h"
#include "base/file/file_checksum.h"
#include "desktop/app_update/package_signature.h"
#include "desktop/app_update/update_install.h"
#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"

namespace {

namespace fs = std::filesystem;
using util::crypto::test::MinisignKeyPair;
using util::crypto::test::ReadWholeFile;
using util::crypto::test::RunProgram;

struct Fixture {
  std::string dir;
  MinisignKeyPair key;
  std::string package;  // the 100 MB update package
  std::string package_sig;
  std::string content;  // the 5 MB content.pkg
  std::string content_sig;
  int round = 0;
};

Fixture& Get() {
  static Fixture* fixture = [] {
    auto* f = new Fixture;
    std::string pattern =
        (fs::temp_directory_path() / "update_bench_XXXXXX").string();
    f->dir = ::mkdtemp(pattern.data());
    f->key = MinisignKeyPair::Make(f->dir, "key");
    f->package = f->dir + "/tavelin-2.0.0-linux-x86_64.zip";
    f->content = f->dir + "/content.pkg";
    // Incompressible files, as a build's binaries and assets mostly are.
    const std::string script =
        "import os, random, zipfile, sys\n"
        "random.seed(7)\n"
        "def make(out, top, files, size):\n"
        "  with zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED) as z:\n"
        "    if top:\n"
        "      i = zipfile.ZipInfo(top + '/'); i.create_system = 3\n"
        "      i.external_attr = (0o40755 << 16) | 0x10; z.writestr(i, b'')\n"
        "      i = zipfile.ZipInfo(top + '/bin/tavelin'); i.create_system = 3\n"
        "      i.external_attr = 0o100755 << 16\n"
        "      i.compress_type = zipfile.ZIP_DEFLATED\n"
        "      z.writestr(i, random.randbytes(1 << 20))\n"
        "    for n in range(files):\n"
        "      name = (top + '/' if top else '') + 'lib/part%03d.bin' % n\n"
        "      i = zipfile.ZipInfo(name); i.create_system = 3\n"
        "      i.external_attr = 0o100644 << 16\n"
        "      i.compress_type = zipfile.ZIP_DEFLATED\n"
        "      z.writestr(i, random.randbytes(size))\n"
        "make(sys.argv[1], 'tavelin-2.0.0', 100, 1 << 20)\n"
        "make(sys.argv[2], '', 5, 1 << 20)\n";
    const std::string script_path = f->dir + "/make.py";
    util::crypto::test::WriteWholeFile(script_path, script);
    RunProgram({"python3", script_path, f->package, f->content});
    f->package_sig =
        f->key.Sign(f->package, false,
                    "version:2.0.0\tfile:tavelin-2.0.0-linux-x86_64.zip\t"
                    "target:linux-x86_64");
    f->content_sig =
        f->key.Sign(f->content, false,
                    "pkg_version:8\tapp_version:1.0.0\tfile:content.pkg");
    if (f->package_sig.empty() || f->content_sig.empty())
      std::fprintf(stderr, "update_bench: fixtures could not be made\n");
    return f;
  }();
  return *fixture;
}

// A fresh installation root running 1.0.0.
std::string FreshRoot() {
  Fixture& f = Get();
  const std::string root = f.dir + "/root" + std::to_string(f.round++);
  fs::create_directories(root + "/versions/1.0.0/bin");
  fs::create_symlink("versions/1.0.0", root + "/current");
  return root;
}

void BM_OursInstall(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    state.PauseTiming();
    app_update::InstallRequest request;
    request.root = FreshRoot();
    request.running_version = "1.0.0";
    request.public_key = util::crypto::Encode64(f.key.PublicText());
    request.signature = util::crypto::Encode64(f.package_sig);
    request.file_name = "tavelin-2.0.0-linux-x86_64.zip";
    request.target = "linux-x86_64";
    const int fd = ::open(f.package.c_str(), O_RDONLY | O_CLOEXEC);
    state.ResumeTiming();
    const app_update::InstallResult result =
        app_update::InstallUpdatePackageFd(request, fd);
    state.PauseTiming();
    ::close(fd);
    if (!result.ok())
      state.SkipWithError(result.error.c_str());
    fs::remove_all(request.root);
    state.ResumeTiming();
  }
}

void BM_PeerInstall(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string out = FreshRoot() + "/unzipped";
    fs::create_directories(out);
    state.ResumeTiming();
    const bool ok =
        RunProgram({"minisign", "-V", "-q", "-m", f.package, "-p",
                    f.key.public_file, "-x", f.package + ".minisig"}) &&
        RunProgram({"unzip", "-q", f.package, "-d", out});
    state.PauseTiming();
    if (!ok)
      state.SkipWithError("minisign or unzip failed");
    fs::remove_all(fs::path(out).parent_path());
    state.ResumeTiming();
  }
}

std::string Md5Of(const std::string& path) {
  std::map<int, std::string> results;
  base::file::ComputeFileChecksums(path, base::file::kChecksumMd5, results);
  return results[base::file::kChecksumMd5];
}

void BM_OursContentCheck(benchmark::State& state) {
  Fixture& f = Get();
  const std::string key = util::crypto::Encode64(f.key.PublicText());
  const std::string sig = util::crypto::Encode64(f.content_sig);
  const app_update::SignedField expected[] = {
      {"pkg_version", "8"}, {"app_version", "1.0.0"}, {"file", "content.pkg"}};
  const std::string recorded = Md5Of(f.content);
  for (auto _ : state) {
    // As the start does: one open, one read feeding both digests.
    const int fd = ::open(f.content.c_str(), O_RDONLY | O_CLOEXEC);
    std::string error;
    std::string md5;
    if (!app_update::VerifySignedPackageFdWithMd5(fd, sig, key, expected, &md5,
                                                  &error)) {
      state.SkipWithError(error.c_str());
    } else if (md5 != recorded) {
      state.SkipWithError("the digest differs from the file's MD5");
    }
    ::close(fd);
  }
}

void BM_PeerContentCheck(benchmark::State& state) {
  Fixture& f = Get();
  for (auto _ : state)
    benchmark::DoNotOptimize(Md5Of(f.content));
}

}  // namespace

int main(int argc, char** argv) {
  alternated_runs::Comparison install;
  install.name = "UpdateInstall";
  install.configure = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
  };
  install.sides = {{"ours", BM_OursInstall}, {"peer", BM_PeerInstall}};
  alternated_runs::Add(install);
  alternated_runs::Comparison check;
  check.name = "ContentCheck";
  check.configure = [](benchmark::internal::Benchmark* b) {
    // Wall time: the start waits for the check, whose MD5 runs on a thread
    // of its own.
    b->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();
  };
  check.sides = {{"ours", BM_OursContentCheck}, {"peer", BM_PeerContentCheck}};
  alternated_runs::Add(check);
  return alternated_runs::Main(argc, argv, [] {
    std::error_code ec;
    fs::remove_all(Get().dir, ec);
  });
}
