#include "util/crypto/minisign.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>

#include "util/crypto/crypto.h"
#include "util/crypto/minisign_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace util::crypto {
namespace {

using test::MinisignKeyPair;
using util::crypto::Decode64;
using util::crypto::Encode64;

// Replaces the `index`-th line (0-based) of a signature or key file.
std::string WithLine(const std::string& file,
                     size_t index,
                     const std::string& line) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; start <= file.size(); ++i) {
    size_t end = file.find('\n', start);
    std::string current = file.substr(
        start, end == std::string::npos ? std::string::npos : end - start);
    out += (i == index ? line : current);
    if (end == std::string::npos)
      break;
    out += "\n";
    start = end + 1;
  }
  return out;
}

std::string LineOf(const std::string& file, size_t index) {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i)
    start = file.find('\n', start) + 1;
  return file.substr(start, file.find('\n', start) - start);
}

class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    a_ = MinisignKeyPair::Make(dir_.path(), "a");
    b_ = MinisignKeyPair::Make(dir_.path(), "b");
    ASSERT_TRUE(a_.ok() && b_.ok()) << "minisign could not make keys";
    data_file_ = dir_.Path("package.bin");
    test::WriteWholeFile(data_file_, data_);
    prehashed_ = a_.Sign(data_file_, false, "release 2.0");
    legacy_ = a_.Sign(data_file_, true, "release 2.0", dir_.Path("legacy.sig"));
    ASSERT_FALSE(prehashed_.empty());
    ASSERT_FALSE(legacy_.empty());
  }

  MinisignPublicKey Key(const MinisignKeyPair& pair) {
    std::string error;
    auto key = ParseMinisignPublicKey(pair.PublicText(), &error);
    EXPECT_TRUE(key) << error;
    return key.value_or(MinisignPublicKey{});
  }

  util::file::TempDirForTest dir_;
  MinisignKeyPair a_;
  MinisignKeyPair b_;
  std::string data_file_;
  std::string data_ = std::string("package bytes\0with a zero", 25);
  std::string prehashed_;
  std::string legacy_;
};

TEST_F(MinisignTest, VerifiesOnlyUntouchedDataSignedByTheKey) {
  const MinisignPublicKey a = Key(a_);
  const MinisignPublicKey b = Key(b_);
  // A's key id with B's key: the id matches, the key does not.
  MinisignPublicKey forged = b;
  forged.key_id = a.key_id;

  // The signature line with the algorithm bytes switched between the plain
  // and the prehashed form.
  auto switch_algorithm = [](const std::string& sig) {
    std::string raw = Decode64(LineOf(sig, 1));
    raw[1] = raw[1] == 'D' ? 'd' : 'D';
    return WithLine(sig, 1, Encode64(raw));
  };

  struct Case {
    const char* name;
    std::string data;
    std::string signature;
    MinisignPublicKey key;
    const char* error;  // null: verifies
  };
  const Case cases[] = {
      {"prehashed", data_, prehashed_, a, nullptr},
      {"legacy", data_, legacy_, a, "signed with a digest"},
      {"prehashed, changed data", data_ + "x", prehashed_, a,
       "signature verification failed"},
      {"legacy, changed data", "Package" + data_.substr(7), legacy_, a,
       "signed with a digest"},
      {"legacy, another key", data_, legacy_, b, "signed with a digest"},
      {"empty data", "", prehashed_, a, "signature verification failed"},
      {"another key", data_, prehashed_, b, "another key"},
      {"key id of the signer, another key", data_, prehashed_, forged,
       "signature verification failed"},
      {"changed trusted comment", data_,
       WithLine(prehashed_, 2, "trusted comment: release 9.9"), a,
       "comment signature verification failed"},
      {"trusted comment of another signature", data_,
       WithLine(prehashed_, 3, LineOf(legacy_, 3)), a,
       "comment signature verification failed"},
      {"algorithm switched to plain", data_, switch_algorithm(prehashed_), a,
       "signed with a digest"},
      {"algorithm switched to prehashed", data_, switch_algorithm(legacy_), a,
       "signature verification failed"},
      {"three lines", data_, WithLine(prehashed_, 3, ""), a,
       "malformed signature"},
      {"not Base64", data_, WithLine(prehashed_, 1, "@@@@"), a,
       "malformed signature"},
      {"no comment line", data_, WithLine(prehashed_, 0, "comment"), a,
       "malformed signature"},
      {"empty", data_, "", a, "malformed signature"},
  };
  for (const Case& c : cases) {
    std::string error;
    const bool ok = VerifyMinisignSignature(c.data, c.signature, c.key, &error);
    if (!c.error) {
      EXPECT_TRUE(ok) << c.name << ": " << error;
    } else {
      EXPECT_FALSE(ok) << c.name;
      EXPECT_NE(error.find(c.error), std::string::npos)
          << c.name << ": " << error;
    }

    // The streaming form gives the same verdict, for the same reason, on
    // the same bytes.
    const std::string path = dir_.Path("streamed.bin");
    test::WriteWholeFile(path, c.data);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string fd_error;
    uint64_t covered = 0;
    const bool fd_ok =
        VerifyMinisignFd(fd, c.signature, c.key, &fd_error, nullptr, &covered);
    ::close(fd);
    if (!c.error) {
      EXPECT_TRUE(fd_ok) << c.name << ": " << fd_error;
      EXPECT_EQ(covered, c.data.size()) << c.name;
    } else {
      EXPECT_FALSE(fd_ok) << c.name << " (streamed)";
      EXPECT_NE(fd_error.find(c.error), std::string::npos)
          << c.name << " (streamed): " << fd_error;
    }
  }
}

