// Every cipher and digest is checked against the openssl command-line tool,
// with keys made fresh by the tool for each run.
#include "util/crypto/cipher.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "util/crypto/crypto.h"
#include "util/crypto/digest.h"

namespace util::crypto {
namespace {

namespace fs = std::filesystem;

// Gives each test a folder of its own, in which files pass between the test and the command-line
// tool: Write puts the input down, Openssl runs the tool there, and Read fetches its result for
// comparison. It needs a POSIX shell and an openssl program on the path.
class OpensslTest : public testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps tests that run at the same time out of each other's files.
    dir_ = fs::path(testing::TempDir()) / ("cipher_" + Random());
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a failed clean-up does not fail a test
    // that passed.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  std::string PathOf(const std::string& name) const {
    return (dir_ / name).string();
  }
  // The stream is a temporary that is flushed and closed at the end of the statement, so the bytes
  // are on disk before the tool is started.
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(PathOf(name), std::ios::binary) << bytes;
  }
  // A missing file reads as empty text, just like an empty one; it is the exit status checked in
  // Openssl that tells a failed run apart.
  std::string Read(const std::string& name) const {
    std::ifstream in(PathOf(name), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // Runs openssl with `arguments` in the test's folder; answers its output.
  std::string Openssl(const std::string& arguments) const {
    // The `arguments` reach the shell unquoted, so callers pass only plain words and hex. Error
    // output is folded in so that the failure message below can show it, and the && makes a failed
    // cd count as a failure too.
    const std::string command =
        "cd '" + dir_.string() + "' && openssl " + arguments + " 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    // Reads to the end of output before pclose, so the tool never stalls on a full pipe. Without a
    // pipe the loop is skipped and the check below fails on -1.
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
      out.append(buffer, n);
    }
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string. The test therefore runs on after a failed command.
    EXPECT_EQ(pipe ? pclose(pipe) : -1, 0) << command << "\n" << out;
    return out;
  }
  // `size` random bytes made by the tool.
  std::string RandomData(size_t size) {
    if (size == 0)
      return {};
    // The file is overwritten by each call, so the bytes are handed back as a string and tests
    // save them under another name when the tool needs them.
    Openssl("rand -out random.bin " + std::to_string(size));
    return Read("random.bin");
  }

  fs::path dir_;
};

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

