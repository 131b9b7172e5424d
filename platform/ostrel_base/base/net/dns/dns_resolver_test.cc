/*
 * Checks how Lookup, NotifyResponse, Cancel and a request's time-out work together, with a
 * ScriptedResolver in place of real name lookups. The fixture runs one looper thread; a test
 * builds a request for it, starts the lookup from the test thread or from a looper task, and reads
 * the outcome from answers_. A scripted host is answered at once, while another host stays held
 * until AnswerHeld, so a test can place the answer before or after a time-out or a cancellation.
 * Tests that count answers wait for the expected one and then run the looper idle, which gives an
 * extra answer time to show up.
 */
#include "base/net/dns/dns_resolver.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/net/dns/dns_test_util.h"
#include "base/threading/looper_test_util.h"

namespace base::net {
namespace {

using test::Addresses;
using test::Answers;
using test::Ips;
using test::ScriptedResolver;
using threading::test::RunLooperUntilIdle;

class DnsResolverTest : public ::testing::Test {
 protected:
  // Runs before the members are destroyed, so the looper is told to quit while answers_, which the
  // callbacks point to, still exists.
  void TearDown() override { looper_->Quit(); }

  std::shared_ptr<DnsRequest> Request(const std::string& host,
                                      uint64_t timeout_ms = 0) {
    auto request = CreateDnsRequest(host, 443, timeout_ms, looper_, "test",
                                    false, false, true);
    // The callback keeps a plain pointer to answers_, so a request made here must not be answered
    // after the fixture is gone.
    request->SetCallback(answers_.Callback());
    return request;
  }

