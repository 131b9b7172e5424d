/*
 * Checks the process-wide FailOverIpManager from both of its ends: tables go in through
 * LoadFailOverIp() and SetBackupHosts(), and answers are read from the manager itself, from the
 * base layer's interceptor hook and through an HTTPS request to a local peer. One test destroys
 * the singletons to follow the interceptor through removal and reinstallation, and another
 * replaces the tables while threads read them. The last test uses an RwLock of its own. Since the
 * tables outlive a single test, the fixture empties them before and after each one.
 */
#include "kevda/net/fail_over/fail_over_ip_manager.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/http_client.h"
#include "base/net/internal/http_pool.h"
#include "base/net/net_types.h"
#include "base/net/test_peer_for_test.h"
#include "base/net/tls_config.h"
#include "base/singleton.h"
#include "base/threading/looper.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/net/fail_over/rw_lock.h"
#include "util/file/temp_dir_for_test.h"

namespace kevda::net::fail_over {
namespace fail_over_ip_manager_test {
namespace {

using Strings = std::vector<std::string>;

// Keeps the order of the items, so comparisons check the order of the addresses as well.
Strings Addresses(const std::vector<IPItem>& items) {
  Strings out;
  for (const IPItem& item : items)
    out.push_back(item.address);
  return out;
}

// Every test starts and ends with empty tables in the process-wide manager.
class FailOverIpManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Empties the tables but keeps the manager. GetInstance() makes one when there is none, so the
  // interceptor is installed before each test body runs.
  static void Reset() {
    FailOverIpManager::GetInstance()->ClearFailOverIp();
    FailOverIpManager::GetInstance()->SetBackupHosts({});
  }
};

TEST_F(FailOverIpManagerTest, AnswersExactHostsThenTheLongestWholeLabelRule) {
  // An empty `expected` stands both for a host that nothing covers and for an entry that covers it
  // with no addresses. In the latter the match still ends the search: {"a.b.c", {}} hides the rule
  // "*.b.c", and an empty "*.b.c" hides "*.c".
  struct Case {
    const char* name;
    FailOverIpManager::FailOverTable table;
    const char* host;
    Strings expected;
    // Exact entries carry their own pattern and rule items an empty host. It is not looked at when
    // no address is expected.
    const char* item_host;  // the host the answer's items carry
  } cases[] = {
      {"exact entry before a rule",
       {{"*.b.c", {"1.0.0.1", "1.0.0.2"}}, {"a.b.c", {"1.0.0.3"}}},
       "a.b.c",
       {"1.0.0.3"},
       "a.b.c"},
      {"rule covers a host below it",
       {{"*.b.c", {"1.0.0.1", "1.0.0.2"}}, {"a.b.c", {"1.0.0.3"}}},
       "x.b.c",
       {"1.0.0.1", "1.0.0.2"},
       ""},
      {"rule covers the key itself",
       {{"*.b.c", {"1.0.0.1"}}},
       "b.c",
       {"1.0.0.1"},
       ""},
      {"rule does not cover a host that merely ends like it",
       {{"*.b.c", {"1.0.0.1"}}},
       "ab.c",
       {},
       ""},
      {"rule does not cover a parent", {{"*.b.c", {"1.0.0.1"}}}, "c", {}, ""},
      {"unrelated host", {{"*.b.c", {"1.0.0.1"}}}, "b.d", {}, ""},
      {"longest key wins though it sorts first",
       {{"*.a.b.c", {"1.0.0.1"}}, {"*.b.c", {"1.0.0.2"}}},
       "x.a.b.c",
       {"1.0.0.1"},
       ""},
      {"longest key wins though it sorts last",
       {{"*.b.c", {"1.0.0.1"}}, {"*.x.b.c", {"1.0.0.2"}}},
       "y.x.b.c",
       {"1.0.0.2"},
       ""},
      {"the rule made from *. covers every host",
       {{"*.", {"1.0.0.9"}}},
       "any.host.test",
       {"1.0.0.9"},
       ""},
      {"any longer key beats the one made from *.",
       {{"*.", {"1.0.0.9"}}, {"*.c", {"1.0.0.1"}}},
       "b.c",
       {"1.0.0.1"},
       ""},
      {"* without a dot is the host named *",
       {{"*", {"1.0.0.5"}}},
       "*",
       {"1.0.0.5"},
       "*"},
      {"* without a dot covers no other host",
       {{"*", {"1.0.0.5"}}},
       "a.b.c",
       {},
       ""},
      {"an exact entry without addresses keeps the host out",
       {{"a.b.c", {}}, {"*.b.c", {"1.0.0.1"}}},
       "a.b.c",
       {},
       ""},
      {"a rule without addresses keeps its hosts out",
       {{"*.b.c", {}}, {"*.c", {"1.0.0.1"}}},
       "a.b.c",
       {},
       ""},
      {"hosts are compared byte for byte",
       {{"a.b.c", {"1.0.0.1"}}},
       "A.b.c",
       {},
       ""},
  };
  auto* manager = FailOverIpManager::GetInstance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each load replaces both tables, so nothing has to be cleared between cases.
    manager->LoadFailOverIp(c.table);
    // For "x.a.b.c" the walk meets "a.b.c" first and "b.c", being shorter, does not replace it;
    // for "y.x.b.c" it meets "b.c" first and the longer "x.b.c" takes over. "ab.c" ends in "b.c"
    // but has 'a' where a dot is needed. "*." leaves an empty key, which matches any host and
    // loses to the one-letter key "c".
    const std::vector<IPItem> answer = manager->GetFailOverIp(c.host);
    EXPECT_EQ(Addresses(answer), c.expected);
    for (const IPItem& item : answer) {
      EXPECT_EQ(item.source_type, kIPSourceStatic);
      EXPECT_EQ(item.host, c.item_host);
    }
  }
}

TEST_F(FailOverIpManagerTest, LoadingReplacesAndClearingEmpties) {
  auto* manager = FailOverIpManager::GetInstance();
  manager->LoadFailOverIp(
      {{"a.test", {"1.0.0.1"}}, {"*.rule.test", {"1.0.0.2"}}});
  // Holds no rule at all, yet the earlier rule must go too: both tables are swapped even when one
  // of the new ones is empty.
  manager->LoadFailOverIp({{"b.test", {"1.0.0.3"}}});
  EXPECT_TRUE(manager->GetFailOverIp("a.test").empty());
  EXPECT_TRUE(manager->GetFailOverIp("x.rule.test").empty());
  EXPECT_EQ(Addresses(manager->GetFailOverIp("b.test")), Strings{"1.0.0.3"});
  manager->ClearFailOverIp();
  EXPECT_TRUE(manager->GetFailOverIp("b.test").empty());
}

TEST_F(FailOverIpManagerTest, LogsMissesOnlyWhenSomethingIsLoaded) {
  test::LogCaptureForTest capture;
  auto* manager = FailOverIpManager::GetInstance();
  // Both tables are empty after SetUp, so the lookup returns before it reaches a log line.
  manager->GetFailOverIp("quiet.test");
  manager->LoadFailOverIp({{"other.test", {"1.0.0.1"}}});
  manager->GetFailOverIp("loud.test");
  const std::string text = capture.Text();
  EXPECT_EQ(text.find("quiet.test"), std::string::npos);
  EXPECT_NE(text.find("no fail over ip for host: loud.test"),
            std::string::npos);
  // The trailing comma belongs to the text: the loader puts one after each address.
  EXPECT_NE(text.find("load fail over ip: other.test -> 1.0.0.1,"),
            std::string::npos);
}

TEST_F(FailOverIpManagerTest, InterceptorAnswersFromTheBackupTable) {
  // Backup hosts match by the full name, unlike fail-over rules: "x.a.b.c" keeps its name although
  // "a.b.c" is mapped. An empty replacement counts as none.
  FailOverIpManager::GetInstance()->SetBackupHosts(
      {{"a.b.c", "d.e.f"}, {"empty.test", ""}});
  const struct {
    const char* host;
    const char* expected;
  } cases[] = {
      {"a.b.c", "d.e.f"},
      {"x.a.b.c", "x.a.b.c"},
      {"empty.test", "empty.test"},
      {"other.test", "other.test"},
  };
  for (const auto& c : cases) {
    // As the HTTP client asks, and as the manager answers.
    EXPECT_EQ(base::net::internal::InterceptHost(c.host), c.expected) << c.host;
    EXPECT_EQ(FailOverIpManager::GetInstance()->InterceptHost(c.host),
              c.expected)
        << c.host;
  }
  FailOverIpManager::GetInstance()->SetBackupHosts({{"x.a.b.c", "g.h"}});
  // The second table does not mention "a.b.c", so its earlier mapping is gone and the host comes
  // back unchanged.
  EXPECT_EQ(base::net::internal::InterceptHost("a.b.c"), "a.b.c");
  EXPECT_EQ(base::net::internal::InterceptHost("x.a.b.c"), "g.h");
}

TEST_F(FailOverIpManagerTest, InterceptorIsRemovedBeforeTheManagerGoes) {
  FailOverIpManager::GetInstance()->SetBackupHosts({{"a.test", "b.test"}});
  ASSERT_EQ(base::net::internal::InterceptHost("a.test"), "b.test");
  // Runs the manager's release function, which deletes it; the destructor takes the interceptor
  // out first.
  base::DestroyScopeSingletons();
  // A call into a destroyed manager would be a use after free.
  EXPECT_EQ(base::net::internal::InterceptHost("a.test"), "a.test");
  // A new manager starts empty and installs its interceptor again.
  auto* manager = FailOverIpManager::GetInstance();
  EXPECT_EQ(manager->InterceptHost("a.test"), "a.test");
  manager->SetBackupHosts({{"a.test", "c.test"}});
  EXPECT_EQ(base::net::internal::InterceptHost("a.test"), "c.test");
}

// The HTTP client contacts the backup host: its name is resolved, its
// certificate checked and its name sent in the Host field.
TEST_F(FailOverIpManagerTest, HttpClientReachesTheBackupHost) {
  util::file::TempDirForTest dir;
  // The certificate names b.test, so a request that still goes to a.test fails in the TLS
  // handshake even though it reaches the same peer.
  ASSERT_TRUE(
      base::net::test::MakeTestCertificates(dir.path(), "backup", "b.test"));
  ASSERT_TRUE(base::net::AddTrustedCaFile(dir.path() + "/backup_ca.pem"));
  base::net::test::TestPeer peer({"--cert", dir.path() + "/backup_cert.pem",
                                  "--key", dir.path() + "/backup_key.pem"});
  ASSERT_GT(peer.port(), 0) << "HTTPS peer did not start";
  // The peer's port is known only at run time, and the Host field carries it because it is not the
  // default HTTPS port.
  const std::string port = std::to_string(peer.port());

  const struct {
    const char* name;
    FailOverIpManager::BackupHostTable backup;
    const char* host;
    int32_t status;
    // Empty when the request is expected to fail, as there is then no response body to search.
    std::string host_field;
  } cases[] = {
      {"backup host replaces the host",
       {{"a.test", "b.test"}},
       "a.test",
       200,
       "Host: b.test:" + port},
      {"an empty replacement keeps the host",
       {{"b.test", ""}},
       "b.test",
       200,
       "Host: b.test:" + port},
      // Without the mapping the peer's certificate does not name a.test.
      {"no mapping", {}, "a.test", base::net::kHttpNetworkError, ""},
  };
  auto looper = base::threading::LooperThread::Create("fail-over-test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailOverIpManager::GetInstance()->SetBackupHosts(c.backup);
    base::net::test::RecordingDelegate delegate;
    // With a resolver of its own the client does not depend on real DNS, where names under .test
    // do not exist.
    auto client = base::net::CreateHttpClientWithHostResolver(
        looper, &delegate,
        std::make_shared<base::net::test::LoopbackResolver>());
    // The path "/headers" returns the request's header fields in the body, which is how the Host
    // field that was sent can be checked below.
    ASSERT_TRUE(client->Execute(
        base::net::CreateHttpRequest(peer.Url("/headers", c.host, true),
                                     base::net::HttpMethod::kGet, false)));
    ASSERT_TRUE(delegate.WaitForCompletions());
    const auto result = delegate.TakeResult();
    EXPECT_EQ(result.status, c.status);
    if (!c.host_field.empty()) {
      EXPECT_NE(result.body.find(c.host_field), std::string::npos)
          << result.body;
    }
  }
}

// Readers of both tables run while a writer keeps replacing them; every
// answer is one complete table's, never a mix. Run under TSan too.
TEST_F(FailOverIpManagerTest, ReadersAndAWriterShareBothTables) {
  auto* manager = FailOverIpManager::GetInstance();
  // Each table gives host.rw.test a different answer: two addresses by rule, three by exact entry,
  // or none. A vector mixed from two tables would therefore equal none of the accepted lists.
  const FailOverIpManager::FailOverTable tables[] = {
      {{"*.rw.test", {"1.0.0.1", "1.0.0.2"}}},
      {{"host.rw.test", {"2.0.0.1", "2.0.0.2", "2.0.0.3"}}},
      {},
  };
  const FailOverIpManager::BackupHostTable backups[] = {
      {{"host.rw.test", "one.test"}},
      {{"host.rw.test", "two.test"}, {"x.test", "y.test"}},
      {},
  };
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      // The bound ends a reader by itself; `stop` ends it earlier once the writer is done.
      for (int n = 0; n < 20000 && !stop.load(); ++n) {
        const Strings ips = Addresses(manager->GetFailOverIp("host.rw.test"));
        if (!(ips.empty() || ips == Strings{"1.0.0.1", "1.0.0.2"} ||
              ips == Strings{"2.0.0.1", "2.0.0.2", "2.0.0.3"})) {
          ++bad;
        }
        const std::string host =
            base::net::internal::InterceptHost("host.rw.test");
        // The host's own name is a valid answer too, because the third backup table is empty.
        if (host != "one.test" && host != "two.test" && host != "host.rw.test")
          ++bad;
      }
    });
  }
  for (int n = 0; n < 3000; ++n) {
    manager->LoadFailOverIp(tables[n % 3]);
    manager->SetBackupHosts(backups[n % 3]);
    // 3 and 7 share no factor, so the clearing falls after each of the tables in turn: n = 0
    // clears table 0, n = 7 table 1 and n = 14 table 2.
    if (n % 7 == 0)
      manager->ClearFailOverIp();
  }
  stop = true;
  // The readers use locals of this test by reference, so they must end before it returns; `bad` is
  // final from here on.
  for (auto& reader : readers)
    reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// A writer that waits holds back readers that come after it.
