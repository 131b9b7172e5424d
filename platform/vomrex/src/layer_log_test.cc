#include "layer_log.h"
#include "vomrex/vomrex_test_hooks.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/device_events.h"
#include "layer_log_line.h"
#include "test_variants.h"
#include "vomrex/vomrex.h"

namespace vomrex::internal::layer_log_test {
namespace {

using vomrex::testing::Buf;
using vomrex::testing::D;
using vomrex::testing::I32;
using vomrex::testing::S;
using vomrex::testing::U32;
using vomrex::testing::Var;

struct ReaderOutput {
  int status = -1;  // the reader's exit status
  std::string text;
};

// What the base layer's reader makes of a log file.
ReaderOutput ReadWithReader(const std::string& path) {
  ReaderOutput out;
  const std::string command =
      std::string(VOMREX_DWELP_READER_FILE) + " '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return out;
  }
  char chunk[4096];
  size_t n = 0;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) {
    out.text.append(chunk, n);
  }
  const int raw = pclose(pipe);
  out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string RawBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class LayerLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = ::testing::TempDir() + "layer_log_XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    SetLayerLogLevel(6);
  }
  void TearDown() override {
    SetLayerLogPath("");
    SetLayerLogLevel(6);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string In(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Lines of several threads at once: the reader takes the file whole, every
// line arrives whole, and each thread's lines keep their order.
TEST_F(LayerLogTest, LinesOfManyThreadsAreWholeAndInOrder) {
  const std::string path = In("many.dwelp");
  ASSERT_TRUE(SetLayerLogPath(path));
  EXPECT_EQ(LayerLogPath(), path);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) {
        LayerLog(5, "writer " + std::to_string(t) + " line " +
                        std::to_string(i) + " " + std::string(100, 'x'));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const ReaderOutput read = ReadWithReader(path);
  ASSERT_EQ(read.status, 0);
  std::map<int, int> next;
  int seen = 0;
  for (const std::string& line : Lines(read.text)) {
    const size_t at = line.find("writer ");
    if (at == std::string::npos) {
      continue;
    }
    ++seen;
    int writer = -1;
    int number = -1;
    ASSERT_EQ(
        std::sscanf(line.c_str() + at, "writer %d line %d", &writer, &number),
        2)
        << line;
    EXPECT_EQ(number, next[writer]++) << line;
    EXPECT_TRUE(line.ends_with(" " + std::string(100, 'x'))) << line;
    EXPECT_TRUE(line.starts_with("[N][")) << line;
  }
  EXPECT_EQ(seen, kThreads * kLines);
}

// A move leaves a pointer in the old file and nothing more; a line with a
// line break stays one line; a file that cannot be opened leaves the log
// where it was.
TEST_F(LayerLogTest, MovesBetweenFilesAndStaysWhenTheNewOneCannotBeOpened) {
  const std::string first = In("first.dwelp");
  const std::string second = In("sub/dir/second.dwelp");
  ASSERT_TRUE(SetLayerLogPath(first));
  LayerLog(3, "before the move\nsecond half");
  ASSERT_TRUE(SetLayerLogPath(second));
  LayerLog(3, "after the move");

  // A directory cannot be made below a plain file.
  const std::string blocked = first + "/cannot/be.dwelp";
  EXPECT_FALSE(SetLayerLogPath(blocked));
  EXPECT_EQ(LayerLogPath(), second);
  LayerLog(3, "after the refused move");

  const ReaderOutput old_file = ReadWithReader(first);
  ASSERT_EQ(old_file.status, 0);
  EXPECT_TRUE(Has(old_file.text, "before the move second half"));
  EXPECT_TRUE(Has(old_file.text, "continues in " + second));
  EXPECT_FALSE(Has(old_file.text, "after the move"));

  const ReaderOutput new_file = ReadWithReader(second);
  ASSERT_EQ(new_file.status, 0);
  EXPECT_FALSE(Has(new_file.text, "before the move"));
  EXPECT_TRUE(Has(new_file.text, "after the move"));
  EXPECT_TRUE(Has(new_file.text, "cannot open " + blocked));
  EXPECT_TRUE(Has(new_file.text, "after the refused move"));
}

// A file an earlier run left with a torn last block is cut back to its whole
// blocks before lines are appended, so the new lines are readable.
TEST_F(LayerLogTest, AppendsAfterTheWholeBlocksOfAnEarlierRun) {
  const std::string path = In("earlier.dwelp");
  ASSERT_TRUE(SetLayerLogPath(path));
  LayerLog(2, "from the earlier run");
  ASSERT_TRUE(SetLayerLogPath(""));
  {
    std::ofstream torn(path, std::ios::binary | std::ios::app);
    torn << "DWLB\x01";  // a header cut short by a crash
  }
  ASSERT_EQ(ReadWithReader(path).status, 1);

  ASSERT_TRUE(SetLayerLogPath(path));
  LayerLog(2, "from this run");
  const ReaderOutput read = ReadWithReader(path);
  EXPECT_EQ(read.status, 0);
  EXPECT_TRUE(Has(read.text, "from the earlier run"));
  EXPECT_TRUE(Has(read.text, "from this run"));
}

// When the file takes no more bytes the log falls back to standard error,
// the failed line included.
TEST_F(LayerLogTest, FallsBackToStandardErrorWhenTheFileCannotBeWritten) {
  ASSERT_TRUE(SetLayerLogPath("/dev/full"));
  ::testing::internal::CaptureStderr();
  LayerLog(1, "the disk is full");
  LayerLog(1, "and stays full");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(LayerLogPath(), "");
  EXPECT_TRUE(Has(err, "cannot write /dev/full")) << err;
  EXPECT_TRUE(Has(err, "the disk is full")) << err;
  EXPECT_TRUE(Has(err, "and stays full")) << err;
}

// Before a file is named the lines go to standard error.
TEST_F(LayerLogTest, WritesToStandardErrorWithoutAFile) {
  ::testing::internal::CaptureStderr();
  LayerLog(4, "no file yet");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(Has(err, "[W][")) << err;
  EXPECT_TRUE(Has(err, "no file yet")) << err;
}

// The level drops the lines above it, and a streamed line above it does not
// even evaluate its operands; what it writes, it writes as numbers.
TEST_F(LayerLogTest, LevelAndStreamedLines) {
  const std::string path = In("level.dwelp");
  ASSERT_TRUE(SetLayerLogPath(path));
  SetLayerLogLevel(3);
  int evaluated = 0;
  auto count = [&] { return ++evaluated; };
  LayerLog(4, "dropped plain line");
  VOMREX_LOG(5) << "dropped streamed line " << count();
  EXPECT_EQ(evaluated, 0);
  const uint8_t small = 7;
  const uint16_t code = 4001;
  const int64_t negative = -12;
  VOMREX_LOG(3) << "kept " << small << " " << code << " " << negative << " "
                << 1.5 << " " << true << " " << std::string("text") << " "
                << count();
  EXPECT_EQ(evaluated, 1);
  SetLayerLogLevel(99);  // clamped to the most detailed level
  EXPECT_EQ(LayerLogLevel(), 6);
  SetLayerLogLevel(-3);
  EXPECT_EQ(LayerLogLevel(), 1);

  const ReaderOutput read = ReadWithReader(path);
  ASSERT_EQ(read.status, 0);
  EXPECT_FALSE(Has(read.text, "dropped"));
  EXPECT_TRUE(Has(read.text, "kept 7 4001 -12 1.50 true text 1")) << read.text;
}

// The sound devices' and media files' lines reach the log.
TEST_F(LayerLogTest, DeviceLinesReachTheFile) {
  const std::string path = In("devices.dwelp");
  ASSERT_TRUE(SetLayerLogPath(path));
  vomrex::devices::DeviceLog(3, "[sound devices] a device line");
  const ReaderOutput read = ReadWithReader(path);
  ASSERT_EQ(read.status, 0);
  EXPECT_TRUE(Has(read.text, "[E][")) << read.text;
  EXPECT_TRUE(Has(read.text, "[sound devices] a device line"));
}

// Through the library's interface: the start names the file, the caller
// moves it with "logger.log-path", a join's settings file is reported in
// it, and the join's secret bytes reach neither file.
TEST_F(LayerLogTest, FollowsTheStartAndTheCallerThroughTheInterface) {
  ASSERT_EQ(vomrex_initialize(), VOMREX_OK);
  vomrex_test_reset();
  const std::string first = In("start.dwelp");
  const std::string second = In("moved.dwelp");
  const std::string config = In("vomrex.conf");
  {
    std::ofstream out(config);
    out << R"({"log-level": 6, "transport": {"ping-ms": "often"}})";
  }
  const std::string secret = "AUTH-BYTES-7f3a9c";
  const std::string url_token = "TOKEN-51d2e8";
  auto join = [&] {
    return Var(D(
        {{"role", S("user")},
         {"appid", U32(7)},
         {"tolvik-config", S(config.c_str())},
         {"auth_info",
          D({{"auth_bits", I32(-1)}, {"auth_buffer", Buf(secret)}})},
         {"sso", D({{"vosket-url",
                     S(("https://127.0.0.1:1/v?t=" + url_token).c_str())}})}}));
  };

  Var start(D({{"mode", S("worker")}, {"log-path", S(first.c_str())}}));
  ASSERT_EQ(vomrex_startup(start.get()), VOMREX_OK);
  ASSERT_EQ(vomrex_test_transport_answer("join", VOMREX_OK, nullptr),
            VOMREX_OK);
  Var parameters = join();
  ASSERT_EQ(vomrex_join_channel("first-channel", parameters.get()), VOMREX_OK);

  Var moved(S(second.c_str()));
  ASSERT_EQ(vomrex_set_property("logger.log-path", moved.get()), VOMREX_OK);
  ASSERT_EQ(vomrex_join_channel("second-channel", parameters.get()), VOMREX_OK);
  Var back(S(""));
  ASSERT_EQ(vomrex_set_property("logger.log-path", back.get()), VOMREX_OK);
  vomrex_test_reset();

  const ReaderOutput before = ReadWithReader(first);
  ASSERT_EQ(before.status, 0);
  EXPECT_TRUE(Has(before.text,
                  "join first-channel with role, appid, "
                  "tolvik-config, auth_info{auth_bits, "
                  "auth_buffer}, sso{vosket-url}"))
      << before.text;
  EXPECT_TRUE(Has(before.text, "\"transport.ping-ms\" must be an integer"))
      << before.text;
  EXPECT_TRUE(Has(before.text, "continues in " + second));
  EXPECT_FALSE(Has(before.text, "second-channel"));

  const ReaderOutput after = ReadWithReader(second);
  ASSERT_EQ(after.status, 0);
  EXPECT_TRUE(Has(after.text, "join second-channel")) << after.text;
  EXPECT_TRUE(Has(after.text, "continues on standard error"));

  for (const std::string& path : {first, second}) {
    const std::string raw = RawBytes(path);
    EXPECT_FALSE(Has(raw, secret)) << path;
    EXPECT_FALSE(Has(raw, url_token)) << path;
  }
}

}  // namespace
}  // namespace vomrex::internal::layer_log_test
