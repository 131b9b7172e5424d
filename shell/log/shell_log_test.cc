// Console form and page records. The sink slot is process-wide and filled
// once, so each case that installs a sink runs in a child process of its
// own.
#include "log/shell_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelin::log {
namespace {

// Holds owned strings, because the views a sink receives need not outlive the call.
struct Line {
  uint16_t level;
  std::optional<std::string> file;
  std::optional<uint32_t> line;
  std::optional<std::string> message;
};

// A function-local vector, so CapturingSink can be a plain function with no state of its own. It
// needs no lock here: write_shell_log calls the sink under the slot's mutex.
std::vector<Line>& Captured() {
  static std::vector<Line> lines;
  return lines;
}

void CapturingSink(uint16_t level,
                   std::optional<std::string_view> file,
                   std::optional<uint32_t> line,
                   std::optional<std::string_view> message) {
  // An absent value stays nullopt instead of becoming an empty string, so a test can tell whether
  // the sink was given nothing or "".
  Captured().push_back(
      {level, file ? std::optional<std::string>(*file) : std::nullopt, line,
       message ? std::optional<std::string>(*message) : std::nullopt});
}

class ShellLogDeathTest : public ::testing::Test {
 protected:
  // In this style the child runs the test binary afresh instead of continuing from a fork, so it
  // starts with an unfilled slot and no inherited threads.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Runs in the parent process and relies on the slot being empty there; a sink installed outside a
// child would leave the captured output empty. The three calls cover a missing file and line
// (":0"), a backslash passed through unchanged, and a missing message, which keeps the space after
// the last bar.
TEST_F(ShellLogDeathTest, ConsoleFormBeforeAnySink) {
  ::testing::internal::CaptureStdout();
  write_shell_log(kError, std::nullopt, std::nullopt, "x");
  write_shell_log(kInfo, "core\\log", 12, "start");
  write_shell_log(kTrace, "a/b", 1, std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "===>|Error|:0| x\n"
            "===>|Info|core\\log:12| start\n"
            "===>|Trace|a/b:1| \n");
}

TEST_F(ShellLogDeathTest, FirstSinkStaysAndSealChangesNothing) {
  // If the second sink replaced the first, the write would abort the child and the expected exit
  // code 0 would not come. If sealing replaced it, Captured would stay empty and the child would
  // exit with 1.
  EXPECT_EXIT(
      {
        install_log_sink(&CapturingSink);
        install_log_sink([](uint16_t, std::optional<std::string_view>,
                            std::optional<uint32_t>,
                            std::optional<std::string_view>) { std::abort(); });
        seal_log_sink();
        write_shell_log(kWarn, std::nullopt, std::nullopt, std::nullopt);
        bool ok = Captured().size() == 1 && Captured()[0].level == kWarn &&
                  !Captured()[0].file && !Captured()[0].line &&
                  !Captured()[0].message;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The reverse order of the case above: the seal takes the slot, so the later install has no
// effect. Both checks are needed, since the line must reach neither the console nor the late sink.
TEST_F(ShellLogDeathTest, SealedProcessPrintsNothing) {
  EXPECT_EXIT(
      {
        seal_log_sink();
        install_log_sink(&CapturingSink);
        ::testing::internal::CaptureStdout();
        write_shell_log(kError, "f", 1, "after exit");
        bool ok = ::testing::internal::GetCapturedStdout().empty() &&
                  Captured().empty();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Checks that the text is valid JSON before decoding it, so a typing slip in a table row is
// reported with its text and not mistaken for a rejected record.
ShellResult<LogContent> Parse(const std::string& text) {
  base::json::JsonValue json;
  EXPECT_EQ(json.ParseFromJson(text, text.size()), 0) << text;
  return parse_log_content(json);
}

TEST(LogContentTest, RecordsDecodeOrNameTheBadKey) {
  struct Case {
    const char* json;
    const char* bad_key;  // null: decodes
  };
  // The limits are tested from both sides: level 65535 decodes and 65536 does not, and 4294967296
  // is one more than the largest 32-bit line. The second row shows that null counts as absent and
  // that an unknown key is ignored.
  const Case cases[] = {
      {R"({"level":3,"message":"m"})", nullptr},
      {R"({"level":65535,"message":"m","location":null,"file":null,)"
       R"("line":null,"key_values":null,"other":[1]})",
       nullptr},
      {R"({"message":"m"})", "level"},
      {R"({"level":-1,"message":"m"})", "level"},
      {R"({"level":65536,"message":"m"})", "level"},
      {R"({"level":"3","message":"m"})", "level"},
      {R"({"level":3})", "message"},
      {R"({"level":3,"message":1})", "message"},
      {R"({"level":3,"message":"m","location":5})", "location"},
      {R"({"level":3,"message":"m","file":true})", "file"},
      {R"({"level":3,"message":"m","line":4294967296})", "line"},
      {R"({"level":3,"message":"m","line":1.5})", "line"},
      {R"({"level":3,"message":"m","key_values":{"a":1}})", "key_values"},
      {R"({"level":3,"message":"m","key_values":[]})", "key_values"},
  };
  for (const Case& c : cases) {
    ShellResult<LogContent> parsed = Parse(c.json);
    if (!c.bad_key) {
      EXPECT_TRUE(parsed.ok()) << c.json;
      continue;
    }
    // ASSERT leaves the test on failure, so error() is not asked of a record that decoded.
    ASSERT_FALSE(parsed.ok()) << c.json;
    EXPECT_EQ(parsed.error().kind(),
              ShellError::Kind::kInvalidParamWithNameValue);
    EXPECT_EQ(parsed.error().text(), c.bad_key) << c.json;
  }
}

TEST(LogContentTest, PageRecordsBecomeShellLines) {
  struct Case {
    const char* json;
    const char* console_line;
  };
  // Levels 0, 6 and 65535 all decode but lie outside 1..5, so they print as Info. In the first
  // row, file and line go to the console prefix while location goes inside the brackets.
  const Case cases[] = {
      {R"({"level":4,"message":"slow","location":"chat",)"
       R"("key_values":{"ms":"900"},"file":"app.js","line":7})",
       "===>|Warn|app.js:7| [webview:chat] slow - ms=900\n"},
      {R"({"level":0,"message":"m"})", "===>|Info|:0| [webview] m\n"},
      {R"({"level":6,"message":"m"})", "===>|Info|:0| [webview] m\n"},
      {R"({"level":65535,"message":"m"})", "===>|Info|:0| [webview] m\n"},
      {R"({"level":5,"message":"m","key_values":{}})",
       "===>|Error|:0| [webview] m - \n"},
      {R"({"level":1,"message":"m","key_values":{"a":"1","b":"2"}})",
       "===>|Trace|:0| [webview] m - a=1, b=2\n"},
  };
  for (const Case& c : cases) {
    ShellResult<LogContent> parsed = Parse(c.json);
    // Stops the test before value() is read from a failed result.
    ASSERT_TRUE(parsed.ok()) << c.json;
    ::testing::internal::CaptureStdout();
    write_log_content(parsed.value());
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.console_line);
  }
}

}  // namespace
}  // namespace tavelin::log