TEST_F(OpensslTest, DigestsMatchTheTool) {
  // Both digests work on 64-byte blocks and append at least 9 bytes of padding and length: 55
  // bytes just fill one block (55 + 9 = 64), while 64 bytes push the padding into a second one.
  for (size_t size : {0, 1, 55, 64, 1000, 1 << 20}) {
    const std::string data = RandomData(size);
    Write("data.bin", data);
    // With -r the digest is printed first and the file name after it, so the first 64 hex digits
    // (32 for MD5) are the value to compare.
    const std::string sha = Openssl("dgst -sha256 -r data.bin");
    const std::string md5 = Openssl("dgst -md5 -r data.bin");
    EXPECT_EQ(Sha256(data.data(), data.size()), sha.substr(0, 64)) << size;
    EXPECT_EQ(Sha256(data), sha.substr(0, 64)) << size;
    EXPECT_EQ(Md5(data.data(), data.size()), md5.substr(0, 32)) << size;
    EXPECT_EQ(Md5(data.data(), data.size()), Md5(data)) << size;
  }
  // A null pointer is allowed when the length is 0; the expected text is the SHA-256 of no bytes.
  EXPECT_EQ(Sha256(nullptr, 0),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(OpensslTest, AesCounterModeMatchesTheTool) {
  const std::string key = RandomData(16);
  // Counter blocks whose low bytes carry into the high half within the text.
  for (const std::string& counter :
       {std::string(16, '\0'), RandomData(16),
        std::string(8, '\x01') + std::string(8, '\xff')}) {
    // The sizes lie around the 16-byte block. Only 17 and 1000 need a second counter block, so
    // only they reach the carry of the third counter, whose low eight bytes turn from ff to 00
    // while the byte above goes from 01 to 02.
    for (size_t size : {1, 15, 16, 17, 1000}) {
      const std::string plain = RandomData(size);
      Write("plain.bin", plain);
      // In this mode the tool takes the initial counter block as -iv. Nothing is padded, so
      // cipher.bin is as long as the plain text.
      Openssl("enc -aes-128-ctr -nosalt -K " + EncodeHex(key) + " -iv " +
              EncodeHex(counter) + " -in plain.bin -out cipher.bin");
      const std::string expected = Read("cipher.bin");

      std::string cipher(size, '\0');
      ASSERT_EQ(EncryptCTR(Bytes(plain), static_cast<int>(size), Bytes(key),
                           Bytes(counter),
                           reinterpret_cast<unsigned char*>(cipher.data()),
                           kCtrAes128),
                static_cast<int>(size));
      EXPECT_EQ(cipher, expected) << size;

      // In place, back to the plain text.
      ASSERT_EQ(DecryptCTR(Bytes(cipher), static_cast<int>(size), Bytes(key),
                           Bytes(counter),
                           reinterpret_cast<unsigned char*>(cipher.data()),
                           kCtrAes128),
                static_cast<int>(size));
      // The decryption above used this string as both input and output, so its cipher text has
      // been replaced.
      EXPECT_EQ(cipher, plain);
    }
  }
}

TEST(CipherTest, CounterModeRefusesBadArguments) {
  unsigned char in[4] = {1, 2, 3, 4};
  unsigned char key[16] = {};
  unsigned char out[4] = {};
  // Length 0 is valid work and answers 0, unlike the negative length on the next line.
  EXPECT_EQ(EncryptCTR(in, 0, key, key, out, kCtrAes128), 0);
  EXPECT_EQ(EncryptCTR(in, -1, key, key, out, kCtrAes128), -1);
  // The value 2 is no CtrCipherType.
  EXPECT_EQ(EncryptCTR(in, 4, key, key, out, 2), -1);
  EXPECT_EQ(EncryptCTR(nullptr, 4, key, key, out, kCtrAes128), -1);
  EXPECT_EQ(DecryptCTR(in, 4, nullptr, key, out, kCtrAes128), -1);
  EXPECT_EQ(DecryptCTR(in, 4, key, nullptr, out, kCtrAes128), -1);
  EXPECT_EQ(DecryptCTR(in, 4, key, key, nullptr, kCtrAes128), -1);
}

// Adds a fresh 1024-bit key pair for each test, with the public half in both PEM forms that the
// functions accept.
class RsaTest : public OpensslTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the folder into which the commands below write.
    OpensslTest::SetUp();
    Openssl(
        "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "
        "private.pem");
    Openssl("pkey -in private.pem -pubout -out public.pem");
    Openssl("rsa -in private.pem -RSAPublicKey_out -out public_pkcs1.pem");
    public_pem_ = Read("public.pem");
    // A fatal failure in SetUp makes the test framework skip the test body, so no test runs with a
    // missing key.
    ASSERT_NE(public_pem_.find("BEGIN PUBLIC KEY"), std::string::npos);
  }

  std::string public_pem_;
};

TEST_F(RsaTest, EncryptedTextOpensWithThePrivateKey) {
  const std::string pkcs1_pem = Read("public_pkcs1.pem");
  ASSERT_NE(pkcs1_pem.find("BEGIN RSA PUBLIC KEY"), std::string::npos);
  for (const std::string& pem : {public_pem_, pkcs1_pem}) {
    // 117 is the longest text that fits: 128 key bytes less 11 of padding. Empty text still gives
    // a full 128-byte block.
    for (size_t size : {0, 16, 117}) {
      const std::string data = RandomData(size);
      const std::string cipher =
          EncryptRsa1024(data, pem, kRsaPkcs1Padding, true);
      ASSERT_EQ(cipher.size(), 128u) << size;
      Write("cipher.bin", cipher);
      // The padding is random, so there is no fixed cipher text to compare with; the tool has to
      // open the block instead.
      Openssl(
          "pkeyutl -decrypt -inkey private.pem -pkeyopt "
          "rsa_padding_mode:pkcs1 -in cipher.bin -out plain.bin");
      EXPECT_EQ(Read("plain.bin"), data) << size;
      // Random padding: the same text never encrypts the same way twice.
      EXPECT_NE(EncryptRsa1024(data, pem, kRsaPkcs1Padding, true), cipher);
    }
  }
}

TEST_F(RsaTest, PublicKeyRecoversWhatThePrivateKeyMade) {
  const std::string data = "session key " + RandomData(32);
  Write("data.bin", data);
  // No digest is named, so the tool pads and signs the data itself, which is why the public key
  // gives back the text and not a hash.
  Openssl(
      "pkeyutl -sign -inkey private.pem -pkeyopt rsa_padding_mode:pkcs1 "
      "-in data.bin -out signed.bin");
  const std::string block = Read("signed.bin");
  ASSERT_EQ(block.size(), 128u);
  EXPECT_EQ(DecryptRsa1024(block, public_pem_, kRsaPkcs1Padding, true), data);
  // Through Base64, as callers receive it.
  EXPECT_EQ(DecryptRsa1024(Decode64(Encode64(block)), public_pem_,
                           kRsaPkcs1Padding, true),
            data);

  std::string tampered = block;
  // One changed bit yields an unrelated number after the key operation, and its padding does not
  // check out.
  tampered[60] ^= 1;
  EXPECT_EQ(DecryptRsa1024(tampered, public_pem_, kRsaPkcs1Padding, true), "");
  // Refused by its length: when the block starts with a zero byte (about one
  // signature in 256) the shorter text is the same number.
  EXPECT_EQ(
      DecryptRsa1024(block.substr(1), public_pem_, kRsaPkcs1Padding, true), "");
}