  // Declared before answers_, whose initializer reads it; members are built in the order of
  // declaration.
  std::shared_ptr<threading::Looper> looper_ =
      threading::LooperThread::Create("dns-test");
  std::shared_ptr<ScriptedResolver> resolver_ =
      std::make_shared<ScriptedResolver>();
  Answers answers_{looper_};
};

TEST_F(DnsResolverTest, AnswersOnTheRequestsLooperNeverInsideLookup) {
  resolver_->Script("a.example", Addresses({"192.0.2.1", "2001:db8::1"}));
  // Lookup runs on the looper itself, so an answer given inside it would
  // arrive before Lookup returned.
  size_t seen_inside = 99;
  looper_->PostTask(FROM_HERE, [&] {
    EXPECT_TRUE(resolver_->Lookup(Request("a.example")));
    seen_inside = answers_.size();
  });
  ASSERT_TRUE(answers_.Wait());
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  // The posted answer can run only after the task has returned, so the task's write to seen_inside
  // comes before Wait sees the answer.
  EXPECT_EQ(seen_inside, 0u);
  EXPECT_EQ(Ips(answers_.at(0)),
            (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  EXPECT_TRUE(answers_.on_looper());
}

TEST_F(DnsResolverTest, IpLiteralsAndEmptyHostsNeedNoResolver) {
  ASSERT_TRUE(resolver_->Lookup(Request("192.0.2.33")));
  ASSERT_TRUE(resolver_->Lookup(Request("2001:db8::7")));
  ASSERT_TRUE(resolver_->Lookup(Request("")));
  // The three answers are read by index, in the order of the lookups, which holds because each is
  // posted to the same looper.
  ASSERT_TRUE(answers_.Wait(3));
  EXPECT_EQ(Ips(answers_.at(0)), std::vector<std::string>{"192.0.2.33"});
  EXPECT_EQ(Ips(answers_.at(1)), std::vector<std::string>{"2001:db8::7"});
  EXPECT_EQ(answers_.at(2).error_code, kDnsErrorInvalidHost);
  // A count of 0 shows that DoLookup was not reached for the literals or for the empty host.
  EXPECT_EQ(resolver_->lookups(), 0);
}

TEST_F(DnsResolverTest, ARequestIsAnsweredOnce) {
  // The time-out of 60000 ms is longer than the 30 seconds Wait allows, so the answer seen here
  // comes from AnswerHeld and not from the time-out.
  auto request = Request("b.example", 60000);
  ASSERT_TRUE(resolver_->Lookup(request));
  ASSERT_TRUE(resolver_->AnswerHeld(Addresses({"192.0.2.2"})));
  ASSERT_TRUE(answers_.Wait());
  EXPECT_TRUE(request->IsDone());
  EXPECT_FALSE(resolver_->Lookup(request)) << "a done request is refused";
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_EQ(answers_.size(), 1u);
}

TEST_F(DnsResolverTest, TimeOutEndsALookupWithoutAnswer) {
  // The host has no script, so the resolver holds the request and the 20 ms time-out is what ends
  // the lookup.
  auto request = Request("slow.example", 20);
  ASSERT_TRUE(resolver_->Lookup(request));
  ASSERT_TRUE(answers_.Wait());
  EXPECT_EQ(answers_.at(0).error_code, kDnsErrorTimeout);
  // The late answer is dropped.
  ASSERT_TRUE(resolver_->AnswerHeld(Addresses({"192.0.2.3"})));
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_EQ(answers_.size(), 1u);
}

TEST_F(DnsResolverTest, TimeOutStillEndsTheLookupWhenTheResolverIsGone) {
  ASSERT_TRUE(resolver_->Lookup(Request("slow.example", 20)));
  // Drops the fixture's reference to the resolver, and the requests it holds go with it once it is
  // destroyed; the answer then has to come from the time-out alone.
  resolver_.reset();
  ASSERT_TRUE(answers_.Wait());
  EXPECT_EQ(answers_.at(0).error_code, kDnsErrorTimeout);
}

TEST_F(DnsResolverTest, CancelledRequestIsNeverAnsweredAndReleasesItsCallback) {
  auto request =
      CreateDnsRequest("c.example", 0, 60000, looper_, "", false, false, false);
  // The callback holds its own request, as combining resolvers' do.
  auto token = std::make_shared<int>(1);
  // The token lives inside the callback, so its expiry shows that the callback itself was
  // destroyed; weak_request shows the same for the request.
  std::weak_ptr<int> weak_token = token;
  bool called = false;
  request->SetCallback([request, token = std::move(token),
                        &called](DnsResult&) { called = true; });
  std::weak_ptr<DnsRequest> weak_request = request;
  ASSERT_TRUE(resolver_->Lookup(request));
  resolver_->Cancel(request);
  EXPECT_TRUE(request->IsCancelled());
  // Succeeds although the request is cancelled, because the scripted resolver still holds it. The
  // call also takes the request out of the held list, which would otherwise keep it alive.
  ASSERT_TRUE(resolver_->AnswerHeld(Addresses({"192.0.2.4"})));
  // The test's own reference has to go too, or weak_request could not expire.
  request.reset();
  ASSERT_TRUE(RunLooperUntilIdle(looper_));
  EXPECT_FALSE(called);
  // Released on the looper, once the tasks that held it are gone.
  EXPECT_TRUE(threading::test::WaitUntil([&] {
    return weak_token.expired() && weak_request.expired();
  })) << "no cycle keeps the request";
}

TEST_F(DnsResolverTest, AnsweredCallbackIsReleased) {
  auto request =
      CreateDnsRequest("d.example", 0, 0, looper_, "", false, false, false);
  std::weak_ptr<DnsRequest> weak_request = request;
  // Request and callback own each other here, so the request can be freed only if the callback is
  // released after the answer.
  request->SetCallback([request](DnsResult&) {});
  resolver_->Script("d.example", Addresses({"192.0.2.5"}));
  // Moving hands over the test's last direct reference; what remains is held by the lookup and by
  // the callback.
  ASSERT_TRUE(resolver_->Lookup(std::move(request)));
  ASSERT_TRUE(
      threading::test::WaitUntil([&] { return weak_request.expired(); }));
}

TEST_F(DnsResolverTest, LookupNeedsALooperToAnswerOn) {
  auto request =
      CreateDnsRequest("e.example", 0, 0, nullptr, "", false, false, false);
  // The same request is used again below, so a refused lookup must not mark it as done.
  EXPECT_FALSE(resolver_->Lookup(request)) << "this thread has no looper";
  EXPECT_FALSE(resolver_->Lookup(nullptr));

  // On a looper's thread, that looper answers.
  request->SetCallback(answers_.Callback());
  resolver_->Script("e.example", Addresses({"192.0.2.6"}));
  looper_->PostTask(FROM_HERE, [&] { resolver_->Lookup(request); });
  ASSERT_TRUE(answers_.Wait());
  // A request created without a looper takes on the one of the thread that called Lookup.
  EXPECT_EQ(request->looper(), looper_);
  EXPECT_TRUE(answers_.on_looper());
}

TEST(DnsResolverStaticTest, CheckIp) {
  using namespace std::string_literals;
  // Cases with an embedded NUL use the s suffix, which keeps the literal's full length; a plain
  // literal would end at the first NUL and the bytes after it would go untested. The ports 65535,
  // 65536 and -1 sit on both sides of the limits.
  const struct {
    std::string ip;
    int port;
    int expected;
  } kCases[] = {
      {"192.0.2.1", 80, 0},
      {"0.0.0.0", 0, 0},
      {"2001:db8::1", 443, 0},
      {"::ffff:192.0.2.1", 80, 0},
      {"192.0.2.1", 65535, 0},
      {"192.0.2.1", 65536, -2},
      {"192.0.2.1", -1, -2},
      {"192.0.2", 80, -1},
      {"192.0.2.256", 80, -1},
      {"0x7f.0.0.1", 80, -1},
      {" 192.0.2.1", 80, -1},
      {"[2001:db8::1]", 80, -1},
      {"example.com", 80, -1},
      {"", 80, -1},
      // What a fuzzer fed the HTTP DNS answer reader: the check has to
      // cover every byte, and a zone is no part of any address we use.
      {"192.0.2.1\0evil"s, 80, -1},
      {"192.0.2.1\0"s, 80, -1},
      {"\0"s, 80, -1},
      {"2001:db8::1\0"s, 80, -1},
      {"fe80::1%eth0", 80, -1},
      {"fe80::1%", 80, -1},
      {"fe80::1%\r\nHost: evil", 80, -1},
      {"fe80::1%\n", 80, -1},
      {"fe80::1%\xff", 80, -1},
      {"2001:db8::1%0", 80, -1},
      {"192.0.2.1\r\n", 80, -1},
      {"192.0.2.1 ", 80, -1},
      {"\xff"
       "192.0.2.1",
       80, -1},
  };
  for (const auto& c : kCases) {
    std::string shown;
    // Read as unsigned char, the byte 0xff is 255 and falls under ch >= 0x7f; a signed char would
    // make it -1.
    for (unsigned char ch : c.ip)
      shown += (ch < 0x20 || ch >= 0x7f)
                   ? "\\x" + std::to_string(ch) + " "
                   : std::string(1, static_cast<char>(ch));
    EXPECT_EQ(DnsResolver::CheckIp(c.ip, c.port), c.expected)
        << shown << " port " << c.port;
  }
}

TEST(DnsResolverStaticTest, GlobalResolverDefaultsToTheLocalOne) {
  std::shared_ptr<DnsResolver> local = DnsResolver::GetLocal();
  ASSERT_TRUE(local);
  EXPECT_EQ(DnsResolver::GetLocal(), local);
  // Holds only while no earlier test in the process has left another global resolver installed.
  EXPECT_EQ(DnsResolver::GetGlobal(), local);
  auto installed = std::make_shared<ScriptedResolver>();
  DnsResolver::SetGlobal(installed);
  // EXPECT rather than ASSERT lets the test go on after a mismatch, so the line that restores the
  // local resolver still runs for later tests.
  EXPECT_EQ(DnsResolver::GetGlobal(), installed);
  DnsResolver::SetGlobal(nullptr);
  EXPECT_EQ(DnsResolver::GetGlobal(), local);
}

}  // namespace
}  // namespace base::net