// Every signature here is made by the tool now and judged by the tool
// (with -H: a signature over the data itself is refused) before the three
// checks here judge it, so they follow the tool rather than a memory of it.
TEST_F(MinisignTest, AllThreeChecksGiveTheToolsVerdict) {
  const std::string pub = a_.PublicText();

  // Every line ending turned into CRLF, as a Windows checkout leaves it.
  auto crlf = [](const std::string& sig) {
    std::string out;
    for (char c : sig) {
      if (c == '\n')
        out += '\r';
      out += c;
    }
    return out;
  };
  // A line of `file` with `edit` applied to it.
  auto edited = [](const std::string& file, size_t index,
                   const std::function<std::string(std::string)>& edit) {
    return WithLine(file, index, edit(LineOf(file, index)));
  };
  auto space_after = [](std::string line) { return line + " "; };
  auto space_before = [](std::string line) { return " " + line; };
  auto unpadded = [](std::string line) {
    return line.substr(0, line.find_last_not_of('=') + 1);
  };
  struct Case {
    const char* name;
    std::string data;       // what is on disk when it is checked
    std::string signature;  // the signature file's text
    bool good;              // the tool's verdict, as expected
  };
  const std::string global = LineOf(prehashed_, 3);
  const Case cases[] = {
      {"prehashed", data_, prehashed_, true},
      {"legacy", data_, legacy_, false},
      {"a trailing blank line", data_, prehashed_ + "\n", true},
      {"a trailing CRLF", data_, prehashed_ + "\r\n", true},
      {"several trailing blank lines", data_, prehashed_ + "\n \n\n", true},
      {"CRLF line endings", data_, crlf(prehashed_), true},
      {"legacy with a trailing blank line", data_, legacy_ + "\n", false},
      {"a changed comment", data_,
       WithLine(prehashed_, 0, "untrusted comment: moved to the mirror"), true},
      {"a comment line without its prefix", data_,
       WithLine(prehashed_, 0, "comment: moved"), false},
      {"a changed trusted comment", data_,
       WithLine(prehashed_, 2, "trusted comment: release 2.1"), false},
      {"a changed file", data_ + "!", prehashed_, false},
      {"a changed file, legacy", data_ + "!", legacy_, false},
      // Key and signature lines as the tool reads them.
      {"a signature line with a trailing space", data_,
       edited(prehashed_, 1, space_after), false},
      {"a signature line with a leading space", data_,
       edited(prehashed_, 1, space_before), false},
      {"a signature line without its padding", data_,
       edited(prehashed_, 1, unpadded), false},
      {"a global signature with a trailing space", data_,
       edited(prehashed_, 3, space_after), false},
      {"a global signature with a leading space", data_,
       edited(prehashed_, 3, space_before), false},
      {"a global signature without its padding", data_,
       edited(prehashed_, 3, unpadded), false},
      {"a global signature with a tab inside", data_,
       WithLine(prehashed_, 3, global.substr(0, 40) + "\t" + global.substr(40)),
       false},
      {"a global signature over two lines", data_,
       WithLine(prehashed_, 3, global.substr(0, 40) + "\n" + global.substr(40)),
       false},
      {"a global signature ending in two CRs", data_,
       edited(prehashed_, 3, [](std::string line) { return line + "\r\r"; }),
       true},
  };
  // The same signature judged under key files of other shapes.
  struct KeyCase {
    const char* name;
    std::string key;  // the public-key file's text
    bool good;        // the tool's verdict, as expected
  };
  const KeyCase key_cases[] = {
      {"a key file with a trailing blank line", pub + "\n", true},
      {"a key file with CRLF and trailing blank lines", crlf(pub) + " \r\n\n",
       true},
      {"a key line with a trailing space", edited(pub, 1, space_after), false},
      {"a key line with a leading space", edited(pub, 1, space_before), false},
      {"a key line ending in two CRs",
       edited(pub, 1, [](std::string line) { return line + "\r\r"; }), true},
      {"a key line without its first character",
       edited(pub, 1, [](std::string line) { return line.substr(1); }), false},
  };
  auto judge = [&](const Case& c, const std::string& key_text) {
    const std::string data_path = dir_.Path("judged.bin");
    const std::string sig_path = dir_.Path("judged.minisig");
    MinisignKeyPair judged{dir_.Path("judged.pub"), a_.secret_file};
    test::WriteWholeFile(data_path, c.data);
    test::WriteWholeFile(sig_path, c.signature);
    test::WriteWholeFile(judged.public_file, key_text);
    const bool tool = judged.ToolVerifies(data_path, sig_path);
    ASSERT_EQ(tool, c.good) << c.name << ": the tool's verdict changed";

    // The file roads read the key file; a key they refuse fails the check.
    std::string error;
    const std::optional<MinisignPublicKey> key =
        ParseMinisignPublicKey(key_text, &error);
    EXPECT_EQ(key && VerifyMinisignSignature(c.data, c.signature, *key, &error),
              tool)
        << c.name << " (in memory): " << error;
    error.clear();
    EXPECT_EQ(VerifyMinisignBase64(c.data, Encode64(c.signature),
                                   Encode64(key_text), &error),
              tool)
        << c.name << " (Base64): " << error;
    error.clear();
    const int fd = ::open(data_path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(key && VerifyMinisignFd(fd, c.signature, *key, &error), tool)
        << c.name << " (file): " << error;
    ::close(fd);
  };
  for (const Case& c : cases)
    judge(c, pub);
  for (const KeyCase& k : key_cases)
    judge({k.name, data_, prehashed_, k.good}, k.key);
  // The legacy signature itself is sound; only the rule refuses it.
  ASSERT_TRUE(a_.ToolVerifies(data_file_, dir_.Path("legacy.sig"),
                              /*prehashed_only=*/false));
}

TEST_F(MinisignTest, StreamsAFileLargerThanItsReadsFromItsStart) {
  // Three reads and a bit, the descriptor left at its end as a writer
  // leaves it: the check still covers the whole file and moves nothing.
  std::string big(kMinisignReadChunk * 3 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 131 + (i >> 12));
  const std::string path = dir_.Path("big.bin");
  test::WriteWholeFile(path, big);
  const std::string sig = a_.Sign(path, false, "big");
  ASSERT_FALSE(sig.empty());
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(big.size()));
  std::string error, comment;
  uint64_t covered = 0;
  EXPECT_TRUE(VerifyMinisignFd(fd, sig, Key(a_), &error, &comment, &covered))
      << error;
  EXPECT_EQ(comment, "big");
  EXPECT_EQ(covered, big.size());
  EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(big.size()));
  // One byte changed in the last piece is caught.
  ASSERT_EQ(::pwrite(fd, "x", 1, static_cast<off_t>(big.size() - 3)), 1);
  EXPECT_FALSE(VerifyMinisignFd(fd, sig, Key(a_), &error));
  EXPECT_EQ(error, "signature verification failed");
  ::close(fd);
  EXPECT_FALSE(VerifyMinisignFd(-1, sig, Key(a_), &error));
  EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
}

