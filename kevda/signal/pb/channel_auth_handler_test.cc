#include "kevda/signal/pb/channel_auth_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "google/protobuf/stubs/logging.h"
#include "kevda/framework/runtime/runtime_hooks.h"
#include "kevda/signal/pb/proto/conn_common.pb.h"

namespace kevda::signal {
namespace channel_auth_handler_test {
namespace {

namespace pb = vrpc::tavelin::conn_common;

class Client : public ChannelAuthHandler::Client {
 public:
  int SendAuthData(const std::string& body, const std::string& cmd) override {
    sent.push_back({cmd, body});
    return send_code;
  }
  void OnAuthDone(AuthResult info) override {
    ++done;
    result = std::move(info);
  }
  void OnAuthFailed(ChannelErrCode code, const std::string& message) override {
    failures.push_back({code, message});
  }
  int send_code = 0;
  std::vector<std::pair<std::string, std::string>> sent;
  int done = 0;
  AuthResult result;
  std::vector<std::pair<ChannelErrCode, std::string>> failures;
};

std::shared_ptr<const AuthInfo> Auth() {
  auto auth = std::make_shared<AuthInfo>();
  auth->uid = "u1";
  auth->token = "tok";
  auth->source = "web";
  auth->env_name = "env";
  return auth;
}

std::shared_ptr<const DeviceInfo> Device() {
  auto d = std::make_shared<DeviceInfo>();
  d->app_version = "1.2.3";
  d->device_id = "dev";
  d->uskey = "usk";
  d->bus_params_md5 = "md5";
  d->x_device_id = "x36";
  d->lorvid36 = "x36";
  return d;
}

std::string Reply(int32_t code,
                  const std::string& message,
                  uint64_t timestamp,
                  const std::string& ip) {
  pb::AuthBindRsp rsp;
  rsp.set_code(code);
  rsp.set_message(message);
  rsp.set_timestamp(timestamp);
  rsp.set_client_ip(ip);
  return rsp.SerializeAsString();
}

class ChannelAuthHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = MutableRuntimeHooks().set_event_default_param;
    MutableRuntimeHooks().set_event_default_param =
        [](const std::string& key, const std::string& value) {
          Defaults().push_back(key + "=" + value);
        };
    Defaults().clear();
  }
  void TearDown() override {
    MutableRuntimeHooks().set_event_default_param = saved_;
  }
  static std::vector<std::string>& Defaults() {
    static std::vector<std::string> defaults;
    return defaults;
  }

  Client client_;
  ChannelAuthHandlerImpl handler_{Auth(), Device(), &client_};
  decltype(RuntimeHooks::set_event_default_param) saved_ = nullptr;
};

TEST_F(ChannelAuthHandlerTest, APlainConnectionSendsTheBindAtOnce) {
  handler_.Start(false);
  ASSERT_EQ(client_.sent.size(), 1u);
  EXPECT_EQ(client_.sent[0].first, "auth-bind");
  pb::AuthBindReq req;
  ASSERT_TRUE(req.ParseFromString(client_.sent[0].second));
  EXPECT_EQ(req.biz_id(), "tavelin");
  EXPECT_EQ(req.auth_info().uid(), "u1");
  EXPECT_EQ(req.auth_info().token(), "tok");
  EXPECT_EQ(req.auth_info().source(), "web");
  EXPECT_EQ(req.env_name(), "env");
  EXPECT_FALSE(req.has_container_info());
  EXPECT_EQ(req.force_token(), "");
  EXPECT_EQ(req.device_info().app_version(), "1.2.3");
  EXPECT_EQ(req.device_info().uskey(), "usk");
  EXPECT_EQ(req.device_info().x_device_id(), "x36");
  EXPECT_EQ(req.device_info().h38(), "");
  EXPECT_EQ(handler_.GetState(), ChannelAuthHandler::kWaitAuthBindResponse);
  handler_.OnTlsConnected();
  EXPECT_EQ(client_.sent.size(), 1u);
}

TEST_F(ChannelAuthHandlerTest, TlsWaitsForTheHandshakeWhicheverComesFirst) {
  handler_.Start(true);
  EXPECT_TRUE(client_.sent.empty());
  handler_.OnTlsConnected();
  EXPECT_EQ(client_.sent.size(), 1u);

  // The base connection reports the handshake before the connection: the
  // report is kept for Start, and a second one does nothing.
  Client early;
  ChannelAuthHandlerImpl handler(Auth(), Device(), &early);
  handler.OnTlsConnected();
  EXPECT_TRUE(early.sent.empty());
  handler.Start(true);
  EXPECT_EQ(early.sent.size(), 1u);
  handler.OnTlsConnected();
  EXPECT_EQ(early.sent.size(), 1u);
}

TEST_F(ChannelAuthHandlerTest, AnAcceptedReplyReportsOnceWithTheTimestamp) {
  handler_.Start(false);
  handler_.OnReceiveBuffer(0, Reply(0, "", 1700000000123, "MV-ip"));
  EXPECT_EQ(client_.done, 1);
  EXPECT_EQ(client_.result.at("time_stamp"), "1700000000123");
  EXPECT_EQ(Defaults(), (std::vector<std::string>{"MV996=MV-ip"}));
  EXPECT_EQ(handler_.GetState(), ChannelAuthHandler::kDone);
  // A good reply outside the wait reports nothing.
  handler_.OnReceiveBuffer(0, Reply(0, "", 1, ""));
  EXPECT_EQ(client_.done, 1);
}

TEST_F(ChannelAuthHandlerTest, FailuresReachTheClientOnceWithTheirCodes) {
  google::protobuf::LogSilencer quiet;
  struct Case {
    const char* name;
    int32_t status;
    std::string body;
    int send_code;
    ChannelErrCode code;
    std::string message;
  };
  const Case cases[] = {
      {"refused token", 0, Reply(41103, "token invalid", 0, ""), 0, 41103,
       "token invalid"},
      {"head status", 500, "", 0, 500, "server channel error"},
      {"unparsable body", 0, "\xff\xff", 0, 151, ""},
      {"send refused", 0, "", 249, 249, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    client.send_code = c.send_code;
    ChannelAuthHandlerImpl handler(Auth(), Device(), &client);
    handler.Start(false);
    if (c.send_code == 0)
      handler.OnReceiveBuffer(c.status, c.body);
    ASSERT_EQ(client.failures.size(), 1u);
    EXPECT_EQ(client.failures[0].first, c.code);
    EXPECT_EQ(client.failures[0].second, c.message);
    EXPECT_EQ(client.done, 0);
    EXPECT_EQ(handler.GetState(), ChannelAuthHandler::kError);
  }
}

TEST_F(ChannelAuthHandlerTest, StateNames) {
  EXPECT_STREQ(ChannelAuthHandlerImpl::StateName(0x40000001),
               "WaitAuthBindResponse");
  EXPECT_STREQ(ChannelAuthHandlerImpl::StateName(0x40000000), "Wait");
  EXPECT_STREQ(ChannelAuthHandlerImpl::StateName(7), "Undefined!");
}

}  // namespace
}  // namespace channel_auth_handler_test
}  // namespace kevda::signal
