/*
 * Checks the base64, MD5 and inflate helpers against outside references: the base64 command, known
 * MD5 digests, util::crypto::Md5 and streams built here with zlib. RunTool fetches the command's
 * output, while Deflate and Inflate form a round trip around InflateText. Refusals are tested as
 * well as successes: the output string is preset to a marker and has to keep it.
 */
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrand/core/internal/util/base64.h"
#include "kestrand/core/internal/util/inflate.h"
#include "kestrand/core/internal/util/md5.h"
#include "util/crypto/crypto.h"

namespace kestrand {
namespace {

// Returns the command's standard output, or an empty string if the pipe cannot be opened. The
// shell sees the command as written, so a text put between single quotes must not hold one itself.
std::string RunTool(const std::string& command) {
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return out;
  char buffer[256];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  pclose(pipe);
  // Trailing newlines, spaces and dashes go, even where they belong to the result. The '=' of
  // base64 padding stays.
  while (!out.empty() &&
         (out.back() == '\n' || out.back() == ' ' || out.back() == '-'))
    out.pop_back();
  return out;
}

TEST(KestrandBase64Test, EncodesAsCoreutilsAndDecodesBack) {
  for (const std::string text :
       {"", "f", "fo", "foo", "foob", "fooba", "foobar", "abc", "ab", "a"}) {
    // Preset so that an encoder that appends instead of replacing is noticed, above all for the
    // empty text.
    std::string encoded = "stale";
    Base64Encode(reinterpret_cast<const unsigned char*>(text.data()),
                 text.size(), &encoded);
    EXPECT_EQ(encoded, RunTool("printf %s '" + text + "' | base64 -w0"))
        << text;
    std::string decoded = "stale";
    ASSERT_TRUE(Base64Decode(encoded.data(), encoded.size(), &decoded));
    EXPECT_EQ(decoded, text);
  }
}

TEST(KestrandBase64Test, RefusedInputLeavesTheOutput) {
  // In order: a length of five, a length of two without padding, a character outside the alphabet,
  // three padding signs, padding at the start, and data after padding.
  for (const std::string text :
       {"abcde", "ab", "YW*j", "Y===", "=AAA", "YQ=a"}) {
    std::string out = "kept";
    EXPECT_FALSE(Base64Decode(text.data(), text.size(), &out)) << text;
    EXPECT_EQ(out, "kept") << text;
  }
  // Empty input is valid, so here the output is overwritten, not kept.
  std::string out = "kept";
  EXPECT_TRUE(Base64Decode("", 0, &out));
  EXPECT_EQ(out, "");
}

TEST(KestrandMd5Test, Rfc1321SuiteInTextForm) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890"
       "1234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [text, digest] : cases) {
    EXPECT_EQ(md5HexOfText(text), digest) << text;
    EXPECT_EQ(md5HexOfText(text), util::crypto::Md5(text));
  }
}

TEST(KestrandMd5Test, PiecesGiveTheDigestOfTheWhole) {
  std::string message(300, '\0');
  // Steps of 7 modulo 256 reach every byte value within 256 bytes, zero included, so code that
  // stops at a zero byte would fail.
  for (size_t i = 0; i < message.size(); ++i)
    message[i] = static_cast<char>(i * 7 + 3);
  const std::string whole = md5HexOfText(message);
  // Sizes around MD5's 64-byte block and around 56, where the padding no longer fits the same
  // block. With 64, four full pieces cover 256 bytes and the last one is 44.
  for (size_t piece : {1, 55, 56, 63, 64, 65}) {
    MD5Context context;
    md5Init(&context);
    for (size_t at = 0; at < message.size(); at += piece)
      md5Update(&context, message.data() + at,
                std::min(piece, message.size() - at));
    Md5Digest digest;
    md5Final(&digest, &context);
    EXPECT_EQ(md5HexOfDigest(digest), whole) << piece;
  }
}

std::string Deflate(const std::string& text, int window_bits) {
  z_stream stream{};
  // A window_bits of 15 gives the zlib framing, 15 + 16 the gzip framing.
  deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8,
               Z_DEFAULT_STRATEGY);
  // The single deflate call with Z_FINISH needs room for the whole stream; the string is cut to
  // the real length afterwards.
  std::string out(deflateBound(&stream, text.size()) + 32, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  stream.avail_in = static_cast<uInt>(text.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

bool Inflate(const std::string& bytes,
             size_t limit,
             std::string* out,
             std::string* error) {
  return InflateText(reinterpret_cast<const unsigned char*>(bytes.data()),
                     bytes.size(), limit, out, error);
}

TEST(KestrandInflateTest, GzipAndZlibFramingBothInflate) {
  std::string text;
  for (int i = 0; i < 5000; ++i)
    text += "{\"key\":\"k" + std::to_string(i) + "\"}";
  for (int bits : {15 + 16, 15}) {
    std::string out;
    std::string error;
    ASSERT_TRUE(Inflate(Deflate(text, bits), kMaxInflatedBytes, &out, &error))
        << error;
    EXPECT_EQ(out, text);
  }
}

TEST(KestrandInflateTest, OnlyAStreamThatReachesItsEndIsAnAnswer) {
  const std::string text(100000, 'x');
  const std::string gzip = Deflate(text, 15 + 16);
  struct Case {
    const char* name;
    std::string bytes;
    size_t limit;
  };
  // Dropping four bytes removes only the length field that ends a gzip trailer: the text is
  // complete, yet the stream has not reached its end. The bound case allows 99999 bytes for a text
  // of 100000.
  const std::vector<Case> cases = {
      {"cut in the middle", gzip.substr(0, gzip.size() / 2), kMaxInflatedBytes},
      {"cut before the trailer", gzip.substr(0, gzip.size() - 4),
       kMaxInflatedBytes},
      {"not compressed", "plain text, no header", kMaxInflatedBytes},
      {"beyond the bound", gzip, text.size() - 1},
      {"empty", "", kMaxInflatedBytes},
  };
  for (const Case& c : cases) {
    std::string out = "kept";
    std::string error;
    EXPECT_FALSE(Inflate(c.bytes, c.limit, &out, &error)) << c.name;
    EXPECT_EQ(out, "kept") << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  std::string out;
  std::string error;
  // A zlib header's first two bytes, read as one number, must divide by 31. Here 'g' and 'a' give
  // 103 * 256 + 97 = 26465, which leaves 22.
  EXPECT_FALSE(Inflate("garbage!", kMaxInflatedBytes, &out, &error));
  EXPECT_EQ(error, "incorrect header check");
}

TEST(KestrandInflateTest, AnInputOverHalfTheBoundIsRefusedUnread) {
  // Bytes that do not compress: the stream is a little longer than its text,
  // so the text fits the bound while twice the input does not.
  std::string text;
  // The fixed start value gives the same bytes on each run.
  uint32_t state = 12345;
  for (int i = 0; i < 1000; ++i) {
    state = state * 1103515245u + 12345u;
    text.push_back(static_cast<char>(state >> 24));
  }
  const std::string gzip = Deflate(text, 15 + 16);
  ASSERT_GT(gzip.size(), text.size());
  std::string out;
  std::string error;
  // The limit is tested on both sides: one byte under twice the input is refused, exactly twice is
  // accepted.
  EXPECT_FALSE(Inflate(gzip, gzip.size() * 2 - 1, &out, &error));
  EXPECT_EQ(error, "size may use more memory than intended when decompressing");
  ASSERT_TRUE(Inflate(gzip, gzip.size() * 2, &out, &error)) << error;
  EXPECT_EQ(out, text);
}

}  // namespace
}  // namespace kestrand
