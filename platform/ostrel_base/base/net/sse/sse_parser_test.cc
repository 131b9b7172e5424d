#include "base/net/sse/sse_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/net/sse/sse_parser_testing.h"

namespace base::net {
namespace sse_parser_test {
namespace {

using namespace std::string_literals;

struct Ev {
  std::string event;
  std::string data;
  std::string id;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{event=\"" << e.event << "\" data=\"" << e.data << "\" id=\""
            << e.id << "\"}";
}

std::vector<Ev> Convert(const std::vector<SSEEvent>& events) {
  std::vector<Ev> out;
  for (const SSEEvent& e : events)
    out.push_back({e.event, std::string(e.data.begin(), e.data.end()), e.id});
  return out;
}

// Copies each event a visitor is handed, while its views are valid.
class Recorder final : public SSEEventVisitor {
 public:
  void OnEvent(const SSEEventView& e) override {
    events.push_back(
        {std::string(e.event), std::string(e.data), std::string(e.id)});
  }
  std::vector<Ev> events;
};

// Feeds `input` in pieces of the given sizes (the rest in one piece), each
// from a buffer of its own that is freed after its Parse call, so that a
// view kept past its read is caught under ASan. Both forms of Parse, and
// the narrow line search where the processor has a wider one, must give
// the same events and result; the list is returned.
std::vector<Ev> ParseInPieces(const std::string& input,
                              const std::vector<size_t>& sizes,
                              int64_t* result = nullptr) {
  auto copying = SSEParser::Standard();
  auto viewing = SSEParser::Standard();
  const bool wide_allowed = internal::AllowWideLineSearchForTesting(false);
  auto narrow = SSEParser::Standard();
  internal::AllowWideLineSearchForTesting(wide_allowed);
  std::vector<SSEEvent> events;
  Recorder recorder;
  Recorder narrow_recorder;
  size_t pos = 0;
  int64_t rc = SSEParser::kOk;
  int64_t view_rc = SSEParser::kOk;
  int64_t narrow_rc = SSEParser::kOk;
  auto feed = [&](size_t s) {
    auto piece = std::make_unique<char[]>(s);
    std::copy_n(input.data() + pos, s, piece.get());
    rc = copying->Parse(piece.get(), s, &events);
    view_rc = viewing->Parse(piece.get(), s, &recorder);
    narrow_rc = narrow->Parse(piece.get(), s, &narrow_recorder);
    std::fill_n(piece.get(), s, 'X');
    pos += s;
  };
  for (size_t s : sizes) {
    if (pos >= input.size())
      break;
    feed(std::min(s, input.size() - pos));
  }
  if (pos < input.size())
    feed(input.size() - pos);
  EXPECT_EQ(view_rc, rc);
  EXPECT_EQ(narrow_rc, rc);
  EXPECT_EQ(recorder.events, Convert(events));
  EXPECT_EQ(narrow_recorder.events, recorder.events);
  if (result)
    *result = rc;
  return Convert(events);
}

std::vector<Ev> ParseWhole(const std::string& input) {
  return ParseInPieces(input, {});
}

std::vector<Ev> ParseByteByByte(const std::string& input) {
  return ParseInPieces(input, std::vector<size_t>(input.size(), 1));
}

struct Case {
  const char* name;
  std::string input;
  std::vector<Ev> expected;
};

const std::string kBom = "\xEF\xBB\xBF";

std::vector<Case> Cases() {
  return {
      {"single event LF", "data: hello\n\n", {{"", "hello", ""}}},
      {"named event", "event: add\ndata: 1\n\n", {{"add", "1", ""}}},
      {"CRLF line ends", "event: a\r\ndata: x\r\n\r\n", {{"a", "x", ""}}},
      {"CR line ends", "event: a\rdata: x\r\r", {{"a", "x", ""}}},
      {"mixed line ends",
       "data: a\r\ndata: b\rdata: c\n\r\n",
       {{"", "a\nb\nc", ""}}},
      {"multi-line data joined with LF",
       "data: one\ndata: two\ndata:\n\n",
       {{"", "one\ntwo\n", ""}}},
      {"only one leading space dropped",
       "data:  two spaces\n\n",
       {{"", " two spaces", ""}}},
      {"no space after colon", "data:x\n\n", {{"", "x", ""}}},
      {"value keeps further colons", "data: a:b: c\n\n", {{"", "a:b: c", ""}}},
      {"line without colon is a field with empty value",
       "data\n\n",
       {{"", "", ""}}},
      {"empty data dispatches empty event", "data:\n\n", {{"", "", ""}}},
      {"comments ignored",
       ": keep-alive\ndata: x\n:another\n\n",
       {{"", "x", ""}}},
      {"unknown fields ignored",
       "foo: bar\ndata: x\nDATA: y\n\n",
       {{"", "x", ""}}},
      {"event without data is not dispatched",
       "event: ping\n\ndata: x\n\n",
       {{"", "x", ""}}},
      {"event name resets after dispatch",
       "event: a\ndata: 1\n\ndata: 2\n\n",
       {{"a", "1", ""}, {"", "2", ""}}},
      {"last event wins for name",
       "event: a\nevent: b\ndata: 1\n\n",
       {{"b", "1", ""}}},
      {"id persists across events",
       "id: 7\ndata: a\n\ndata: b\n\n",
       {{"", "a", "7"}, {"", "b", "7"}}},
      {"id may be reset to empty",
       "id: 7\ndata: a\n\nid\ndata: b\n\n",
       {{"", "a", "7"}, {"", "b", ""}}},
      {"id with NUL ignored",
       "id: 1\ndata: a\n\nid: x\0y\ndata: b\n\n"s,
       {{"", "a", "1"}, {"", "b", "1"}}},
      {"leading BOM skipped", kBom + "data: x\n\n", {{"", "x", ""}}},
      {"second BOM is text",
       kBom + kBom + "data: x\n\ndata: y\n\n",
       {{"", "y", ""}}},
      {"partial BOM is text",
       "\xEF\xBB"
       "data: x\n\n",
       {}},
      {"pending event at end discarded",
       "data: a\n\ndata: b\n",
       {{"", "a", ""}}},
      {"unfinished line at end discarded",
       "data: a\n\ndata: b",
       {{"", "a", ""}}},
      {"blank lines alone dispatch nothing", "\n\n\r\n\r", {}},
      {"done marker is plain data", "data: [DONE]\n\n", {{"", "[DONE]", ""}}},
      {"utf-8 passes unchanged",
       "data: {\"t\":\"h\xC3\xA9llo \xE4\xB8\x96\"}\n\n",
       {{"", "{\"t\":\"h\xC3\xA9llo \xE4\xB8\x96\"}", ""}}},
      {"invalid utf-8 passes unchanged",
       "data: \xFF\xFE\n\n",
       {{"", "\xFF\xFE", ""}}},
  };
}

// Every case gives the same events whole, byte by byte, and cut at every
// single position: reads may end anywhere, also inside CR LF and the mark.
TEST(SSEParserTest, TableWholeBytewiseAndEverySplit) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseWhole(c.input), c.expected);
    EXPECT_EQ(ParseByteByByte(c.input), c.expected);
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
      SCOPED_TRACE(cut);
      ASSERT_EQ(ParseInPieces(c.input, {cut}), c.expected);
    }
  }
}

