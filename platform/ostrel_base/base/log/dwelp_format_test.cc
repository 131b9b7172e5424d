/*
 * Exercises the block format through its public functions: round trips in each mode, torn and
 * altered blocks, missing or wrong keys, and files on disk. Block and Decode wrap encoding and
 * decoding for the in-memory tests, while DwelpFileTest writes the same kind of data to a
 * temporary file. Failure tests put good blocks before the damage and check that their text still
 * arrives.
 */
#include "base/log/dwelp_format.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace base::log::dwelp {
namespace {

struct Decoded {
  ReadResult result;
  std::string text;
};

// Keeps the text gathered before a failure beside the status, so a test can check both what was
// reported and what was still delivered.
Decoded Decode(std::string_view data, const Key* key) {
  Decoded d;
  d.result = DecodeBlocks(data, key, [&](std::string_view t) { d.text += t; });
  return d;
}

// A failed encode is recorded but does not stop the test, which goes on with an empty string.
std::string Block(std::string_view text, bool compress, const Key* key) {
  std::string out;
  EXPECT_TRUE(EncodeBlock(text, compress, key, &out));
  return out;
}

// Log-like text: repetitive enough to compress, varied enough to be checked.
std::string SampleText(int lines) {
  std::string text;
  for (int i = 0; i < lines; ++i)
    text += "[I][2026-12-17 +8.0 08:15:20.123][1, 2][f.cc:3, F] line " +
            std::to_string(i) + "\n";
  return text;
}

// At namespace scope, so that the parameter tables and block helpers can take their addresses.
const Key kKey = DeriveKey("the key setting");
const Key kOtherKey = DeriveKey("another key setting");

struct RoundTripCase {
  const char* name;
  bool compress;
  bool encrypt;
  int lines;
};

// GoogleTest finds this by argument type and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
  *os << c.name;
}

class DwelpRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(DwelpRoundTripTest, DecodesToTheSameText) {
  const auto& c = GetParam();
  const std::string text = SampleText(c.lines);
  const Key* key = c.encrypt ? &kKey : nullptr;
  const std::string block = Block(text, c.compress, key);
  // A plain block rightly contains its text, and the case with zero lines has nothing to search
  // for, so both are left out.
  if (c.lines > 0 && (c.compress || c.encrypt)) {
    EXPECT_EQ(block.find("line 0"), std::string::npos)
        << "text left in the clear";
  }
  const Decoded d = Decode(block, key);
  EXPECT_TRUE(d.result.ok()) << d.result.message;
  EXPECT_EQ(d.result.blocks, 1u);
  // The header counts too: the good length must reach the end of the block, not just cover the
  // payload.
  EXPECT_EQ(d.result.good_length, block.size());
  EXPECT_EQ(d.text, text);
}

// The empty case checks that no text still makes a valid block with a count of one. The large one
// encodes over a megabyte of text.
INSTANTIATE_TEST_SUITE_P(
    Modes,
    DwelpRoundTripTest,
    ::testing::Values(RoundTripCase{"Plain", false, false, 10},
                      RoundTripCase{"Compressed", true, false, 10},
                      RoundTripCase{"Encrypted", false, true, 10},
                      RoundTripCase{"CompressedEncrypted", true, true, 10},
                      RoundTripCase{"EmptyCompressedEncrypted", true, true, 0},
                      RoundTripCase{"LargeCompressedEncrypted", true, true,
                                    20000}),
    [](const auto& info) { return std::string(info.param.name); });

// Compression and encryption are chosen per block, so one file may mix them. A key given to the
// reader is simply not used for the unencrypted blocks.
TEST(DwelpFormatTest, MixedBlocksDecodeInOrder) {
  const std::string data = Block("one\n", false, nullptr) +
                           Block("two\n", true, nullptr) +
                           Block("three\n", true, &kKey);
  const Decoded d = Decode(data, &kKey);
  EXPECT_TRUE(d.result.ok()) << d.result.message;
  EXPECT_EQ(d.result.blocks, 3u);
  EXPECT_EQ(d.text, "one\ntwo\nthree\n");
}

// Text, key and compression are equal, so the difference has to come from the random nonce.
TEST(DwelpFormatTest, SameTextEncryptsDifferentlyEachTime) {
  EXPECT_NE(Block("same", true, &kKey), Block("same", true, &kKey));
}

