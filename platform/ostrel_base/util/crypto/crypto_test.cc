/*
 * Checks the digests, encodings, random values, key derivation and sealing against fixed published
 * vectors, so it needs no outside tool. Where no fixed answer exists, as with random values, it
 * checks length, range and difference instead. Tables of refused input show that decoding and
 * opening fail without handing out partial results.
 */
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
  // The explicit length keeps the zero byte and what follows it; if hashing stopped at the zero,
  // the next check would find the digest of "a".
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
  // All byte values, including those that are negative as signed char; 256 is 85 * 3 + 1, so the
  // padded tail is used too.
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  EXPECT_EQ(Decode64(Encode64(all)), all);
  EXPECT_EQ(Decode64("Zm9v\nYmFy"), "foobar");
  EXPECT_EQ(Decode64("Zm8"), "fo");  // unpadded input is accepted
}

TEST(CryptoTest, Decode64RefusesWhatIsNotBase64) {
  // In turn: a stray byte, a lone symbol, data after padding, five symbols, padding that does not
  // complete a group, and two padded texts joined together.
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
  // With 2000 draws over four values, the chance of missing one is negligible, so the count below
  // does not fail by bad luck.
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
  // No bytes are mixed in, so the starting value comes back.
  EXPECT_EQ(HashString(""), 14695981039346656037ull);
  EXPECT_EQ(HashString("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(EncodeHex(std::string("\x00\xff\x10", 3)), "00ff10");
}

// Reads two digits at a time and drops an odd last one; it is meant only for the well-formed
// literals in these tests.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(
        std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The 42 bytes asked for span two 32-byte output blocks, so the chaining between blocks is tested
// as well.
TEST(CryptoTest, HkdfSha256MatchesRfc5869) {
  // RFC 5869, test cases 1 and 3.
  EXPECT_EQ(EncodeHex(HkdfSha256(std::string(22, '\x0b'),
                                 FromHex("000102030405060708090a0b0c"),
                                 FromHex("f0f1f2f3f4f5f6f7f8f9"), 42)),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf"
            "34007208d5b887185865");
  EXPECT_EQ(EncodeHex(HkdfSha256(std::string(22, '\x0b'), "", "", 42)),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d"
            "9d201395faa4b61a96c8");
  EXPECT_EQ(HkdfSha256("k", "", "", 0), "");
  // One byte past the limit of 8160.
  EXPECT_EQ(HkdfSha256("k", "", "", 255 * 32 + 1), "");
}

TEST(CryptoTest, Aes256GcmKnownVectorsAndTamperedInput) {
  const std::string key(32, '\0');
  const std::string nonce(12, '\0');
  // Published AES-256-GCM vectors: all-zero key and nonce, empty and one zero
  // block of plain text.
  EXPECT_EQ(EncodeHex(Aes256GcmSeal(key, nonce, "")),
            "530f8afbc74536b9a963b4f1c4cb738b");
  // 64 hex digits: 16 bytes of cipher text, then the 16-byte tag.
  EXPECT_EQ(EncodeHex(Aes256GcmSeal(key, nonce, std::string(16, '\0'))),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");

  const std::string other_key(32, '\x01');
  const std::string sealed = Aes256GcmSeal(key, nonce, "secret", "v1");
  std::string plain;
  ASSERT_TRUE(Aes256GcmOpen(key, nonce, sealed, &plain, "v1"));
  EXPECT_EQ(plain, "secret");
  // Each row changes one thing in the call that succeeded above, so its name is the only reason
  // for refusal. The 15 bytes of "cut short" are one less than a tag.
  const struct {
    const char* name;
    std::string key;
    std::string nonce;
    std::string sealed;
    std::string aad;
  } refused[] = {
      {"other key", other_key, nonce, sealed, "v1"},
      {"other nonce", key, std::string(12, '\x02'), sealed, "v1"},
      {"other aad", key, nonce, sealed, "v2"},
      {"changed cipher byte", key, nonce,
       std::string(1, static_cast<char>(sealed[0] ^ 1)) + sealed.substr(1),
       "v1"},
      {"changed tag byte", key, nonce,
       sealed.substr(0, sealed.size() - 1) +
           static_cast<char>(sealed.back() ^ 0x80),
       "v1"},
      {"cut short", key, nonce, sealed.substr(0, 15), "v1"},
      {"short key", key.substr(1), nonce, sealed, "v1"},
      {"long nonce", key, nonce + "x", sealed, "v1"},
  };
  for (const auto& c : refused) {
    // Filled again for each row, to show that each refusal clears the output.
    plain = "left over";
    EXPECT_FALSE(Aes256GcmOpen(c.key, c.nonce, c.sealed, &plain, c.aad))
        << c.name;
    EXPECT_EQ(plain, "") << c.name;
  }
  EXPECT_EQ(Aes256GcmSeal(key.substr(1), nonce, "x"), "");
  EXPECT_EQ(Aes256GcmSeal(key, nonce.substr(1), "x"), "");
}

}  // namespace
}  // namespace util::crypto