// Line ends are looked for a block of a read at a time: a line end at any
// place in a block, at a block's first or last byte, a CR LF pair across two
// blocks and a read's last, partial block all end their line as anywhere
// else. The filler moves every line end through all places of the blocks;
// reads of one block and of one byte more shift the blocks against the
// stream.
TEST(SSEParserTest, LineEndsAtEveryPlaceOfTheBlocks) {
  for (const char* eol : {"\n", "\r", "\r\n"}) {
    SCOPED_TRACE(testing::PrintToString(std::string(eol)));
    for (size_t pad = 0; pad < 140; ++pad) {
      SCOPED_TRACE(pad);
      const std::string filler(pad, 'x');
      const std::string e = eol;
      const std::string stream = ":" + filler + e + "data: " + filler + e + e +
                                 "event: n" + e + "data: a" + e +
                                 "data:" + filler + e + e + "data: " + filler +
                                 "\n\n" + "data: " + filler + e + e;
      const std::vector<Ev> expected = {{"", filler, ""},
                                        {"n", "a\n" + filler, ""},
                                        {"", filler, ""},
                                        {"", filler, ""}};
      ASSERT_EQ(ParseWhole(stream), expected);
      ASSERT_EQ(ParseInPieces(stream, std::vector<size_t>(8, 64)), expected);
      ASSERT_EQ(ParseInPieces(stream, std::vector<size_t>(8, 65)), expected);
    }
  }
}