// Pins the derivation: if it changed, files encrypted earlier could no longer be read with the
// same setting.
TEST(DwelpFormatTest, KeyIsSha256OfTheSetting) {
  const Key key = DeriveKey("abc");
  const unsigned char expected[] = {
      0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
      0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
      0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
  EXPECT_TRUE(std::equal(key.begin(), key.end(), expected));
}

// A crash may stop a write anywhere in the last block: the blocks before it
// are read, and the damage is reported as a torn write.
TEST(DwelpFormatTest, TornLastBlockStopsAfterTheWholeBlocks) {
  const std::string whole =
      Block("first\n", true, &kKey) + Block("second\n", true, &kKey);
  const std::string last = Block(SampleText(50), true, &kKey);
  // Keeping 1 or 23 bytes tears the header, 24 leaves a whole header without payload, and the last
  // two tear the payload. Zero is not listed, as it would be a clean end. The length is tested
  // before checksum and key, so each gives kTruncated.
  for (size_t keep : {size_t{1}, kHeaderSize - 1, kHeaderSize, kHeaderSize + 5,
                      last.size() - 1}) {
    SCOPED_TRACE("bytes of the last block kept: " + std::to_string(keep));
    const Decoded d = Decode(whole + last.substr(0, keep), &kKey);
    EXPECT_EQ(d.result.status, ReadStatus::kTruncated);
    EXPECT_EQ(d.result.blocks, 2u);
    EXPECT_EQ(d.result.good_length, whole.size());
    EXPECT_EQ(d.text, "first\nsecond\n");
    EXPECT_NE(d.result.message.find("block 3"), std::string::npos)
        << d.result.message;
  }
}

// One way to spoil the second of two blocks. `encrypt` applies to that block with kKey, while
// `read_key` is what the reader gets; null means it has no key.
struct DamageCase {
  const char* name;
  bool encrypt;
  const Key* read_key;
  size_t flip_offset;  // in the damaged (second) block; npos: no flip
  ReadStatus expected;
};

void PrintTo(const DamageCase& c, std::ostream* os) {
  *os << c.name;
}

class DwelpDamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DwelpDamageTest, StopsAtTheDamagedBlock) {
  const auto& c = GetParam();
  // Made with the reader's own key, so this block decodes in every case and a failure can only
  // come from the second.
  const std::string first = Block("ok\n", true, c.read_key);
  std::string second = Block(SampleText(20), true, c.encrypt ? &kKey : nullptr);
  // One flipped bit is enough for a checksum to notice. The key cases skip it because their block
  // must be intact to get as far as decryption.
  if (c.flip_offset != std::string::npos)
    second[c.flip_offset] ^= 0x01;
  const Decoded d = Decode(first + second, c.read_key);
  EXPECT_EQ(d.result.status, c.expected) << d.result.message;
  EXPECT_EQ(d.result.blocks, 1u);
  EXPECT_EQ(d.text, "ok\n");
  EXPECT_FALSE(d.result.message.empty());
}

// Offset 0 hits the magic and 9 the raw length at 8..11, which the header CRC covers. Offset 24 +
// 3 = 27 lies in the payload, so the header passes and the payload CRC fails.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    DwelpDamageTest,
    ::testing::Values(
        DamageCase{"BadMagic", false, nullptr, 0, ReadStatus::kBadHeader},
        DamageCase{"BadLengthField", false, nullptr, 9, ReadStatus::kBadHeader},
        DamageCase{"BadPayloadByte", false, nullptr, kHeaderSize + 3,
                   ReadStatus::kBadChecksum},
        DamageCase{"EncryptedWithoutKey", true, nullptr, std::string::npos,
                   ReadStatus::kNeedKey},
        DamageCase{"EncryptedWithWrongKey", true, &kOtherKey, std::string::npos,
                   ReadStatus::kWrongKey}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives each test a file path in a directory named after the process id, so test processes running
// at once do not share files. The directory is removed after each test.
class DwelpFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(::testing::TempDir()) /
           ("dwelp_format_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "f.dwelp").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is destroyed at the end of the statement, so the data is flushed and the
  // file closed before a test reads it. Truncation lets one test write several contents in turn.
  void Write(const std::string& data) {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << data;
  }
  // Returns a value, so it cannot use the ASSERT macros; a failed open is recorded and the code
  // carries on.
  uint64_t WholeLength() {
    const int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    uint64_t length = 0;
    EXPECT_TRUE(
        WholeBlocksLength(fd, std::filesystem::file_size(path_), &length));
    close(fd);
    return length;
  }

  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(DwelpFileTest, ReadFileHandsOverEveryBlock) {
  Write(Block("a\n", true, nullptr) + Block("b\n", true, &kKey));
  std::string text;
  const ReadResult r =
      ReadFile(path_, &kKey, [&](std::string_view t) { text += t; });
  EXPECT_TRUE(r.ok()) << r.message;
  EXPECT_EQ(text, "a\nb\n");
}

// pread fails on a descriptor opened for writing only. The call must return false here: a length
// of 0 with success would tell the writer to cut away the whole file.
TEST_F(DwelpFileTest, UnreadableFileIsNotTakenForDamage) {
  Write(Block("a\n", true, nullptr));
  const int fd = open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  uint64_t length = 0;
  EXPECT_FALSE(
      WholeBlocksLength(fd, std::filesystem::file_size(path_), &length));
  close(fd);
}

TEST_F(DwelpFileTest, MissingFileIsReported) {
  const ReadResult r =
      ReadFile(path_ + ".missing", nullptr, [](std::string_view) {});
  EXPECT_EQ(r.status, ReadStatus::kOpenFailed);
  EXPECT_FALSE(r.message.empty());
}

// "torn header" leaves 10 bytes, too few to parse, so the loop ends. "torn payload" has a sound
// header whose block would end one byte past the file. The 40 bytes of garbage are enough for a
// header and fail on the magic.
TEST_F(DwelpFileTest, WholeBlocksLengthEndsBeforeTheDamage) {
  const std::string good =
      Block("a\n", true, nullptr) + Block("b\n", false, nullptr);
  const std::string next = Block(SampleText(5), true, nullptr);
  struct Case {
    const char* name;
    std::string data;
    uint64_t expected;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"whole", good, good.size()},
      {"torn header", good + next.substr(0, 10), good.size()},
      {"torn payload", good + next.substr(0, next.size() - 1), good.size()},
      {"garbage after", good + std::string(40, 'x'), good.size()},
      {"not a log file", std::string(100, 'x'), 0},
  };
  // Each turn rewrites the same file, and the trace names the case in any failure, including one
  // inside the helpers.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.data);
    EXPECT_EQ(WholeLength(), c.expected);
  }
}

}  // namespace
}  // namespace base::log::dwelp