TEST_F(MinisignTest, AReadObserverSeesEveryByteOnceAndCanStopTheCheck) {
  std::string big(kMinisignReadChunk * 2 + 5, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i * 7 + (i >> 9));
  const std::string path = dir_.Path("observed.bin");
  test::WriteWholeFile(path, big);
  const std::string sig = a_.Sign(path, false, "observed");
  ASSERT_FALSE(sig.empty());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string seen, error;
  size_t pieces = 0;
  EXPECT_TRUE(VerifyMinisignFd(fd, sig, Key(a_), &error, nullptr, nullptr,
                               [&](std::string_view piece) {
                                 seen.append(piece);
                                 ++pieces;
                                 return true;
                               }))
      << error;
  EXPECT_EQ(seen, big);
  EXPECT_EQ(pieces, 3u);
  // Stopping after the first piece fails the check even though the bytes
  // are good: the caller no longer stands behind the answer.
  pieces = 0;
  EXPECT_FALSE(
      VerifyMinisignFd(fd, sig, Key(a_), &error, nullptr, nullptr,
                       [&](std::string_view) { return ++pieces < 2; }));
  EXPECT_EQ(error, "reading stopped");
  EXPECT_EQ(pieces, 2u);
  // A signature refused before the data is read shows the observer nothing.
  pieces = 0;
  EXPECT_FALSE(
      VerifyMinisignFd(fd, sig, Key(b_), &error, nullptr, nullptr,
                       [&](std::string_view) { return ++pieces, true; }));
  EXPECT_EQ(pieces, 0u);
  ::close(fd);
}