// Runs of one-line events, of every length up to past two search windows,
// so that each line end and each blank line's LF falls at every place of a
// window, also astride two; broken now and then by lines of other kinds, an
// id among them, after which the run goes on with the new id. Whole and in
// reads around a window's size, all give the same events.
TEST(SSEParserTest, RunsOfOneLineEventsOfEveryLength) {
  std::string stream;
  std::vector<Ev> expected;
  std::string id;
  for (size_t len = 0; len < 150; ++len) {
    const std::string value(len, static_cast<char>('a' + len % 26));
    stream += "data: " + value + "\n\n";
    expected.push_back({"", value, id});
    if (len % 11 == 0)
      stream += ": ping\n";
    if (len % 13 == 0) {
      stream += "event: e\ndata:" + value + "\n\n";
      expected.push_back({"e", value, id});
    }
    if (len % 17 == 0) {
      stream += "data: " + value + "\r\n\r\n";
      expected.push_back({"", value, id});
    }
    if (len % 19 == 0) {
      stream += "data: " + value + "\ndata: x\n\n";
      expected.push_back({"", value + "\nx", id});
    }
    if (len % 23 == 0) {
      id = std::to_string(len);
      stream += "id: " + id + "\n";
    }
  }
  ASSERT_EQ(ParseWhole(stream), expected);
  for (size_t piece : {1, 7, 63, 64, 65, 127, 4096}) {
    SCOPED_TRACE(piece);
    ASSERT_EQ(ParseInPieces(stream,
                            std::vector<size_t>(stream.size() / piece, piece)),
              expected);
  }
}

// A CR that ends one read and an LF that starts the next are one line end,
// not two: a second one would dispatch the event early.
TEST(SSEParserTest, CrLfSplitAcrossReadsIsOneLineEnd) {
  auto parser = SSEParser::Standard();
  std::vector<SSEEvent> events;
  ASSERT_EQ(parser->Parse("data: a\r", 8, &events), SSEParser::kOk);
  ASSERT_EQ(parser->Parse("\ndata: b\r", 9, &events), SSEParser::kOk);
  EXPECT_TRUE(events.empty());
  ASSERT_EQ(parser->Parse("\n\r\n", 3, &events), SSEParser::kOk);
  EXPECT_EQ(Convert(events), (std::vector<Ev>{{"", "a\nb", ""}}));
}

