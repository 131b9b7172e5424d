/*
 * Checks the compressor against the gzip tool: texts are compressed, written to a temporary file,
 * unpacked by the tool and compared with the original. One test varies level and content, the
 * other shares a single compressor between threads. Both need gzip where the shell finds it.
 */
#include "util/crypto/gzip.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "util/crypto/crypto.h"

namespace util::stringhelp {
namespace {

// What `gzip -d` makes of `compressed`; the test fails when gzip refuses it.
std::string Gunzip(const std::string& compressed) {
  const auto path = std::filesystem::path(testing::TempDir()) /
                    ("gz_" + util::crypto::Random() + ".gz");
  // The unnamed stream is closed at the end of this statement, so the file is complete before gzip
  // opens it.
  std::ofstream(path, std::ios::binary) << compressed;
  std::string out;
  FILE* pipe = popen(("gzip -d -c '" + path.string() + "'").c_str(), "r");
  char buffer[4096];
  size_t n;
  while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, n);
  }
  // pclose gives gzip's exit status; -1 makes the check fail when popen gave no pipe.
  EXPECT_EQ(pipe ? pclose(pipe) : -1, 0);
  std::filesystem::remove(path);
  return out;
}

TEST(GzipTest, GzipToolRestoresTheText) {
  std::string json = "{\"conversations\":[";
  for (int i = 0; i < 2000; ++i)
    json += "{\"id\":\"" + std::to_string(i) + "\"},";
  json += "{}]}";
  const std::string random = util::crypto::RandomBytes(300000);
  // The explicit length keeps the leading zero byte from ending the text at once.
  const std::string binary("\0\x1f\x8b\xff", 4);

  for (int level : {-1, 0, 1, 9}) {
    auto compressor = CreateStringGzipCompressor(level);
    ASSERT_TRUE(compressor);
    for (const std::string& text : {std::string(), json, random, binary}) {
      std::string compressed = "stale";
      ASSERT_TRUE(compressor->Compress(text, &compressed));
      ASSERT_GE(compressed.size(), 18u);  // header and trailer at least
      EXPECT_EQ(compressed.substr(0, 2), "\x1f\x8b");
      EXPECT_EQ(Gunzip(compressed), text) << "level " << level;
    }
  }
  std::string small;
  ASSERT_TRUE(CreateStringGzipCompressor()->Compress(json, &small));
  EXPECT_LT(small.size(), json.size() / 4);
}

TEST(GzipTest, OneCompressorServesSeveralThreads) {
  auto compressor = CreateStringGzipCompressor();
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<std::string> results(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      EXPECT_TRUE(
          compressor->Compress(std::string(100000, 'a' + t), &results[t]));
    });
  }
  for (auto& t : threads)
    t.join();
  for (int t = 0; t < 4; ++t)
    EXPECT_EQ(Gunzip(results[t]), std::string(100000, 'a' + t));
}

}  // namespace
}  // namespace util::stringhelp
