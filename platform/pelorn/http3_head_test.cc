/*
 * Feeds header fields to Http3Head by hand and compares the HTTP/1.1 text or the failure text that
 * comes out. The table cases go through Translate, which runs one Begin, AddField, End round on a
 * new object. The other tests drive the object directly, as they need two heads in a row or the
 * point where a field is refused.
 */
#include "http3_head.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace pelorn {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The head's outcome for these fields: the HTTP/1.1 bytes, or "failed: "
// and why.
std::string Translate(const Fields& fields) {
  // A new object for each call: Begin leaves the failure text alone and the first failure is kept,
  // so a reused one would report an earlier case's reason.
  Http3Head head;
  head.Begin();
  for (const auto& [name, value] : fields) {
    // A field that is left out still returns true; only a bad status or a head over the cap ends
    // here.
    if (!head.AddField(name, value))
      return "failed: " + head.failure();
  }
  std::string bytes;
  if (!head.End(&bytes))
    return "failed: " + head.failure();
  return bytes;
}

TEST(Http3HeadTest, TranslatesWhatHttp11CanCarry) {
  // In the last case the line feed (quoted as '?') and the 15 characters after it leave room for
  // 48 of the 200 'a's within the 64 quoted bytes.
  const struct {
    const char* what;
    Fields fields;
    std::string expected;
  } cases[] = {
      {"plain fields in order",
       {{":status", "200"}, {"content-type", "text/plain"}, {"x-a", "1"}},
       "HTTP/1.1 200 \r\ncontent-type: text/plain\r\nx-a: 1\r\n\r\n"},
      {"connection-specific fields in any case are left out",
       {{":status", "204"},
        {"Connection", "close"},
        {"transfer-encoding", "chunked"},
        {"x-b", "2"}},
       "HTTP/1.1 204 \r\nx-b: 2\r\n\r\n"},
      {"names that are not tokens are left out",
       {{":status", "200"}, {"a b", "1"}, {"x:y", "2"}, {"ok", "3"}},
       "HTTP/1.1 200 \r\nok: 3\r\n\r\n"},
      {"values with control characters are left out, tabs kept",
       {{":status", "200"},
        {"a", "1\r\nx-injected: 1"},
        {"b", std::string("2\0", 2)},
        {"c", "3\x01"},
        {"d", "4\t4"}},
       "HTTP/1.1 200 \r\nd: 4\t4\r\n\r\n"},
      {"other pseudo fields are left out",
       {{":status", "200"}, {":path", "/x"}, {"ok", "1"}},
       "HTTP/1.1 200 \r\nok: 1\r\n\r\n"},
      {"an interim head gives nothing",
       {{":status", "103"}, {"link", "<a>"}},
       ""},
      {"no status", {{"x", "1"}}, "failed: response without :status"},
      {"a status below 100", {{":status", "099"}}, "failed: bad :status 099"},
      {"a status that is not digits",
       {{":status", "2x0"}},
       "failed: bad :status 2x0"},
      {"a bad status is quoted printable and cut",
       {{":status", "\n[E] forged line" + std::string(200, 'a')}},
       "failed: bad :status ?[E] forged line" + std::string(48, 'a') + "..."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Translate(c.fields), c.expected) << c.what;
}

TEST(Http3HeadTest, InterimHeadLeavesNothingToTheFinalOne) {
  Http3Head head;
  std::string bytes;
  head.Begin();
  ASSERT_TRUE(head.AddField(":status", "100"));
  ASSERT_TRUE(head.AddField("x-interim", "1"));
  ASSERT_TRUE(head.End(&bytes));
  EXPECT_EQ(bytes, "");
  head.Begin();
  ASSERT_TRUE(head.AddField(":status", "200"));
  ASSERT_TRUE(head.End(&bytes));
  EXPECT_EQ(bytes, "HTTP/1.1 200 \r\n\r\n");
}

// QPACK lets the server repeat one table entry at a byte or two a time: the
// head must stop growing at the cap, however the fields add up to it.
TEST(Http3HeadTest, RefusesAHeadPastTheCap) {
  const std::string value(4000, 'v');
  Http3Head head;
  head.Begin();
  ASSERT_TRUE(head.AddField(":status", "200"));
  size_t kept = 0;
  bool refused = false;
  // The bound ends the loop even if no field is ever refused.
  for (int i = 0; i < 100000 && !refused; ++i) {
    refused = !head.AddField("x-entry", value);
    kept += refused ? 0 : 1;
  }
  ASSERT_TRUE(refused);
  EXPECT_EQ(head.failure(), "response head over 65536 bytes");
  // Each field takes 7 + 2 + 4000 + 2 = 4011 bytes, so 16 fit (64176) and the 17th is refused
  // whole.
  EXPECT_EQ(kept, Http3Head::kMaxFieldBytes / (value.size() + 11));

  // A head exactly at the cap still passes.
  Http3Head exact;
  exact.Begin();
  ASSERT_TRUE(exact.AddField(":status", "200"));
  // The name, ": " and the line end take 5 bytes.
  ASSERT_TRUE(
      exact.AddField("x", std::string(Http3Head::kMaxFieldBytes - 5, 'v')));
  std::string bytes;
  ASSERT_TRUE(exact.End(&bytes));
  EXPECT_EQ(bytes.size(), Http3Head::kMaxFieldBytes + 17);
}

}  // namespace
}  // namespace pelorn
