#include "kevda/net/connection_builders.h"

#include <gtest/gtest.h>

#include <memory>

#include "base/net/http_connection_strategy.h"
#include "kevda/net/httpx_connection.h"
#include "kevda/net/quic/h3_net_connection_impl.h"
#include "kevda/net/quic/quic_net_connection_impl.h"

namespace kevda::net {
namespace {

// Answers ShouldUseQuic as told and records that it was asked.
class FixedStrategy : public base::net::HttpConnectionStrategy {
 public:
  bool ShouldUseQuic(const std::string&, const std::string&) override {
    ++asked;
    return quic;
  }
  bool quic = false;
  int asked = 0;
};

enum class Made { kTcp, kH3, kRace };

Made KindOf(const std::shared_ptr<base::net::NetConnection>& connection) {
  auto http = std::dynamic_pointer_cast<base::net::HttpConnection>(connection);
  EXPECT_NE(http, nullptr) << "the pool always gets an HTTP connection";
  if (!http)
    return Made::kTcp;
  if (std::dynamic_pointer_cast<H3NetConnectionImpl>(http->connection()))
    return Made::kH3;
  if (std::dynamic_pointer_cast<HttpXConnection>(http->connection()))
    return Made::kRace;
  return Made::kTcp;
}

class BuilderTest : public ::testing::Test {
 protected:
  BuilderTest() {
    base::net::HttpConnectionStrategy::GetInstance()->InitImpl(strategy_);
  }
  ~BuilderTest() override {
    base::net::HttpConnectionStrategy::GetInstance()->InitImpl(nullptr);
  }
  std::shared_ptr<FixedStrategy> strategy_ = std::make_shared<FixedStrategy>();
  std::shared_ptr<base::net::NetConnection::Delegate> delegate_ =
      std::make_shared<base::net::NetConnection::Delegate>();
};

TEST_F(BuilderTest, HttpConnectionsByPropertiesAndStrategy) {
  struct Case {
    const char* name;
    bool https, tcp_only, direct, strategy_says, was_http3;
    Made made;
    bool asked, http3_used, httpx_used;
  } cases[] = {
      {"http never asks", false, false, true, true, false, Made::kTcp, false,
       false, false},
      {"tcp_only wins over direct", true, true, true, true, false, Made::kTcp,
       false, false, false},
      {"direct without asking", true, false, true, false, false, Made::kH3,
       false, true, true},
      {"strategy says race", true, false, false, true, false, Made::kRace, true,
       false, true},
      {"strategy says tcp", true, false, false, false, false, Made::kTcp, true,
       false, false},
      {"retry after http3", true, false, false, false, true, Made::kTcp, true,
       false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    strategy_->quic = c.strategy_says;
    strategy_->asked = 0;
    auto props = std::make_shared<base::net::HttpConnectionProperties>();
    props->host = "b.test";
    props->is_https = c.https;
    props->auto_handshake = c.https;
    props->tcp_only = c.tcp_only;
    props->http3_direct = c.direct;
    props->http3_used = c.was_http3;
    props->httpx_used = c.was_http3;
    auto builder = ConnectionBuilderImpl().CreateConnectionBuilder();
    auto connection = builder->CreateConnection(props, delegate_);
    EXPECT_EQ(KindOf(connection), c.made);
    EXPECT_EQ(strategy_->asked > 0, c.asked);
    EXPECT_EQ(props->http3_used, c.http3_used);
    EXPECT_EQ(props->httpx_used, c.httpx_used);
    EXPECT_EQ(props->max_retry_times, 3);
  }
}

// A further attempt of the pool races at once, with the HTTP/3 flag off.
TEST_F(BuilderTest, RaceHintStartsTcpAtOnce) {
  strategy_->quic = true;
  for (int64_t hint : {0, 1}) {
    SCOPED_TRACE(hint);
    auto props = std::make_shared<base::net::HttpConnectionProperties>();
    props->host = "b.test";
    props->is_https = true;
    props->race_hint = hint;
    auto connection = std::dynamic_pointer_cast<base::net::HttpConnection>(
        HttpConnectionBuilder().CreateConnection(props, delegate_));
    ASSERT_NE(connection, nullptr);
    auto race =
        std::dynamic_pointer_cast<HttpXConnection>(connection->connection());
    ASSERT_NE(race, nullptr);
    EXPECT_TRUE(props->auto_handshake);
    EXPECT_TRUE(race->config().enable_race_task);
    EXPECT_EQ(race->config().delay_race_task_time, hint ? 0 : 1000);
    EXPECT_EQ(race->config().h3_config_flag, hint == 0);
  }
}

TEST_F(BuilderTest, LongConnectionBuilderByType) {
  auto builder = ConnectionBuilder::Create(5);
  for (int32_t type : {4, 5, 6, 7}) {
    SCOPED_TRACE(type);
    auto props = std::make_shared<base::net::NetConnectionProperties>();
    props->host = "long.test";
    props->type = type;
    auto connection = builder->CreateConnection(props, delegate_);
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(std::dynamic_pointer_cast<base::net::HttpConnection>(connection),
              nullptr)
        << "never wrapped";
    EXPECT_EQ(
        std::dynamic_pointer_cast<QuicNetConnectionImpl>(connection) != nullptr,
        type == 6);
    EXPECT_EQ(props->max_retry_times, 5);
  }
}

}  // namespace
}  // namespace kevda::net
