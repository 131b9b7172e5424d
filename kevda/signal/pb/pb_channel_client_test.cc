#include "kevda/signal/pb/pb_channel_client.h"

#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "base/threading/looper.h"
#include "kevda/signal/pb_channel_impl.h"

namespace kevda::signal {
namespace pb_channel_client_test {
namespace {

class RefusingConnection : public PbConnection {
 public:
  int32_t Connect() override { return kConnectRefused; }
  void Disconnect() override {}
  bool Send(const std::string&) override { return false; }
};

// A client whose framed connection refuses to start.
class RefusedClient : public PbChannelClientImpl {
 public:
  using PbChannelClientImpl::PbChannelClientImpl;

 protected:
  std::unique_ptr<PbConnection> MakeConnection(
      std::shared_ptr<kevda::net::ConnectionBuilder>) override {
    return std::make_unique<RefusingConnection>();
  }
};

class States : public PbChannelClient::Delegate {
 public:
  void OnStateChange(ChannelState state) override { states.push_back(state); }
  bool OnIncomingData(uint32_t,
                      uint32_t,
                      const std::string&,
                      const std::string&,
                      const std::string&) override {
    return true;
  }
  int32_t OnConnectionCheck(int32_t,
                            const std::string&,
                            const std::string&,
                            const std::tm&) override {
    return 0;
  }
  std::vector<ChannelState> states;
};

void RunOnLooper(std::function<void()> task) {
  auto looper = base::threading::LooperThread::Create("pb-client-test");
  std::promise<void> done;
  looper->PostTask(FROM_HERE, [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

TEST(PbChannelClientTest, AConnectionThatRefusesToStartEndsTheAttempt) {
  RunOnLooper([] {
    States states;
    RefusedClient client("h", 1, &states, nullptr, 3, nullptr, nullptr);
    EXPECT_FALSE(client.Connect(AuthInfo(), DeviceInfo()));
    // Told, so the owner can try again; not left connecting for good.
    EXPECT_EQ(client.GetState(), kChannelDisconnected);
    EXPECT_EQ(client.GetErrorCode(), kChannelErrStartFailed);
    EXPECT_EQ(states.states, (std::vector<ChannelState>{-1}));
    EXPECT_FALSE(client.Disconnect());
  });
}

TEST(PbChannelClientTest, ANeverConnectedClientHasNothingToClose) {
  RunOnLooper([] {
    States states;
    PbChannelClientImpl client("h", 1, &states, nullptr, 3, nullptr, nullptr);
    EXPECT_FALSE(client.Disconnect());
    EXPECT_EQ(client.GetErrorCode(), 0);
    EXPECT_TRUE(states.states.empty());
    // Without a connection the frame is refused by the connection.
    EXPECT_FALSE(client.Send("c", "m", "", "mod"));
    EXPECT_EQ(client.GetLastPongTime(), 0u);
    EXPECT_TRUE(client.GetAuthResult().empty());
  });
}

class ChannelDelegate : public ChannelClient::Delegate {
 public:
  void OnStateChange(ChannelState) override { ++calls; }
  bool OnIncomingData(int32_t,
                      int32_t,
                      const std::string&,
                      const std::string&,
                      const std::string&) override {
    ++calls;
    return true;
  }
  int32_t HandleSSLVerify(int32_t,
                          const std::string&,
                          const std::string&,
                          const std::tm&) override {
    ++calls;
    return 7;
  }
  int calls = 0;
};

TEST(PbChannelImplTest, OwnStateIdsAndCertificateQuestions) {
  RunOnLooper([] {
    ChannelDelegate delegate;
    PbChannelImpl channel("h", 1, 42, &delegate, nullptr, 3, nullptr, nullptr);
    EXPECT_EQ(channel.GetState(), -1);
    EXPECT_EQ(channel.GetChannelId(), 42u);
    const std::string a = channel.GenerateMsgId();
    const std::string b = channel.GenerateMsgId();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, b);
    const std::tm when{};
    EXPECT_EQ(channel.OnConnectionCheck(20, "s", "i", when), 7);
    channel.ResetDelegate();
    EXPECT_EQ(channel.OnConnectionCheck(20, "s", "i", when), 0);
    EXPECT_EQ(delegate.calls, 1);
  });
}

}  // namespace
}  // namespace pb_channel_client_test
}  // namespace kevda::signal
