#include "util/crypto/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace util::crypto {
namespace {

TEST(CryptoTest, Md5IsLowerCaseHexOfKnownVectors) {
  const struct {
    const char* in;
    const char* md5;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog",
       "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Md5(c.in), c.md5) << c.in;
  EXPECT_EQ(Md5(std::string("a\0b", 3)), Md5(std::string("a\0b", 3)));
  EXPECT_NE(Md5(std::string("a\0b", 3)), Md5("a"));
}

TEST(CryptoTest, Base64RoundTripsRfcVectors) {
  const struct {
    const char* plain;
    const char* encoded;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Encode64(c.plain), c.encoded);
    EXPECT_EQ(Decode64(c.encoded), c.plain);
  }
  std::string all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  EXPECT_EQ(Decode64(Encode64(all)), all);
  EXPECT_EQ(Decode64("Zm9v\nYmFy"), "foobar");
  EXPECT_EQ(Decode64("Zm8"), "fo");  // unpadded input is accepted
}

TEST(CryptoTest, Decode64RefusesWhatIsNotBase64) {
  for (const char* bad :
       {"Zm9v!", "Z", "Zm9=v", "Zm9vY===", "Zg=", "Zg==Zg=="}) {
    EXPECT_EQ(Decode64(bad), "") << bad;
  }
}

TEST(CryptoTest, RandomValuesHaveTheirShapeAndDiffer) {
  const std::string r = RandomBytes(16);
  ASSERT_EQ(r.size(), 16u);
  for (char c : r)
    EXPECT_TRUE(isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_NE(RandomBytes(16), r);
  EXPECT_EQ(Random().size(), 32u);
  EXPECT_NE(Random(), Random());

  std::set<int64_t> seen;
  for (int i = 0; i < 2000; ++i) {
    const int64_t v = GenerateRandomInt(0, 3);
    ASSERT_GE(v, 0);
    ASSERT_LE(v, 3);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 4u);  // both ends are reachable
  EXPECT_EQ(GenerateRandomInt(5, 5), 5);
  const int64_t swapped = GenerateRandomInt(9, 7);
  EXPECT_TRUE(swapped >= 7 && swapped <= 9);
  EXPECT_EQ(GenerateRandomIndex(0), 0u);
  for (int i = 0; i < 200; ++i)
    ASSERT_LT(GenerateRandomIndex(100), 100u);
}

TEST(CryptoTest, HashStringIsStableFnv1a) {
  EXPECT_EQ(HashString(""), 14695981039346656037ull);
  EXPECT_EQ(HashString("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(EncodeHex(std::string("\x00\xff\x10", 3)), "00ff10");
}

}  // namespace
}  // namespace util::crypto