TEST_F(MinisignTest, PublicKeyForms) {
  const std::string file = a_.PublicText();
  const std::string base64 = Encode64(file);
  // The configuration form: Base64 of the two-line file.
  std::string error;
  auto key = DecodeMinisignPublicKey(base64, &error);
  ASSERT_TRUE(key) << error;
  EXPECT_EQ(key->key_id, Key(a_).key_id);
  // The id in the tool's comment line is the one printed by KeyIdHex.
  EXPECT_NE(LineOf(file, 0).find(key->KeyIdHex()), std::string::npos)
      << LineOf(file, 0) << " vs " << key->KeyIdHex();

  std::string key_line_raw = Decode64(LineOf(file, 1));
  std::string other_algorithm = key_line_raw;
  other_algorithm[1] = 'X';
  struct Bad {
    const char* name;
    std::string base64;
  };
  const Bad bad[] = {
      {"not Base64", "!!!!"},
      {"key line only", Encode64(LineOf(file, 1))},
      {"three lines", Encode64(file + "extra\n")},
      {"short key",
       Encode64(WithLine(file, 1, Encode64(key_line_raw.substr(0, 40))))},
      {"other algorithm",
       Encode64(WithLine(file, 1, Encode64(other_algorithm)))},
      {"binary", Encode64(std::string("untrusted comment: x\n\0\1", 23))},
      {"not UTF-8", Encode64("untrusted comment: \xff\n" + LineOf(file, 1))},
  };
  for (const Bad& b : bad) {
    error.clear();
    EXPECT_FALSE(DecodeMinisignPublicKey(b.base64, &error)) << b.name;
    EXPECT_FALSE(error.empty()) << b.name;
  }
}

TEST_F(MinisignTest, Base64FormsEndToEnd) {
  const std::string key = Encode64(a_.PublicText());
  std::string error;
  EXPECT_TRUE(VerifyMinisignBase64(data_, Encode64(prehashed_), key, &error))
      << error;
  EXPECT_FALSE(VerifyMinisignBase64(data_, Encode64(prehashed_),
                                    Encode64(b_.PublicText()), &error));
  EXPECT_FALSE(VerifyMinisignBase64(data_, "not base64 at all", key, &error));
  EXPECT_NE(error.find("signature"), std::string::npos) << error;
  // The signature file itself where its Base64 is expected.
  EXPECT_FALSE(VerifyMinisignBase64(data_, prehashed_, key, &error));
}

}  // namespace
}  // namespace util::crypto
