// The signature check that also gives the file's MD5 from the same read:
// files of sizes around the read's piece size (the last piece, an empty
// file, a queue that fills), and the refusals, which give no digest.
#include "desktop/app_update/package_signature.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "util/crypto/crypto.h"
#include "util/crypto/digest.h"
#include "util/crypto/minisign.h"
#include "util/crypto/minisign_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace app_update {
namespace {

using util::crypto::Encode64;
using util::crypto::test::MinisignKeyPair;
using util::crypto::test::WriteWholeFile;

// Signed into a package unless a test passes other fields. It must agree with `kExpected`, or the
// packages meant to verify would be refused.
constexpr char kFields[] = "pkg_version:8\tapp_version:1.0.0\tfile:content.pkg";
const SignedField kExpected[] = {{"pkg_version", "8"},
                                 {"app_version", "1.0.0"},
                                 {"file", "content.pkg"}};

// Check() always verifies with the public half of `key_`; `other_` exists to sign as a stranger.
class PackageMd5Test : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = MinisignKeyPair::Make(dir_.path(), "key");
    other_ = MinisignKeyPair::Make(dir_.path(), "other");
    ASSERT_TRUE(key_.ok() && other_.ok()) << "minisign made no keys";
  }

  // Writes `bytes` as the package; its signature by `key`.
  std::string Package(const std::string& bytes,
                      const MinisignKeyPair& key,
                      bool legacy = false,
                      const std::string& fields = kFields) {
    // Each call overwrites the same file, so an earlier signature stays good only while the bytes
    // are the same.
    WriteWholeFile(path_, bytes);
    return Encode64(key.Sign(path_, legacy, fields, path_ + ".sig"));
  }

  bool Check(const std::string& signature,
             std::string* md5,
             std::string* error) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool ok = VerifySignedPackageFdWithMd5(
        fd, signature, Encode64(key_.PublicText()), kExpected, md5, error);
    ::close(fd);
    return ok;
  }

  // Declared before `path_`, whose initializer uses it.
  util::file::TempDirForTest dir_;
  std::string path_ = dir_.Path("content.pkg");
  MinisignKeyPair key_, other_;
};

TEST_F(PackageMd5Test, GivesTheDigestOfEveryByteRead) {
  const size_t piece = util::crypto::kMinisignReadChunk;
  // Sizes on both sides of one chunk, and 9 * piece + 7, which spans ten chunks, more than the
  // four the worker lets wait.
  for (size_t size :
       {size_t{0}, size_t{1}, piece - 1, piece, piece + 1, 9 * piece + 7}) {
    std::string bytes(size, '\0');
    // The product alone repeats every 256 bytes. Adding i / piece shifts the pattern from one
    // chunk to the next, so chunks hashed twice or out of order would change the digest.
    for (size_t i = 0; i < size; ++i)
      bytes[i] = static_cast<char>((i * 131 + i / piece) & 0xff);
    const std::string signature = Package(bytes, key_);
    std::string md5, error;
    ASSERT_TRUE(Check(signature, &md5, &error)) << size << ": " << error;
    EXPECT_EQ(md5, util::crypto::Md5(bytes.data(), bytes.size())) << size;
  }
}

TEST_F(PackageMd5Test, RefusalsGiveNoDigest) {
  const std::string bytes(3 * util::crypto::kMinisignReadChunk + 5, 'c');
  // `error` is a fragment the message must contain, which shows that the package was refused for
  // the intended reason. All the signatures are made before the loop runs; that works because
  // every Package() call here writes the same bytes.
  struct Case {
    const char* name;
    std::string signature;
    std::string error;
  } cases[] = {
      {"another key", Package(bytes, other_), "another key"},
      {"another package version",
       Package(bytes, key_, false,
               "pkg_version:7\tapp_version:1.0.0\tfile:content.pkg"),
       "pkg_version"},
      {"signed over the data itself", Package(bytes, key_, true), "digest"},
      {"not a signature", "%%", "Base64"},
  };
  for (const Case& c : cases) {
    // A preset value shows that a refusal leaves `md5` alone, where an empty string could not be
    // told from a cleared one.
    std::string md5 = "untouched", error;
    EXPECT_FALSE(Check(c.signature, &md5, &error)) << c.name;
    EXPECT_NE(error.find(c.error), std::string::npos)
        << c.name << ": " << error;
    EXPECT_EQ(md5, "untouched") << c.name;
  }
  // Changed after signing: read to its end, still no digest.
  const std::string signature = Package(bytes, key_);
  // The signature was made over the shorter content, so the key and fields are right and only the
  // extra byte is wrong.
  WriteWholeFile(path_, bytes + "x");
  std::string md5 = "untouched", error;
  EXPECT_FALSE(Check(signature, &md5, &error));
  EXPECT_EQ(md5, "untouched");
}

}  // namespace
}  // namespace app_update
