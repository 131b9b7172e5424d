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

std::string Cameras(const LayerConfig& c) {
  std::string out;
  for (const LayerTestCamera& camera : c.test_cameras) {
    out += " camera \"" + camera.name + "\" " + std::to_string(camera.sub_type);
  }
  return out;
}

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
         std::to_string(c.jitter.max_delay_ms) + Cameras(c);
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

// The test-pattern cameras: each entry taken or refused alone.
TEST_F(LayerConfigTest, TestCamerasAreTakenEntryByEntry) {
  const Case cases[] = {
      {"a front camera and one of the default sub-type",
       R"({"test-cameras": [{"name": "Test Pattern", "sub-type": 2},
                            {"name": "rear"}]})",
       [](LayerConfig& c) {
         c.test_cameras = {{"Test Pattern", 2}, {"rear", 1}};
       },
       {}},
      {"names with dots, spaces, quotes and more than ASCII",
       R"({"test-cameras": [{"name": "a.preview.setting"},
                            {"name": " q\"u ote\\ "},
                            {"name": "前 カメラ"}]})",
       [](LayerConfig& c) {
         c.test_cameras = {
             {"a.preview.setting", 1}, {" q\"u ote\\ ", 1}, {"前 カメラ", 1}};
       },
       {}},
      {"not a list",
       R"({"test-cameras": {"name": "x"}})",
       nullptr,
       {"\"test-cameras\" must be an array"}},
      {"entries that are no camera, around one that is",
       R"({"test-cameras": [3, {"sub-type": 1}, {"name": 7},
                            {"name": ""}, {"name": "ok"},
                            {"name": "nul\u0000"}, {"name": "tab\t"},
                            {"name": "ok", "sub-type": 2},
                            {"name": "front?", "sub-type": 3},
                            {"name": "wrong", "sub-type": "2"}]})",
       [](LayerConfig& c) {
         c.test_cameras = {{"ok", 1}};
       },
       {"entry 0 must be an object with a \"name\"",
        "entry 1 must be an object with a \"name\"",
        "entry 2 must be an object with a \"name\"",
        "entry 3: the name must be 1 to 255 bytes",
        "entry 5: the name must be 1 to 255 bytes",
        "entry 6: the name must be 1 to 255 bytes",
        "entry 7: the name is listed already",
        "entry 8: \"sub-type\" must be 1 or 2",
        "entry 9: \"sub-type\" must be 1 or 2"}},
      {"a name of 256 bytes",
       "{\"test-cameras\": [{\"name\": \"" + std::string(256, 'n') +
           "\"}, {\"name\": \"" + std::string(255, 'n') + "\"}]}",
       [](LayerConfig& c) {
         c.test_cameras = {{std::string(255, 'n'), 1}};
       },
       {"entry 0: the name must be 1 to 255 bytes"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LayerConfig expected;
    if (c.expect) {
      c.expect(expected);
    }
    const LayerConfigRead read = ParseLayerConfig(*c.text, "test");
    EXPECT_EQ(Describe(read.config), Describe(expected));
    ASSERT_EQ(read.lines.size(), c.lines.size())
        << ::testing::PrintToString(read.lines);
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_NE(read.lines[i].find(c.lines[i]), std::string::npos)
          << read.lines[i] << "\nwants: " << c.lines[i];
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

// The shipped file reads whole and says what the library does without one:
// no test camera. The build's copy beside the library is the same, with the
// two test-pattern cameras of a build for tests.
TEST_F(LayerConfigTest, TheShippedFileHoldsTheDefaults) {
  const LayerConfigRead shipped = ReadLayerConfig(VOMREX_SHIPPED_CONF_FILE);
  EXPECT_TRUE(shipped.lines.empty()) << ::testing::PrintToString(shipped.lines);
  EXPECT_EQ(Describe(shipped.config), Describe(LayerConfig()));

  const LayerConfigRead built = ReadLayerConfig(VOMREX_CONF_FILE);
  EXPECT_TRUE(built.lines.empty()) << ::testing::PrintToString(built.lines);
  LayerConfig expected;
  if (VOMREX_CONF_HAS_TEST_CAMERAS) {
    expected.test_cameras = {{"Test Pattern", 2}, {"rear", 1}};
  }
  EXPECT_EQ(Describe(built.config), Describe(expected));
}

}  // namespace
}  // namespace vomrex::internal::layer_config_test
