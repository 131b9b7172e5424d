/*
 * Checks the answer parser and the query builder with real DES encryption instead of stored cipher
 * text. Readable answers are encrypted with the test key and fed to the parser, and the parameters
 * of a built URL are decrypted again and compared as plain text. The outcome codes are written out
 * as numbers, so a changed constant in the header makes a case fail.
 */
#include "kevda/net/dns/http_dns_answer.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/runtime/log_capture_for_test.h"
#include "util/crypto/cipher.h"
#include "util/url/url_util.h"

namespace kevda::net {
namespace http_dns_answer_test {
namespace {

// A key of these tests only; a build brings its own.
constexpr char kKey[] = "k3y-4tst";

// A failed encryption marks the test as failed but does not stop it; the caller then goes on with
// whatever `cipher` holds.
std::string Encrypt(const std::string& text) {
  std::string cipher;
  EXPECT_TRUE(util::crypto::DesPkscs5Encrypt(text, kKey, &cipher));
  return cipher;
}

// The way back, for reading what a built URL carries.
std::string Decrypt(const std::string& cipher) {
  std::string plain;
  EXPECT_TRUE(util::crypto::DesPkscs5Decrypt(cipher, kKey, &plain));
  return plain;
}

using Addresses = std::vector<std::pair<std::string, uint64_t>>;

// One row for each shape of decrypted text. The row with port 70000 holds a good address and fails
// on the port alone. In the last row the text is empty but the body is not, since the padding
// fills a block: it passes the empty-body check and ends as (-101, -1005), not (-119, -1001).
TEST(HttpDnsAnswerTest, AnswerGrammar) {
  const struct {
    const char* text;
    int port;
    Addresses addresses;
    const char* client_ip;
    int error;
    int detail;
  } cases[] = {
      {"192.0.2.1;192.0.2.2,300-2001:db8::1,120|198.51.100.9",
       0,
       {{"2001:db8::1", 120000}, {"192.0.2.1", 300000}, {"192.0.2.2", 300000}},
       "198.51.100.9",
       0,
       0},
      {"192.0.2.1", 0, {{"192.0.2.1", 0}}, "", 0, 0},
      {"192.0.2.1,abc", 0, {{"192.0.2.1", 0}}, "", 0, 0},
      {"192.0.2.1,60,7", 0, {}, "", -101, -1005},
      {"192.0.2.1,-60", 0, {{"192.0.2.1", 0}}, "", 0, 0},
      {"192.0.2.1,99999999999999999999",
       0,
       {{"192.0.2.1", UINT64_MAX / 1000 * 1000}},
       "",
       0,
       0},
      {"|198.51.100.9", 0, {}, "198.51.100.9", -101, -1005},
      {"192.0.2.1|a|b", 0, {}, "", -101, -1005},
      {"a.test;192.0.2.300;;192.0.2.3", 0, {{"192.0.2.3", 0}}, "", 0, 0},
      {"192.0.2.1-", 0, {{"192.0.2.1", 0}}, "", 0, 0},
      // Brackets and zones are no part of an address we connect to.
      {"[2001:db8::1];2001:db8::2%eth0;2001:db8::3",
       0,
       {{"2001:db8::3", 0}},
       "",
       0,
       0},
      {"2001:db8::2%eth0", 0, {}, "", -101, -1005},
      {"192.0.2.1", 70000, {}, "", -101, -1005},
      {"", 0, {}, "", -101, -1005},
  };
  // Each row gets a fresh result, so no address or client address of an earlier row can show up in
  // a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HttpDnsResult result;
    ParseHttpDnsAnswer(Encrypt(c.text), kKey, c.port, "h.test", &result);
    Addresses got;
    for (const auto& address : result.addresses) {
      EXPECT_EQ(address.flag, 1);
      got.emplace_back(address.ip, address.lifetime_ms);
    }
    EXPECT_EQ(got, c.addresses);
    EXPECT_EQ(result.client_ip, c.client_ip);
    EXPECT_EQ(result.error_code, c.error);
    EXPECT_EQ(result.detail_error_code, c.detail);
  }
}

// Answers travel in plain HTTP: anything on the path can write them. What
// they add to a ranking is bounded however long they are.
TEST(HttpDnsAnswerTest, KeepsTheFirstAddressesOfALongAnswer) {
  // Two groups of 50 addresses make 100. The last group is read first and fills all 32 places, so
  // 68 are dropped and none of the "10.0." addresses remains.
  std::string first_group;
  std::string last_group;
  for (int i = 0; i < 50; ++i) {
    first_group += (i ? ";" : "") + ("10.0." + std::to_string(i) + ".1");
    last_group += (i ? ";" : "") + ("10.1." + std::to_string(i) + ".1");
  }
  // Groups are read last first.
  const std::string text = first_group + ",60-" + last_group + ",30|192.0.2.9";
  HttpDnsResult result;
  ParseHttpDnsAnswer(Encrypt(text), kKey, 443, "h.test", &result);
  ASSERT_EQ(result.addresses.size(), kMaxHttpDnsAnswerAddresses);
  for (size_t i = 0; i < result.addresses.size(); ++i) {
    EXPECT_EQ(result.addresses[i].ip, "10.1." + std::to_string(i) + ".1");
    // The 30 s of the last group, not the 60 s of the first.
    EXPECT_EQ(result.addresses[i].lifetime_ms, 30000u);
  }
  // Dropping addresses is not an error, and the client address is read all the same, as "|" is
  // split off before the groups.
  EXPECT_EQ(result.error_code, 0);
  EXPECT_EQ(result.client_ip, "192.0.2.9");
}

// The answer's line names the addresses it holds, never the user's own
// public address that follows "|".
TEST(HttpDnsAnswerTest, LogLineMasksTheClientAddress) {
  // Must exist before the parser runs, or its line would not be captured.
  kevda::test::LogCaptureForTest log;
  HttpDnsResult result;
  ParseHttpDnsAnswer(Encrypt("192.0.2.1;192.0.2.2,60|198.51.100.77"), kKey, 0,
                     "h.test", &result);
  // Masking touches the log line alone; the caller gets the address whole.
  ASSERT_EQ(result.client_ip, "198.51.100.77");
  const std::string text = log.Text();
  EXPECT_NE(text.find("Decrypted_result = 192.0.2.1;192.0.2.2,60|***"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("198.51.100.77"), std::string::npos) << text;
}

// The body is looked at before the key: the empty body gives -119, all the others -101. "0123" is
// valid hex but only two bytes, less than the eight of a DES block.
TEST(HttpDnsAnswerTest, BodiesThatCannotBeRead) {
  const struct {
    std::string body;
    std::string key;
    int error;
    int detail;
  } cases[] = {
      {"", kKey, -119, -1001},
      {"not hex at all", kKey, -101, -1003},
      {"0123", kKey, -101, -1003},
      {Encrypt("192.0.2.1"), "otherkey", -101, -1003},
      {Encrypt("192.0.2.1"), "", -101, -1003},
      {"192.0.2.1", kKey, -101, -1003},  // plain text is not an answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body + " / " + c.key);
    HttpDnsResult result;
    ParseHttpDnsAnswer(c.body, c.key, 0, "h.test", &result);
    EXPECT_TRUE(result.addresses.empty());
    EXPECT_EQ(result.error_code, c.error);
    EXPECT_EQ(result.detail_error_code, c.detail);
  }
}

// Stacks 0 and 1 both ask without a type.
TEST(HttpDnsAnswerTest, QueryCarriesEncryptedHostAndClientAddress) {
  const struct {
    int stack;
    const char* type;
  } stacks[] = {{0, ""}, {1, ""}, {2, "aaaa"}, {3, "addrs"}};
  for (const auto& s : stacks) {
    SCOPED_TRACE(s.stack);
    const auto url =
        BuildHttpDnsQueryUrl("192.0.2.53", "API.Example.TEST", "198.51.100.9",
                             s.stack, "1234", kKey);
    ASSERT_TRUE(url.has_value());
    // With a start position of 0, rfind matches at the beginning only, so this is a prefix check.
    EXPECT_EQ(url->rfind("http://192.0.2.53/d?ttl=1&clientip=1", 0), 0u);
    EXPECT_EQ(util::url::GetQueryParam(*url, "type"), s.type);
    // Looks for the parameter itself, which tells a missing "type" from one with an empty value.
    EXPECT_EQ(url->find("&type=") != std::string::npos, *s.type != '\0');
    // The host went in with mixed case and must come out in lower case.
    EXPECT_EQ(Decrypt(util::url::GetQueryParam(*url, "dn")),
              "api.example.test");
    EXPECT_EQ(util::url::GetQueryParam(*url, "id"), "1234");
    EXPECT_EQ(Decrypt(util::url::GetQueryParam(*url, "ip")), "198.51.100.9");
  }
  const auto without_client =
      BuildHttpDnsQueryUrl("192.0.2.53", "h.test", "", 1, "1234", kKey);
  ASSERT_TRUE(without_client.has_value());
  EXPECT_EQ(without_client->find("&ip="), std::string::npos);

  // No key, no query: nothing is sent in the clear or under a guessed key.
  EXPECT_FALSE(BuildHttpDnsQueryUrl("192.0.2.53", "h.test", "", 1, "1234", "")
                   .has_value());
}

}  // namespace
}  // namespace http_dns_answer_test
}  // namespace kevda::net