TEST(FailOverRwLockTest, AWaitingWriterHoldsBackNewReaders) {
  RwLock lock;
  // Held until the end of the polling, so that the writer has to wait in lock().
  lock.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    std::unique_lock<RwLock> guard(lock);
    written = true;
  });
  bool held_back = false;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Nothing signals that the writer has started to wait, so readers are tried until one is
  // refused. The deadline ends the loop for a lock that never refuses them.
  while (!held_back && std::chrono::steady_clock::now() < deadline) {
    if (lock.try_lock_shared()) {
      // Given back at once, so that the first shared hold is the one thing that blocks the writer.
      lock.unlock_shared();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } else {
      held_back = true;
    }
  }
  // Not fatal on purpose of the steps below: returning here would destroy a thread that is still
  // joinable, which terminates the process.
  EXPECT_TRUE(held_back);
  EXPECT_FALSE(written.load());
  // Must come before the join; the writer cannot get the lock while this shared hold exists, and
  // the join would not return.
  lock.unlock_shared();
  writer.join();
  EXPECT_TRUE(written.load());
  // Free again for readers.
  ASSERT_TRUE(lock.try_lock_shared());
  // Pairs with the successful try above, so the lock is free when it is destroyed.
  lock.unlock_shared();
}

}  // namespace
}  // namespace fail_over_ip_manager_test
}  // namespace kevda::net::fail_over
