#include "base/net/internal/response_reader.h"

#include <string>

#include <gtest/gtest.h>

#include "base/net/net_types.h"

namespace base::net::internal {
namespace {

struct Collected : ResponseReader::Sink {
  void OnResponseHeader(
      int32_t status_in,
      std::vector<std::pair<std::string, std::string>> fields_in) override {
    ++headers;
    status = status_in;
    fields = std::move(fields_in);
  }
  void OnResponseBody(const char* data, size_t length) override {
    body.append(data, length);
  }

  int headers = 0;
  int32_t status = 0;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
};

struct Outcome {
  int32_t error = 0;
  int32_t status = 0;
  std::string body;
  bool done = false;
  bool reusable = false;
  int headers = 0;
};

// Feeds `bytes` in pieces cut at `cuts`, then, when asked, the end of the
// connection.
Outcome Read(const std::string& bytes,
             std::vector<size_t> cuts,
             bool end,
             uint64_t max_body,
             bool head) {
  Collected sink;
  ResponseReader reader(&sink, max_body, head);
  Outcome outcome;
  cuts.push_back(bytes.size());
  size_t from = 0;
  for (size_t cut : cuts) {
    if (outcome.error == 0 && cut > from)
      outcome.error = reader.Feed(bytes.data() + from, cut - from);
    from = cut;
  }
  if (end && outcome.error == 0)
    outcome.error = reader.FeedEnd();
  outcome.status = sink.status;
  outcome.body = sink.body;
  outcome.done = reader.IsDone();
  outcome.reusable = reader.CanReuseConnection();
  outcome.headers = sink.headers;
  return outcome;
}

struct Case {
  const char* name;
  std::string bytes;
  bool end;           // the connection ends after the bytes
  uint64_t max_body;  // 0: no limit
  bool head;          // the answer to a HEAD request
  int32_t error;
  // When there is no error:
  int32_t status;
  std::string body;
  bool reusable;
};

Case Good(const char* name,
          std::string bytes,
          int32_t status,
          std::string body,
          bool reusable = true,
          bool end = false,
          uint64_t max_body = 0,
          bool head = false) {
  return {name,   std::move(bytes), end,     max_body, head, 0,
          status, std::move(body),  reusable};
}

Case Bad(const char* name,
         std::string bytes,
         int32_t error,
         bool end = false,
         uint64_t max_body = 0) {
  return {name, std::move(bytes), end, max_body, false, error, 0, "", false};
}

std::vector<Case> Cases() {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = ok + "Transfer-Encoding: chunked\r\n\r\n";
  std::vector<Case> cases = {
      Good("Length", ok + "Content-Length: 5\r\n\r\nhello", 200, "hello"),
      Good("Chunked",
           chunked +
               "5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
           200, "hello world"),
      Good("Interim",
           "HTTP/1.1 100 Continue\r\n\r\n" + ok + "Content-Length: 2\r\n\r\nok",
           200, "ok"),
      Good("UntilEnd", ok + "\r\nto the end", 200, "to the end", false, true),
      Good("ConnectionClose",
           ok + "Connection: close\r\nContent-Length: 1\r\n\r\nx", 200, "x",
           false),
      Good("Http10", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", 200, "x",
           false),
      Good("NoContent", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""),
      Good("Head", ok + "Content-Length: 10\r\n\r\n", 200, "", true, false, 0,
           true),
      Good("BytesBeyond", ok + "Content-Length: 1\r\n\r\nxEXTRA", 200, "x",
           false),
      Good("BodyAtLimit", ok + "Content-Length: 4\r\n\r\nabcd", 200, "abcd",
           true, false, 4),

      Bad("BadChunkSize", chunked + "zz\r\nhello\r\n0\r\n\r\n",
          kDetailMalformedResponse),
      Bad("ChunkSizeOverflow", chunked + "fffffffffffffffffffff\r\n",
          kDetailMalformedResponse),
      Bad("ChunkWithoutLineEnd", chunked + "5\r\nhelloXY0\r\n\r\n",
          kDetailMalformedResponse),
      Bad("TwoLengths",
          ok + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
          kDetailMalformedResponse),
      Bad("LengthOverflow", ok + "Content-Length: 18446744073709551616\r\n\r\n",
          kDetailMalformedResponse),
      Bad("NegativeLength", ok + "Content-Length: -1\r\n\r\n",
          kDetailMalformedResponse),
      Bad("StatusTooLong", "HTTP/1.1 2000 OK\r\n\r\n",
          kDetailMalformedResponse),
      Bad("BadStatus", "HTTP/1.1 2x0 OK\r\n\r\n", kDetailMalformedResponse),
      Bad("NotHttp", "SSH-2.0-server\r\n\r\n", kDetailMalformedResponse),
      Bad("FieldWithoutColon", ok + "NoColon\r\n\r\n",
          kDetailMalformedResponse),
      Bad("CutShort", ok + "Content-Length: 10\r\n\r\nabc",
          kDetailMalformedResponse, true),
      Bad("CutInHeader", ok + "Content-Le", kDetailMalformedResponse, true),
      Bad("LengthOverLimit", ok + "Content-Length: 100\r\n\r\n",
          kDetailBodyTooLarge, false, 10),
      Good("ChunkExtensionQuoted",
           chunked + "5;a=\"x\\\"y;z\"\r\nhello\r\n0\r\n\r\n", 200, "hello"),
      // A quoted extension left open at the end of its line: the parser
      // would read on into the next lines and, cut there, count the chunk
      // against the body limit once per read.
      Bad("ChunkExtensionQuoteLeftOpen",
          chunked + "6;e=\"abc\r\nhello!\r\n5;x=\"q\"\r\nabcde\r\n0\r\n\r\n",
          kDetailMalformedResponse, false, 16),
      // The same, on the first chunk line, which arrives with the header
      // when the answer comes in one read.
      Bad("FirstChunkExtensionQuoteLeftOpen",
          chunked + "5fe;e=\"abc\r\nhello!\r\n0\r\n\r\n",
          kDetailMalformedResponse, false, 1024),
      Bad("ChunksOverLimit",
          chunked + "8\r\n12345678\r\n8\r\n12345678\r\n0\r\n\r\n",
          kDetailBodyTooLarge, false, 10),
  };
  std::string many_fields = ok;
  for (int i = 0; i < 300; ++i)
    many_fields += "X-" + std::to_string(i) + ": v\r\n";
  cases.push_back(
      Bad("TooManyFields", many_fields + "\r\n", kDetailHeaderTooLarge));
  // Cut short, the same header is an unfinished one, whether or not its
  // fields were read ahead in one piece with the status line.
  cases.push_back(Bad("TooManyFieldsCutShort", many_fields,
                      kDetailMalformedResponse, true));
  cases.push_back(Bad("HeaderTooLarge",
                      ok + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n",
                      kDetailHeaderTooLarge));
  cases.push_back(Bad("EndlessChunkLine",
                      chunked + "5;" + std::string(70000, 'e'),
                      kDetailMalformedResponse));
  return cases;
}

// Short chunked answers whose last chunk comes first or right after a data
// chunk, with and without trailers, well formed or not: the parser's state
// at the last chunk is where a piecemeal feed can go wrong.
std::vector<Case> LastChunkCases() {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  return {
      Good("EmptyChunked", chunked + "0\r\n\r\n", 200, ""),
      Good("EmptyChunkedZeros", chunked + "000\r\n\r\n", 200, ""),
      Good("EmptyChunkedTrailer", chunked + "0\r\nX-T: 0\r\n\r\n", 200, ""),
      Good("EmptyChunkedExtension", chunked + "0;a=b\r\n\r\n", 200, ""),
      Good("OneChunk", chunked + "1\r\nx\r\n0\r\n\r\n", 200, "x"),
      Good("OneChunkTrailer", chunked + "1\r\nx\r\n0\r\nX-T: 0\r\n\r\n", 200,
           "x"),
      Bad("TrailerWithoutColon", chunked + "0\r\n0\r\n\r\n",
          kDetailMalformedResponse),
      Bad("LastChunkCutShort", chunked + "0\r\n\r", kDetailMalformedResponse,
          true),
      Bad("LastChunkThenEnd", chunked + "0\r\n", kDetailMalformedResponse,
          true),
  };
}

// What a case expects, whichever way its bytes arrived.
void ExpectOutcome(const Case& c, const Outcome& outcome) {
  ASSERT_EQ(outcome.error, c.error);
  if (c.error)
    return;
  EXPECT_TRUE(outcome.done);
  EXPECT_EQ(outcome.headers, 1);
  EXPECT_EQ(outcome.status, c.status);
  EXPECT_EQ(outcome.body, c.body);
  EXPECT_EQ(outcome.reusable, c.reusable);
}

// Every way of cutting the bytes after the header into up to three pieces
// (and the header cut anywhere too): one verdict, and no assertion of the
// parser fires on the way.
TEST(ResponseReaderTest, LastChunkSameOutcomeForEveryTwoCuts) {
  for (const Case& c : LastChunkCases()) {
    SCOPED_TRACE(c.name);
    const size_t n = c.bytes.size();
    for (size_t first = 1; first < n; ++first) {
      for (size_t second = first; second < n; ++second) {
        SCOPED_TRACE("cuts at " + std::to_string(first) + ", " +
                     std::to_string(second));
        ExpectOutcome(
            c, Read(c.bytes, {first, second}, c.end, c.max_body, c.head));
        if (::testing::Test::HasFatalFailure())
          return;
      }
    }
  }
}

// A piece that brings nothing new is no reason to parse again.
TEST(ResponseReaderTest, EmptyPiecesChangeNothing) {
  Collected sink;
  ResponseReader reader(&sink, 0, false);
  const std::string bytes =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n";
  ASSERT_EQ(reader.Feed(bytes.data(), bytes.size()), 0);
  ASSERT_EQ(reader.Feed(bytes.data(), 0), 0);
  ASSERT_EQ(reader.Feed("\r", 1), 0);
  ASSERT_EQ(reader.Feed(bytes.data(), 0), 0);
  ASSERT_EQ(reader.Feed("\n", 1), 0);
  EXPECT_TRUE(reader.IsDone());
}

// Every case read in one piece, in two pieces cut at every position, and
// byte by byte: the outcome must not depend on how the bytes arrive.
TEST(ResponseReaderTest, SameOutcomeHoweverTheBytesArrive) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<size_t>> splits = {{}};
    const size_t step = c.bytes.size() > 2000 ? 997 : 1;
    for (size_t cut = 1; cut < c.bytes.size(); cut += step)
      splits.push_back({cut});
    std::vector<size_t> every;
    for (size_t cut = 1; cut < c.bytes.size() && c.bytes.size() < 2000; ++cut)
      every.push_back(cut);
    splits.push_back(every);
    for (const auto& cuts : splits) {
      SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0])
                                    : std::to_string(cuts.size()) + " cuts");
      ExpectOutcome(c, Read(c.bytes, cuts, c.end, c.max_body, c.head));
      if (::testing::Test::HasFatalFailure())
        return;
    }
  }
}

TEST(ResponseReaderTest, BodyComesOutBeforeTheResponseEnds) {
  Collected sink;
  ResponseReader reader(&sink, 0, false);
  const std::string head =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nfirs";
  ASSERT_EQ(reader.Feed(head.data(), head.size()), 0);
  EXPECT_TRUE(reader.IsHeaderDone());
  EXPECT_EQ(sink.body, "firs");
  EXPECT_FALSE(reader.IsDone());
  const std::string rest = "\r\n0\r\n\r\n";
  ASSERT_EQ(reader.Feed(rest.data(), rest.size()), 0);
  EXPECT_TRUE(reader.IsDone());
}

}  // namespace
}  // namespace base::net::internal