TEST(SSEParserTest, RetryField) {
  struct {
    std::string input;
    int64_t expected;
  } cases[] = {
      {"", -1},
      {"retry: 3000\n", 3000},
      {"retry: 3000\nretry: x1\n", 3000},
      {"retry: 12a\n", -1},
      {"retry: -5\n", -1},
      {"retry:\n", -1},
      {"retry: 99999999999999999999999\n", INT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto parser = SSEParser::Standard();
    std::vector<SSEEvent> events;
    ASSERT_EQ(parser->Parse(c.input.data(), c.input.size(), &events),
              SSEParser::kOk);
    EXPECT_EQ(parser->retry_ms(), c.expected);
    EXPECT_TRUE(events.empty());
  }
}

// The stream's last event id moves at each dispatch (every blank line, also
// one that ends no event), not when the "id" field arrives; each event
// carries the id in force when it went out. Whole, byte by byte and cut in
// two at every place.
TEST(SSEParserTest, LastEventIdTakesEffectAtDispatch) {
  const struct {
    const char* name;
    std::string input;
    std::vector<Ev> events;
    const char* last_id;
  } cases[] = {
      {"id without a blank line is not in force yet", "id: 42\n", {}, ""},
      {"id then blank line", "id: 42\n\n", {}, "42"},
      {"blank line without data still commits the id",
       "data: a\n\nid: 5\nevent: ping\n\n",
       {{"", "a", ""}},
       "5"},
      {"event cut off by the end leaves the id as it was",
       "id: 1\ndata: a\n\nid: 2\ndata: b\n",
       {{"", "a", "1"}},
       "1"},
      {"id cut off before its line end", "id: 1\n\nid: 2", {}, "1"},
      {"id after the data line still names its event",
       "data: a\nid: 3\n\n",
       {{"", "a", "3"}},
       "3"},
      {"id in force for the single-line events that follow",
       "id: 4\ndata: a\n\ndata: b\n\n",
       {{"", "a", "4"}, {"", "b", "4"}},
       "4"},
      {"later id replaces an earlier one before dispatch",
       "id: 1\nid: 2\ndata: a\n\n",
       {{"", "a", "2"}},
       "2"},
      {"empty id resets at dispatch", "id: 1\n\nid\n\n", {}, ""},
      {"id with NUL ignored, the earlier one stays in force",
       "id: 1\n\nid: x\0y\ndata: b\n\n"s,
       {{"", "b", "1"}},
       "1"},
      {"id with NUL does not undo a pending id", "id: 7\nid: \0\n\n"s, {}, "7"},
      {"CR line ends", "id: 9\rdata: a\r\r", {{"", "a", "9"}}, "9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<size_t>> plans = {
        {}, std::vector<size_t>(c.input.size(), 1)};
    for (size_t cut = 1; cut < c.input.size(); ++cut)
      plans.push_back({cut});
    for (const auto& plan : plans) {
      auto parser = SSEParser::Standard();
      std::vector<SSEEvent> events;
      size_t pos = 0;
      for (size_t size : plan) {
        ASSERT_EQ(parser->Parse(c.input.data() + pos, size, &events),
                  SSEParser::kOk);
        pos += size;
      }
      ASSERT_EQ(
          parser->Parse(c.input.data() + pos, c.input.size() - pos, &events),
          SSEParser::kOk);
      EXPECT_EQ(Convert(events), c.events) << plan.size() << " pieces";
      EXPECT_EQ(parser->last_event_id(), c.last_id) << plan.size() << " pieces";
    }
  }
}

// Limits: a line or an event beyond its cap stops the parser for good, also
// when the oversized part arrives in many small reads; within the caps all
// is well.
TEST(SSEParserTest, LimitsFailCleanlyAndStick) {
  SSEParser::Limits limits;
  limits.max_line_bytes = 16;
  limits.max_event_bytes = 10;
  struct {
    const char* name;
    std::string input;
    size_t piece;
    int64_t expected;
    size_t events;
  } cases[] = {
      {"line at cap", "data: 0123456789\n\n", 1, SSEParser::kOk, 1},
      {"line and value at cap, whole", "data: 0123456789\n\ndata: x\n\n", 100,
       SSEParser::kOk, 2},
      {"value at cap without space, whole", "data:0123456789\n\ndata: x\n\n",
       100, SSEParser::kOk, 2},
      {"line over cap, whole", "data: 0123456789X\n\n", 100,
       SSEParser::kErrorLineTooLong, 0},
      {"line over cap, bytewise", "data: 0123456789X\n\n", 1,
       SSEParser::kErrorLineTooLong, 0},
      {"endless line without line end", std::string(1000, 'a'), 7,
       SSEParser::kErrorLineTooLong, 0},
      {"one line over the event cap, whole", "data:01234567890\n\n", 100,
       SSEParser::kErrorEventTooLarge, 0},
      {"one line over the event cap, bytewise", "data:01234567890\n\n", 1,
       SSEParser::kErrorEventTooLarge, 0},
      {"one line at the event cap, whole", "data: 0123456789\n\ndata: x\n\n",
       100, SSEParser::kOk, 2},
      {"event at cap", "data: 01234\ndata: 6789\n\n", 3, SSEParser::kOk, 1},
      {"event over cap", "data: 01234\ndata: 67890\n\n", 3,
       SSEParser::kErrorEventTooLarge, 0},
      {"events before the error still delivered",
       "data: a\n\ndata: 01234\ndata: 67890\n\n", 5,
       SSEParser::kErrorEventTooLarge, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parser = SSEParser::Standard(limits);
    std::vector<SSEEvent> events;
    int64_t rc = SSEParser::kOk;
    for (size_t pos = 0; pos < c.input.size(); pos += c.piece) {
      rc = parser->Parse(c.input.data() + pos,
                         std::min(c.piece, c.input.size() - pos), &events);
      if (rc != SSEParser::kOk)
        break;
    }
    EXPECT_EQ(rc, c.expected);
    EXPECT_EQ(events.size(), c.events);
    if (c.expected != SSEParser::kOk) {
      // Stopped for good: even a clean event is refused afterwards.
      const std::string more = "\n\ndata: ok\n\n";
      EXPECT_EQ(parser->Parse(more.data(), more.size(), &events), c.expected);
      EXPECT_EQ(events.size(), c.events);
    }
  }
}

// Two one-line events alone in a read of exactly their size, of every pair
// of lengths up to past two windows: the first one's blank line falls at
// every place of a window, astride two among them, and the read ends at
// every distance from the next window, which is never read past the read's
// end (ASan sees the read's own buffer).
TEST(SSEParserTest, TwoEventsOfEveryLengthInAReadOfTheirSize) {
  for (size_t first = 0; first < 140; ++first) {
    for (size_t second = 0; second < 140; ++second) {
      const std::string a(first, 'a');
      const std::string b(second, 'b');
      const std::string read = "data: " + a + "\n\ndata:" + b + "\n\n";
      ASSERT_EQ(ParseWhole(read), (std::vector<Ev>{{"", a, ""}, {"", b, ""}}))
          << first << " " << second;
    }
  }
}

// A line limit of fewer bytes than "data:" refuses every data line, one of
// exactly that many takes the empty one.
TEST(SSEParserTest, LineLimitAroundTheFieldName) {
  for (size_t max_line : {4, 5}) {
    SCOPED_TRACE(max_line);
    SSEParser::Limits limits;
    limits.max_line_bytes = max_line;
    auto parser = SSEParser::Standard(limits);
    std::vector<SSEEvent> events;
    const std::string stream = "data:\n\ndata:\n\n";
    EXPECT_EQ(parser->Parse(stream.data(), stream.size(), &events),
              max_line == 5 ? SSEParser::kOk : SSEParser::kErrorLineTooLong);
    EXPECT_EQ(events.size(), max_line == 5 ? 2u : 0u);
  }
}

// A recorded chat answer fed in random piece sizes gives exactly the events
// of feeding it whole.
TEST(SSEParserTest, RecordedStreamInRandomPiecesMatchesWhole) {
  std::string stream = kBom + ": connected\r\n\r\n";
  std::vector<Ev> expected;
  const char* words[] = {"Hello",
                         " w\xC3\xB6rld",
                         " \xE4\xBD\xA0\xE5\xA5\xBD",
                         " \xF0\x9F\x99\x82",
                         "!",
                         " line\\nbreak"};
  for (int i = 0; i < 300; ++i) {
    const char* eol = (i % 3 == 0) ? "\r\n" : (i % 3 == 1 ? "\n" : "\r");
    std::string data = std::string("{\"type\":\"text\",\"text\":\"") +
                       words[i % 6] + "\",\"seq\":" + std::to_string(i) + "}";
    if (i % 17 == 0) {
      stream += std::string("event: speech_type") + eol;
      stream += std::string("data: text") + eol + eol;
      expected.push_back({"speech_type", "text", ""});
    }
    stream += "data: " + data + eol + eol;
    expected.push_back({"", data, ""});
  }
  stream += "data: [DONE]\n\n";
  expected.push_back({"", "[DONE]", ""});

  ASSERT_EQ(ParseWhole(stream), expected);
  ASSERT_EQ(ParseByteByByte(stream), expected);
  std::mt19937 rng(12345);
  for (int round = 0; round < 50; ++round) {
    std::vector<size_t> sizes;
    std::uniform_int_distribution<size_t> dist(1, round % 2 ? 7 : 600);
    for (size_t total = 0; total < stream.size();) {
      sizes.push_back(dist(rng));
      total += sizes.back();
    }
    SCOPED_TRACE(round);
    ASSERT_EQ(ParseInPieces(stream, sizes), expected);
  }
}

// A line far longer than any read, data or not, is joined from the pieces
// whichever way the stream is cut; a data line that completes in one read is
// handed out where it lies in that read.
TEST(SSEParserTest, LongLinesAcrossReads) {
  std::string big(200 << 10, 'a');
  for (size_t i = 0; i < big.size(); i += 97)
    big[i] = static_cast<char>('0' + i % 10);
  const std::string stream = ": " + big + "\r\nevent: long\r\ndata: " + big +
                             "\r\ndata: tail\r\n\r\ndata: short\n\n";
  const std::vector<Ev> expected = {{"long", big + "\ntail", ""},
                                    {"", "short", ""}};
  ASSERT_EQ(ParseWhole(stream), expected);
  for (size_t piece : {size_t{1} << 14, size_t{4093}, size_t{7}}) {
    SCOPED_TRACE(piece);
    ASSERT_EQ(ParseInPieces(stream,
                            std::vector<size_t>(stream.size() / piece, piece)),
              expected);
  }

  class Where final : public SSEEventVisitor {
   public:
    void OnEvent(const SSEEventView& e) override {
      in_read.push_back(e.data.data() >= begin &&
                        e.data.data() + e.data.size() <= end);
    }
    const char* begin = nullptr;
    const char* end = nullptr;
    std::vector<bool> in_read;
  } where;
  auto parser = SSEParser::Standard();
  const std::string read = "data: a\n\ndata: b\ndata: c\n\ndata: d";
  where.begin = read.data();
  where.end = read.data() + read.size();
  ASSERT_EQ(parser->Parse(read.data(), read.size(), &where), SSEParser::kOk);
  ASSERT_EQ(parser->Parse("\n\n", 2, &where), SSEParser::kOk);
  // One line in the read: a view into it; two lines, or one carried over
  // from the read before: the parser's copy.
  EXPECT_EQ(where.in_read, (std::vector<bool>{true, false, false}));
}

}  // namespace
}  // namespace sse_parser_test
}  // namespace base::net
