/*
 * Checks what reaches the sink for streamed values, cuts and nesting, how long a thread's buffer
 * lives, and when KLOG evaluates its operands. Writers hand over their line on destruction, so the
 * tests end the writer's scope or statement before they read the Collector. A buffer keeps the
 * capacity its thread's first writer gave it, so cases that depend on capacity or on a first line
 * run on a new thread. The KLOG tests count evaluated operands through g_evaluated and put the log
 * level back afterwards.
 */
#include "base/log/log_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/thread_local.h"

namespace base::log {
namespace {

struct Line {
  std::string tag;
  std::string file;
  int32_t line;
  std::string function;
  int32_t level;
  std::string text;
};

// Collects what writers hand over; callable from several threads.
class Collector {
 public:
  // The returned function holds a pointer to this Collector, which therefore has to outlive each
  // writer that uses it.
  __logwriter::Sink sink() {
    return [this](std::string&& tag, std::string&& file, int32_t line,
                  std::string&& function, int32_t level, std::string&& text) {
      std::lock_guard lock(mu_);
      lines_.push_back(Line{tag, file, line, function, level, text});
    };
  }
  // Returns a copy made under the lock, so the checks can walk it while other threads may still
  // add lines.
  std::vector<Line> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<Line> lines_;
};

// Runs `body` on a thread of its own, so that it gets a fresh line buffer.
void OnNewThread(const std::function<void()>& body) {
  // Joining before returning keeps the references captured by body valid and lets the thread's
  // exit cleanup finish first.
  std::thread(body).join();
}

const std::string kE = "\xC3\xA9";             // é, two bytes
const std::string kEuro = "\xE2\x82\xAC";      // €, three bytes
const std::string kGrin = "\xF0\x9F\x98\x80";  // 😀, four bytes

// Capacity and max_length are separate so that a row can pick which cut it meets: 1024 and 1024
// cut while appending, 2048 and 1024 leave the cut to the writer's destructor.
struct CutCase {
  const char* name;
  int32_t buffer_capacity;  // the capacity the thread's buffer is made with
  int32_t level;
  int32_t max_length;
  std::function<void(__logwriter&)> stream;
  std::string expected;
};

// gtest finds this by argument-dependent lookup and prints the case's name in failures; without it
// the struct would be shown as raw bytes.
void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class LogWriterCutTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(LogWriterCutTest, HandsOverExpectedText) {
  const CutCase& c = GetParam();
  Collector collector;
  OnNewThread([&] {
    // The first writer of a thread fixes its buffer's capacity; without a
    // sink it hands nothing over.
    { __logwriter bind(c.level, "", 0, "", nullptr, c.buffer_capacity); }
    // Uses the buffer that bind made, and hands its line over when the lambda ends, before
    // OnNewThread returns.
    __logwriter writer(c.level, "file.cc", 12, "Function", collector.sink(),
                       c.max_length);
    c.stream(writer);
  });
  const auto lines = collector.lines();
  // Stops here when nothing came, since lines[0] below would be out of range.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text.size(), c.expected.size());
  EXPECT_EQ(lines[0].text, c.expected);
}

// 1500 letters overrun a buffer of 1024 but fit one of 2048; 1024 letters fill the small buffer
// exactly.
const std::string k1500(1500, 'a');
const std::string k1024(1024, 'b');

INSTANTIATE_TEST_SUITE_P(
    Rules,
    LogWriterCutTest,
    ::testing::Values(
        CutCase{"LongLineKeepsFirst1024", 1024, 6, 1024,
                [](__logwriter& w) { w << k1500; }, std::string(1024, 'a')},
        CutCase{"Level7Of1024IsWhole", 1024, 7, 1024,
                [](__logwriter& w) { w << k1024; }, k1024},
        CutCase{"Level3Of1024IsWhole", 1024, 3, 1024,
                [](__logwriter& w) { w << k1024; }, k1024},
        CutCase{"NullCString", 1024, 6, 1024,
                [](__logwriter& w) { w << static_cast<const char*>(nullptr); },
                "nullptr"},
        CutCase{"Booleans", 1024, 6, 1024,
                [](__logwriter& w) { w << true << false; }, "10"},
        CutCase{"Integers", 1024, 6, 1024,
                [](__logwriter& w) {
                  // The limits of the 64-bit types give the longest integer texts, 20 characters
                  // each, which have to fit AppendNumber's digit array.
                  w << int16_t{-7} << " " << INT32_MIN << " " << UINT32_MAX
                    << " " << INT64_MIN << " " << UINT64_MAX;
                },
                "-7 -2147483648 4294967295 -9223372036854775808 "
                "18446744073709551615"},
        CutCase{"LongLongAndPointers", 1024, 6, 1024,
                [](__logwriter& w) {
                  // The casts to const void* choose the address overload; the null one must come
                  // out as text and not as a formatted address.
                  w << -5LL << " " << 6ULL << " "
                    << reinterpret_cast<const void*>(0x1f) << " "
                    << static_cast<const void*>(nullptr);
                },
                "-5 6 0x1f nullptr"},
        CutCase{
            "FloatingPointTwoDecimals", 1024, 6, 1024,
            [](__logwriter& w) { w << 3.14159 << " " << 2.5f << " " << -1.0; },
            "3.14 2.50 -1.00"},
        CutCase{"FloatingPointTextAtMost20Chars", 1024, 6, 1024,
                [](__logwriter& w) { w << 1e20; }, "10000000000000000000"},
        CutCase{"EmbeddedNulEndsText", 1024, 6, 1024,
                [](__logwriter& w) { w << std::string("ab\0cd", 5) << "ef"; },
                "ab"},
        CutCase{"StringView", 1024, 6, 1024,
                [](__logwriter& w) { w << std::string_view("xyz").substr(1); },
                "yz"},
        CutCase{"CapacityCutKeepsTwoByteCharWhole", 1024, 6, 1024,
                [](__logwriter& w) { w << std::string(1023, 'a') << kE; },
                std::string(1023, 'a')},
        CutCase{"CapacityCutKeepsThreeByteCharWhole", 1024, 6, 1024,
                [](__logwriter& w) { w << std::string(1022, 'a') << kEuro; },
                std::string(1022, 'a')},
        CutCase{"CapacityCutInsideOneOperand", 1024, 6, 1024,
                [](__logwriter& w) { w << std::string(1021, 'a') + kGrin; },
                std::string(1021, 'a')},
        CutCase{"FourByteCharThatFitsIsKept", 1024, 6, 1024,
                [](__logwriter& w) { w << std::string(1020, 'a') << kGrin; },
                std::string(1020, 'a') + kGrin},
        CutCase{"NothingAppendedAfterACut", 1024, 6, 1024,
                [](__logwriter& w) {
                  // The two-byte character does not fit the one byte left and is dropped whole.
                  // "z" alone would fit that byte, so only the cut flag keeps it out.
                  w << std::string(1023, 'a') << kE << "z" << 7;
                },
                std::string(1023, 'a')},
        CutCase{"MaxLengthCutOnLargerBuffer", 2048, 6, 1024,
                [](__logwriter& w) { w << k1500; }, std::string(1024, 'a')},
        CutCase{"MaxLengthCutKeepsCharWhole", 2048, 3, 1024,
                [](__logwriter& w) { w << std::string(1023, 'a') << kEuro; },
                std::string(1023, 'a')},
        CutCase{"Level7NotCutToMaxLength", 2048, 7, 1024,
                [](__logwriter& w) { w << k1500; }, k1500},
        CutCase{"MaxLengthBelow1024IsRaised", 1024, 6, 10,
                [](__logwriter& w) { w << k1500; }, std::string(1024, 'a')},
        CutCase{"InvalidUtf8IsCutWhereAsked", 1024, 6, 1024,
                [](__logwriter& w) {
                  // Four bytes are free for eight continuation bytes. Utf8CutLength steps back
                  // from 4 to 1, still finds no lead byte and returns 4, so four of them are kept.
                  w << std::string(1020, 'a') << std::string(8, '\x80');
                },
                std::string(1020, 'a') + std::string(4, '\x80')}),
    [](const ::testing::TestParamInfo<CutCase>& info) {
      // gtest builds the test's name from this, so the names have to be unique and limited to
      // characters valid in an identifier.
      return std::string(info.param.name);
    });

TEST(LogWriterTest, HandsOverLevelFileLineFunctionAndEmptyTag) {
  Collector collector;
  {
    // The block ends the writer's life; reading the collector inside it would find no line yet.
    __logwriter writer(4, "config.cc", 77, "SetConfig", collector.sink(), 1024);
    writer << "x";
  }
  const auto lines = collector.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The writer's constructor takes no tag, so its tag member is still empty when handed over.
  EXPECT_EQ(lines[0].tag, "");
  EXPECT_EQ(lines[0].file, "config.cc");
  EXPECT_EQ(lines[0].line, 77);
  EXPECT_EQ(lines[0].function, "SetConfig");
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].text, "x");
}

