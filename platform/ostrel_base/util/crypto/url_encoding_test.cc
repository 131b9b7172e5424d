#include "util/crypto/url_encoding.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace util::crypto {
namespace {

TEST(UrlEncodingTest, KnownTexts) {
  const struct {
    std::string plain;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b+c", "a%20b%2Bc"},
      {"/path?q=1&r=2#f", "%2Fpath%3Fq%3D1%26r%3D2%23f"},
      {"100%", "100%25"},
      {"\xE4\xB8\xAD", "%E4%B8%AD"},
      {std::string("\0\xff", 2), "%00%FF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RawUrlEncode(c.plain), c.encoded);
    EXPECT_EQ(UrlDecode(c.encoded), c.plain);
  }
}

TEST(UrlEncodingTest, DecodingKeepsWhatIsNoEscape) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a+b", "a+b"},
      {"%e4%b8%ad", "\xE4\xB8\xAD"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz1", "%zz1"},
      {"%%41", "%A"},
      {"50%+off", "50%+off"},
      {"https%3A%2F%2Fh%2Fk%20y", "https://h/k y"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UrlDecode(c.in), c.out) << c.in;
}

// Python's quote with nothing marked safe is the RFC 3986 encoding.
TEST(UrlEncodingTest, MatchesPythonForEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all.push_back(static_cast<char>(i));
  const std::string command = std::string(TAVELIN_PYTHON) +
                              " -c \"import urllib.parse; print(urllib.parse."
                              "quote(bytes(range(256)), safe=''), end='')\"";
  std::string expected;
  FILE* pipe = popen(command.c_str(), "r");
  char buffer[4096];
  size_t n;
  while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    expected.append(buffer, n);
  }
  ASSERT_EQ(pipe ? pclose(pipe) : -1, 0);
  EXPECT_EQ(RawUrlEncode(all), expected);
  EXPECT_EQ(UrlDecode(expected), all);
}

}  // namespace
}  // namespace util::crypto
