/*
 * Checks framing, padding, event time, key text, the inflating bound and both directions of the
 * exchange. The packing test makes its own RSA key pair, stores the public half in the config and
 * peels the finished frame by hand down to the package fields. The parsing test feeds answers
 * built by a helper under a fixed key. Outputs are often preset to "untouched" or 99, so a failing
 * call that still writes to them is noticed. Tests that pack frames store a config first, because
 * PackRequest takes its keys from there.
 */
#include "vinsora_sdk/transport/envelope.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "vinsora_sdk/client/stored_config_for_test.h"
#include "vinsora_sdk/codec/tlv.h"
#include "vinsora_sdk/transport/response_for_test.h"

namespace vinsora {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A fresh RSA-1024 key: its public PEM and the key to decrypt with.
struct TestRsaKey {
  // The size matters: 1024 bits give 128 encrypted bytes and 172 Base64 characters, the one length
  // SessionKeys accepts. A 2048-bit key would give 344 and no frame.
  TestRsaKey() : key(EVP_RSA_gen(1024), &EVP_PKEY_free) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()),
                                                  &BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio.get(), &data);
    // The data pointer belongs to the BIO, so the text is copied before the BIO is freed at the
    // end of the constructor.
    public_pem.assign(data, static_cast<size_t>(n));
  }
  std::string Decrypt(const std::string& cipher) const {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY_decrypt_init(ctx.get());
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
    // Goes in as the room available and comes back as the length of the decrypted text; 256 is
    // more than a 1024-bit key can yield.
    size_t n = 256;
    std::string out(n, '\0');
    if (EVP_PKEY_decrypt(ctx.get(),
                         reinterpret_cast<unsigned char*>(out.data()), &n,
                         reinterpret_cast<const unsigned char*>(cipher.data()),
                         cipher.size()) != 1)
      return "";
    out.resize(n);
    return out;
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key;
  std::string public_pem;
};

std::string Base64Decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  // EVP_DecodeBlock counts the padding as zero bytes.
  const size_t padding = text.size() - text.find_last_not_of('=') - 1;
  // For 172 characters ending in one '=', EVP_DecodeBlock reports 43 * 3 = 129 bytes and one is
  // dropped, leaving 128. The min keeps the subtraction from going below zero when decoding failed
  // and `out` is empty.
  out.resize(out.size() - std::min(padding, out.size()));
  return out;
}

TEST(EnvelopeTest, FramesWithTheLengthOfTheWholeFrame) {
  std::string frame = "untouched";
  ASSERT_TRUE(FrameSocketPackage(std::string(100, 'p'), &frame));
  ASSERT_EQ(frame.size(), 104u);
  // The explicit length is needed because the first byte is zero and would otherwise end the
  // literal. 0x68 is 104, the whole frame.
  EXPECT_EQ(frame.substr(0, 2), std::string("\x00\x68", 2));
  EXPECT_EQ(frame.substr(102), "\r\n");

  // The largest payload that fits: 65531 + 4 = 65535, both length bytes full.
  ASSERT_TRUE(FrameSocketPackage(std::string(65531, 'p'), &frame));
  EXPECT_EQ(frame.substr(0, 2), "\xFF\xFF");
  // One byte more would state a length that wrapped around.
  frame = "untouched";
  EXPECT_FALSE(FrameSocketPackage(std::string(65532, 'p'), &frame));
  EXPECT_EQ(frame, "untouched");
}

TEST(EnvelopeTest, PadsToWholeBlocks) {
  // Lengths on both sides of the block edges: 15 gains one byte, while 0, 16 and 32 gain a whole
  // block.
  for (size_t length : {0u, 1u, 15u, 16u, 31u, 32u, 33u}) {
    std::string bytes(length, 'c');
    PadPkcs7(&bytes);
    const size_t pad = 16 - length % 16;
    ASSERT_EQ(bytes.size(), length + pad) << length;
    EXPECT_EQ(bytes.substr(length), std::string(pad, static_cast<char>(pad)));
  }
}