TEST(LogWriterTest, ConsecutiveStatementsDoNotMix) {
  Collector collector;
  // The temporary writer dies at the semicolon, which empties the shared buffer before the next
  // statement appends to it.
  __logwriter(6, "f.cc", 1, "F", collector.sink(), 1024) << "first " << 1;
  __logwriter(6, "f.cc", 2, "F", collector.sink(), 1024) << "second";
  const auto lines = collector.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "first 1");
  EXPECT_EQ(lines[1].text, "second");
}

// An operand whose conversion logs on the same thread shares the buffer: the
// inner statement hands over what was buffered so far, and the outer one goes
// on with the emptied buffer.
TEST(LogWriterTest, NestedStatementHandsOverBufferedText) {
  Collector collector;
  auto inner = [&] {
    __logwriter(6, "f.cc", 2, "Inner", collector.sink(), 1024) << "inner";
    return "tail";
  };
  // Since C++17 the left operand of << is evaluated first, so "outer " is in the buffer before
  // inner() runs. The inner writer adds "inner", delivers "outer inner" and clears; "tail" then
  // starts from empty.
  __logwriter(6, "f.cc", 1, "Outer", collector.sink(), 1024)
      << "outer " << inner();
  const auto lines = collector.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "outer inner");
  EXPECT_EQ(lines[1].text, "tail");
}

