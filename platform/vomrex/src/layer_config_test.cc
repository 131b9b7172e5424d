#include "layer_config.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vomrex::internal::layer_config_test {
namespace {

// Every setting on one line, so that a mismatch shows which one.
std::string Describe(const LayerConfig& c) {
  const transport::Timings& t = c.timings;
  return "level " + std::to_string(c.log_level) + " connect " +
         std::to_string(t.connect.count()) + " ping " +
         std::to_string(t.ping.count()) + " silence " +
         std::to_string(t.silence.count()) + " retry " +
         std::to_string(t.first_retry.count()) + ".." +
         std::to_string(t.last_retry.count()) + " grace " +
         std::to_string(t.close_grace.count()) + " jitter " +
         std::to_string(c.jitter.min_delay_ms) + "/" +
         std::to_string(c.jitter.initial_delay_ms) + "/" +
         std::to_string(c.jitter.max_delay_ms);
}

using std::chrono::milliseconds;

struct Case {
  const char* what;
  // The file's text; none: no file at all.
  std::optional<std::string> text;
  // What differs from the defaults.
  std::function<void(LayerConfig&)> expect;
  // One part of each line, in order; no other lines.
  std::vector<std::string> lines;
};

class LayerConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "layer_config_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string dir_;
};

TEST_F(LayerConfigTest, FilesGiveTheirSettingsAndSayWhatTheyRefused) {
  const Case cases[] = {
      {"no file",
       std::nullopt,
       nullptr,
       {"(No such file or directory), the defaults apply"}},
      {"empty file", "", nullptr, {"not a JSON object, the defaults apply"}},
      {"not JSON", "{\"log-level\": 4,", nullptr, {"not a JSON object"}},
      {"JSON but not an object", "[4]", nullptr, {"not a JSON object"}},
      {"an empty object", "{}", nullptr, {}},
      {"every setting",
       R"({"log-level": 3,
           "transport": {"connect-ms": 4000, "ping-ms": 1000,
                         "silence-ms": 3000, "first-retry-ms": 500,
                         "last-retry-ms": 4000, "close-grace-ms": 700},
           "jitter-buffer": {"min-delay-ms": 40, "initial-delay-ms": 80,
                             "max-delay-ms": 160}})",
       [](LayerConfig& c) {
         c.log_level = 3;
         c.timings.connect = milliseconds(4000);
         c.timings.ping = milliseconds(1000);
         c.timings.silence = milliseconds(3000);
         c.timings.first_retry = milliseconds(500);
         c.timings.last_retry = milliseconds(4000);
         c.timings.close_grace = milliseconds(700);
         c.jitter = {40, 160, 80};
       },
       {}},
      {"unknown keys are ignored, known ones beside them read",
       R"({"log-lvl": 1, "video": {"fps": 30}, "log-level": 5,
           "transport": {"ping": 1, "connect-ms": 2500}})",
       [](LayerConfig& c) {
         c.log_level = 5;
         c.timings.connect = milliseconds(2500);
       },
       {}},
      {"wrong types are refused one by one",
       R"({"log-level": "4",
           "transport": {"connect-ms": true, "ping-ms": 1500.5,
                         "silence-ms": 9000, "close-grace-ms": null},
           "jitter-buffer": {"max-delay-ms": [200], "initial-delay-ms": 40}})",
       [](LayerConfig& c) {
         c.timings.silence = milliseconds(9000);
         c.jitter.initial_delay_ms = 40;
       },
       {"\"log-level\" must be an integer from 1 to 6, keeps 6",
        "\"transport.connect-ms\" must be an integer", "transport.ping-ms",
        "transport.close-grace-ms",
        "\"jitter-buffer.max-delay-ms\" must be an integer from 20 to 200 in "
        "steps of 20, keeps 200"}},
      {"values out of range are refused",
       R"({"log-level": 7,
           "transport": {"connect-ms": 0, "ping-ms": -5,
                         "last-retry-ms": 600001},
           "jitter-buffer": {"min-delay-ms": 30, "max-delay-ms": 220}})",
       nullptr,
       {"log-level", "transport.connect-ms", "transport.ping-ms",
        "transport.last-retry-ms", "jitter-buffer.min-delay-ms",
        "jitter-buffer.max-delay-ms"}},
      {"a group that is not an object",
       R"({"transport": 5, "jitter-buffer": "none", "log-level": 2})",
       [](LayerConfig& c) { c.log_level = 2; },
       {"\"transport\" must be an object", "\"jitter-buffer\" must be an"}},
      {"pairs the wrong way round fall back together",
       R"({"transport": {"ping-ms": 20000, "first-retry-ms": 9000,
                         "connect-ms": 3000},
           "jitter-buffer": {"min-delay-ms": 100, "initial-delay-ms": 60}})",
       [](LayerConfig& c) { c.timings.connect = milliseconds(3000); },
       {"\"transport.ping-ms\" must be below \"transport.silence-ms\"",
        "\"transport.first-retry-ms\" must not exceed",
        "min <= initial <= max"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir_ + "/vomrex.conf";
    std::filesystem::remove(path);
    if (c.text) {
      std::ofstream(path) << *c.text;
    }
    LayerConfig expected;
    if (c.expect) {
      c.expect(expected);
    }
    const LayerConfigRead read = ReadLayerConfig(path);
    EXPECT_EQ(Describe(read.config), Describe(expected));
    ASSERT_EQ(read.lines.size(), c.lines.size())
        << ::testing::PrintToString(read.lines);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_NE(read.lines[i].find(c.lines[i]), std::string::npos)
          << read.lines[i] << "\nwants: " << c.lines[i];
      EXPECT_NE(read.lines[i].find(path), std::string::npos) << read.lines[i];
    }
  }
}

// What is not a readable file gives the defaults and one line.
TEST_F(LayerConfigTest, UnreadablePathsGiveTheDefaults) {
  const std::string big = dir_ + "/big.conf";
  std::ofstream(big) << "{\"log-level\": 3" << std::string(100000, ' ') << "}";
  const struct {
    std::string path;
    const char* why;
  } cases[] = {
      {"", "no file named"}, {dir_, "Is a directory"}, {big, "larger than"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const LayerConfigRead read = ReadLayerConfig(c.path);
    EXPECT_EQ(Describe(read.config), Describe(LayerConfig()));
    ASSERT_EQ(read.lines.size(), 1u);
    EXPECT_NE(read.lines[0].find(c.why), std::string::npos) << read.lines[0];
  }
}

// The file the build puts beside the library reads whole and says what the
// library does without one.
TEST_F(LayerConfigTest, TheShippedFileHoldsTheDefaults) {
  const LayerConfigRead read = ReadLayerConfig(VOMREX_CONF_FILE);
  EXPECT_TRUE(read.lines.empty()) << ::testing::PrintToString(read.lines);
  EXPECT_EQ(Describe(read.config), Describe(LayerConfig()));
}

}  // namespace
}  // namespace vomrex::internal::layer_config_test