TEST(EnvelopeTest, EventTimeIsTheParameterAsStrtollReadsIt) {
  struct Case {
    const char* a34;   // null: no parameter
    int64_t expected;  // -1: the current time
  };
  // Covers leading spaces, a sign, trailing text, no digits and a number beyond 64 bits. Since -1
  // marks the current time, no case may expect a real -1.
  const Case cases[] = {
      {"1700000000123", 1700000000123},
      {"  -42xyz", -42},
      {"+7", 7},
      {"abc", -1},
      {"", -1},
      {"99999999999999999999", -1},
      {nullptr, -1},
  };
  for (const Case& c : cases) {
    ParamMap params;
    if (c.a34)
      params["A34"] = c.a34;
    // The current time cannot be compared exactly, so the result must lie between a reading taken
    // before the call and one taken after it.
    const int64_t before = NowMs();
    const int64_t time = GetEventTime(params);
    if (c.expected == -1) {
      EXPECT_GE(time, before) << (c.a34 ? c.a34 : "(none)");
      EXPECT_LE(time, NowMs());
    } else {
      EXPECT_EQ(time, c.expected) << c.a34;
    }
  }
}

TEST(EnvelopeTest, SessionKeyTextIsSixteenUpperCaseHexCharacters) {
  const std::string key = NewSessionKeyText();
  ASSERT_EQ(key.size(), kSessionKeyChars);
  EXPECT_EQ(key.find_first_not_of("0123456789ABCDEF"), std::string::npos);
  // Two draws of 64 random bits; an equal pair by chance is practically impossible.
  EXPECT_NE(NewSessionKeyText(), key);
}

TEST(EnvelopeTest, WithoutTheServersKeyNoFrameIsBuilt) {
  VinsoraConfig config;
  config.app_key = "k";
  test::StoreConfig(config);
  std::string frame = "untouched";
  EXPECT_FALSE(PackRequest("ev", {{"MV1", "a"}}, "", &frame));
  EXPECT_EQ(frame, "untouched");
  EXPECT_TRUE(SessionKeys().wrapped.empty());

  // Text that starts like a PEM key but does not parse must end the same way as having no key.
  config.server_public_key = "-----BEGIN PUBLIC KEY-----\nbroken\n";
  test::StoreConfig(config);
  EXPECT_FALSE(PackRequest("ev", {{"MV1", "a"}}, "", &frame));
  EXPECT_EQ(frame, "untouched");
}