// Each line is built from 40 pieces of 5 letters, 200 bytes and well below the capacity. If the
// threads shared a buffer, pieces of the other letter or a wrong length could show up.
TEST(LogWriterTest, LinesOfTwoThreadsStayIntact) {
  Collector collector;
  constexpr int kLines = 300;
  auto run = [&](char c) {
    for (int i = 0; i < kLines; ++i) {
      __logwriter w(6, "f.cc", 1, "F", collector.sink(), 1024);
      for (int j = 0; j < 40; ++j)
        w << std::string(5, c);
    }
  };
  std::thread a(run, 'a');
  std::thread b(run, 'b');
  a.join();
  b.join();
  const auto lines = collector.lines();
  ASSERT_EQ(lines.size(), 2u * kLines);
  for (const auto& line : lines) {
    // Has to hold before text[0] is read below; an empty line would have no first letter to
    // compare with.
    ASSERT_EQ(line.text.size(), 200u);
    EXPECT_EQ(line.text, std::string(200, line.text[0]));
  }
}

// Asked of each thread's own buffer: other threads of the process make and
// free theirs meanwhile.
TEST(LogWriterTest, ThreadBufferIsFreedWhenItsThreadEnds) {
  Collector collector;
  std::promise<uint64_t> logged;
  std::promise<void> finish;
  std::thread thread([&] {
    __logwriter(6, "f.cc", 1, "F", collector.sink(), 1024) << "line";
    // Read on the logging thread itself, because the slot gives each thread its own buffer.
    logged.set_value(internal::ThreadLogLineBufferSerial());
    // Keeps the thread, and with it the buffer, alive until the main thread has seen the serial as
    // live.
    finish.get_future().wait();
  });
  const uint64_t serial = logged.get_future().get();
  ASSERT_NE(serial, 0u);
  EXPECT_TRUE(internal::IsLogLineBufferLive(serial));
  finish.set_value();
  thread.join();
  // Holds only after the join: the slot's cleanup function deletes the buffer as the thread ends,
  // and that removes the serial.
  EXPECT_FALSE(internal::IsLogLineBufferLive(serial));

  // Many short-lived threads leave nothing behind.
  for (int i = 0; i < 20; ++i) {
    // Written by the other thread and read here without a lock; the join inside OnNewThread orders
    // the two.
    uint64_t each = 0;
    OnNewThread([&] {
      __logwriter(6, "f.cc", 1, "F", collector.sink(), 1024) << i;
      each = internal::ThreadLogLineBufferSerial();
    });
    ASSERT_NE(each, 0u);
    EXPECT_FALSE(internal::IsLogLineBufferLive(each)) << i;
  }
}

TEST(LogWriterTest, ThreadBufferServesEveryLineOfItsThread) {
  OnNewThread([] {
    Collector collector;
    __logwriter(6, "f.cc", 1, "F", collector.sink(), 1024) << "a";
    void* first = threading::ThreadLocal::GetValue("base.log.stream");
    // A failed ASSERT returns from the lambda only, which is allowed because the lambda returns
    // void.
    ASSERT_NE(first, nullptr);
    __logwriter(6, "f.cc", 1, "F", collector.sink(), 1024) << "b";
    EXPECT_EQ(threading::ThreadLocal::GetValue("base.log.stream"), first);
  });
}

int g_evaluated = 0;
int Evaluate() {
  return ++g_evaluated;
}

// Saves the level before each test and restores it after, so the levels set here do not leak into
// other tests.
class KlogTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_level_ = GetLogLevel(); }
  void TearDown() override { SetLogLevel(saved_level_); }
  int saved_level_ = 6;
};

// KLOG skips when the current level is below the statement's: at 5, level 6 is skipped (5 < 6) and
// level 5 is written (5 < 5 is false). The count thus goes 0, 1, 2.
TEST_F(KlogTest, LevelAboveCurrentEvaluatesNoOperand) {
  g_evaluated = 0;
  SetLogLevel(5);
  KLOG(6) << "value " << Evaluate();
  EXPECT_EQ(g_evaluated, 0);
  KLOG(5) << "value " << Evaluate();
  EXPECT_EQ(g_evaluated, 1);
  SetLogLevel(6);
  KLOG(6) << "value " << Evaluate();
  EXPECT_EQ(g_evaluated, 2);
}

TEST_F(KlogTest, SafeAsUnbracedIfBranch) {
  g_evaluated = 0;
  // At level 0 the statement is off, so the true pass evaluates nothing and the false pass takes
  // the else once.
  SetLogLevel(0);
  int else_taken = 0;
  for (bool condition : {true, false}) {
    if (condition)
      KLOG(6) << Evaluate();
    else
      ++else_taken;
  }
  EXPECT_EQ(else_taken, 1);
  EXPECT_EQ(g_evaluated, 0);
}

}  // namespace
}  // namespace base::log