TEST_F(RsaTest, RefusesWhatItCannotDoSafely) {
  Openssl(
      "genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:512 -out "
      "small.pem");
  Openssl("pkey -in small.pem -pubout -out small_public.pem");
  Openssl(
      "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "
      "ec.pem");
  Openssl("pkey -in ec.pem -pubout -out ec_public.pem");
  // Exactly the longest text that fits, so the rows using it can be refused only for the reason
  // they name.
  const std::string fits(117, 'x');
  const struct {
    std::string what;
    std::string data;
    std::string pem;
    int padding;
    bool public_key;
  } cases[] = {
      {"too long for the key", std::string(118, 'x'), public_pem_,
       kRsaPkcs1Padding, true},
      {"unknown padding", fits, public_pem_, 4, true},
      {"private key asked", fits, Read("private.pem"), kRsaPkcs1Padding, false},
      {"key below 1024 bits", "x", Read("small_public.pem"), kRsaPkcs1Padding,
       true},
      {"not an RSA key", "x", Read("ec_public.pem"), kRsaPkcs1Padding, true},
      {"no key", "x",
       "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC "
       "KEY-----\n",
       kRsaPkcs1Padding, true},
      {"empty key", "x", "", kRsaPkcs1Padding, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EncryptRsa1024(c.data, c.pem, c.padding, c.public_key), "")
        << c.what;
    // `c.data` plays no part here. In the first row key and padding are valid, so it is the
    // made-up block itself that must be refused.
    EXPECT_EQ(
        DecryptRsa1024(std::string(128, 'x'), c.pem, c.padding, c.public_key),
        "")
        << c.what;
  }
}

TEST_F(OpensslTest, DesMatchesTheToolBothWays) {
  const std::string key = "k3y-8chr";
  // Padding adds 1 to 8 bytes, so texts of 0, 11, 8 and 100 bytes become 8, 16, 16 and 104 bytes
  // of cipher text.
  for (const std::string& plain : {std::string(), std::string("example.com"),
                                   std::string(8, 'a'), RandomData(100)}) {
    Write("plain.bin", plain);
    // Naming a provider stops the tool from loading the default one by itself, so both are listed.
    Openssl("enc -des-ecb -provider legacy -provider default -nosalt -K " +
            EncodeHex(key) + " -in plain.bin -out cipher.bin");
    const std::string expected_hex = EncodeHex(Read("cipher.bin"));

    std::string hex;
    ASSERT_TRUE(DesPkscs5Encrypt(plain, key, &hex));
    EXPECT_EQ(hex, expected_hex);
    // One 8-byte block is 16 hex digits.
    EXPECT_EQ(hex.size() % 16, 0u);

    std::string back;
    ASSERT_TRUE(DesPkscs5Decrypt(hex, key, &back));
    EXPECT_EQ(back, plain);
    for (char& c : hex)
      c = static_cast<char>(toupper(c));
    ASSERT_TRUE(DesPkscs5Decrypt(hex, key, &back));
    EXPECT_EQ(back, plain);
  }
}

TEST(CipherTest, DesRefusesBadKeysAndText) {
  const std::string key = "k3y-8chr";
  std::string hex;
  ASSERT_TRUE(DesPkscs5Encrypt("example.com", key, &hex));
  std::string out = "untouched";
  // The wrong-key row is stable although a wrong key can pass the padding check by chance: key,
  // text and mode are fixed, so each run decrypts to the same bytes.
  const struct {
    std::string what;
    std::string hex;
    std::string key;
  } cases[] = {
      {"short key", hex, "7chars!"},
      {"long key", hex, "nine char"},
      {"wrong key", hex, "other-k!"},
      {"empty text", "", key},
      {"half a block", hex.substr(0, 8), key},
      {"not hex", std::string(16, 'g'), key},
      {"odd length", hex + "0", key},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DesPkscs5Decrypt(c.hex, c.key, &out)) << c.what;
  }
  // A refused decryption leaves the output as it was, unlike Aes256GcmOpen, which clears it first.
  // One check after the loop covers all rows, since nothing resets `out` between them.
  EXPECT_EQ(out, "untouched");
  EXPECT_FALSE(DesPkscs5Encrypt("x", "short", &hex));
}

}  // namespace
}  // namespace util::crypto