TEST(EnvelopeTest, FrameCarriesTheWrappedSessionKeyAndTheEncryptedEvent) {
  const TestRsaKey rsa;
  VinsoraConfig config;
  config.app_key = "config-key";
  config.server_public_key = rsa.public_pem;
  test::StoreConfig(config);

  EXPECT_FALSE(PackRequest("", {}, "", nullptr));
  std::string first;
  std::string second;
  ASSERT_TRUE(PackRequest("ev", {{"MV1", "a"}, {"A34", "5"}}, "", &first));
  ASSERT_TRUE(PackRequest("other", {}, "own", &second));
  // char may be signed, so the casts keep a length byte above 127 from turning negative.
  ASSERT_EQ(
      static_cast<uint8_t>(first[0]) * 256u + static_cast<uint8_t>(first[1]),
      first.size());

  // Strips the length and the CR LF, then reads the headers at tag 0 and the body at tag 1.
  auto headers_of = [](const std::string& frame, TlvBuffer* body) {
    TlvStream s;
    s.Load(frame.substr(2, frame.size() - 4));
    TlvMap headers("string", "string");
    EXPECT_EQ(s.ReadStringMap(&headers, 0, true), 0);
    EXPECT_EQ(s.ReadBytes(body, 1, true), 0);
    return headers;
  };
  TlvBuffer body;
  const TlvMap headers = headers_of(first, &body);
  const char* names[] = {"sdk_platform", "encr_type",     "version",      "cmd",
                         "vqx_key",      "kelto_version", "TYPE_COMPRESS"};
  ASSERT_EQ(headers.Size(), 7u);
  // The order is checked too, which is what lets the test take the wrapped key from position 4
  // below.
  for (uint32_t i = 0; i < 7; ++i)
    EXPECT_EQ(headers.KeyAt(i), names[i]);
  const std::string wrapped(headers.ValueAt(4));
  EXPECT_EQ(wrapped.size(), kWrappedKeyChars);
  TlvBuffer second_body;
  // Holds only because the wrapping is cached: encrypting the same key again would give another
  // text.
  EXPECT_EQ(headers_of(second, &second_body).ValueAt(4), wrapped);

  const std::string key_text = rsa.Decrypt(Base64Decode(wrapped));
  EXPECT_EQ(key_text, SessionKeys().key_text);
  ASSERT_EQ(key_text.size(), kSessionKeyChars);
  std::string plain;
  ASSERT_TRUE(
      AesCbcDecrypt(&plain, body.view(), key_text.data(), key_text.data()));
  std::string package;
  // `plain` still ends in its padding, so this also shows that the padding does not disturb
  // inflating.
  ASSERT_EQ(GzipDecompress(plain, &package), 0);
  TlvStream s;
  s.Load(package);
  int32_t platform = 0;
  TlvBuffer app_key;
  ASSERT_EQ(s.ReadInt32(&platform, 0, true), 0);
  ASSERT_EQ(s.ReadString(&app_key, 1, true), 0);
  EXPECT_EQ(platform, 3);
  // The first frame was packed with an empty app key, so the configured one must appear.
  EXPECT_EQ(app_key.view(), "config-key");
}

TEST(EnvelopeTest, ParsesAResponseDownToItsResultCode) {
  const std::string key = "0123456789ABCDEF";
  for (int32_t code : {0, -1, 7}) {
    int32_t result = 99;
    EXPECT_TRUE(
        ParseResponseWithKey(test::MakeResponse(key, code), key, &result));
    EXPECT_EQ(result, code);
  }
  int32_t result = 99;
  // A wrong key decrypts to noise that does not pass as a gzip stream.
  EXPECT_FALSE(ParseResponseWithKey(test::MakeResponse(key, 0),
                                    "FEDCBA9876543210", &result));
  for (size_t n = 1; n <= 4; ++n)
    EXPECT_FALSE(ParseResponseWithKey(std::string(n, '\0'), key, &result));
  // 17 bytes are not a whole number of AES blocks, so decryption refuses them.
  EXPECT_FALSE(ParseResponseWithKey(
      test::FrameResponseBody(std::string(17, 'b')), key, &result));
  EXPECT_FALSE(ParseResponseWithKey(
      test::MakeResponse(key, 0, /*with_detail=*/false), key, &result));
  EXPECT_EQ(result, 99);
}

TEST(EnvelopeTest, InflatingStopsAtTheBound) {
  // Twice the default bound, so the first call must fail; the later call with a bound equal to the
  // exact size shows that the bound is inclusive.
  const std::string zeros(2 * kMaxInflatedResponse, '\0');
  const std::string compressed = GzipCompress(zeros);
  std::string out = "untouched";
  EXPECT_EQ(GzipDecompress(compressed, &out), -1);
  EXPECT_EQ(out, "untouched");
  EXPECT_EQ(GzipDecompress(compressed, &out, zeros.size()), 0);
  EXPECT_EQ(out, zeros);
  // Bytes after the end of the gzip stream are ignored.
  EXPECT_EQ(GzipDecompress(GzipCompress("abc") + "tail", &out), 0);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(GzipDecompress("not gzip", &out), -1);
}

}  // namespace
}  // namespace vinsora
