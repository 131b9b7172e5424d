#include "kevda/signal/pb/channel_data_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/signal/signal_packet_statistics.h"
#include "kevda/signal/signal_service.h"
#include "kevda/signal/signal_test_peers_for_test.h"

namespace kevda::signal {
namespace channel_data_sender_test {
namespace {

using base::future::FutureState;
using base::threading::test::WaitUntil;
using Reply = std::shared_ptr<PbRspPacket>;

// The service as the sender sees it: a state, message ids and a wire that
// records what it was given (or refuses it).
class WireService : public SignalService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
  void SetTcpServerInfo(const std::string&, int, bool) override {}
  void SetQuicServerInfo(const std::string&, int, bool) override {}
  std::string GetServerIp() override { return "127.0.0.1"; }
  std::string GetCurrentDomain() override { return ""; }
  ReplyFuture SendRequest(std::shared_ptr<PbReqPacket>,
                          uint64_t,
                          const base::Location&) override {
    return ReplyFuture();
  }
  bool CancelRequest(const ReplyFuture&) override { return false; }
  bool Subscribe(SubscribeScope*,
                 const std::vector<std::string>&,
                 Subscriber*) override {
    return false;
  }
  bool Unsubscribe(Subscriber*) override { return false; }
  bool AddListener(Listener*) override { return false; }
  bool RemoveListener(Listener*) override { return false; }
  SignalState GetState() override { return state.load(); }
  SignalError GetLastError() override { return 0; }
  std::string GetLastErrorMessage() override { return ""; }
  std::string MakeRandomId() override {
    return "id-" + std::to_string(++next_id);
  }
  bool SendData(std::shared_ptr<PbPacket> packet) override {
    if (refuse.load() || state.load() != kConnected)
      return false;
    std::lock_guard<std::mutex> lock(mutex);
    sent.push_back(packet->msg_id);
    return true;
  }
  void Reconnect() override {}
  void Disconnect(ReasonCode) override {}

  std::vector<std::string> Sent() {
    std::lock_guard<std::mutex> lock(mutex);
    return sent;
  }

  std::atomic<SignalState> state{kDisconnected};
  std::atomic<bool> refuse{false};
  std::atomic<int> next_id{0};
  std::mutex mutex;
  std::vector<std::string> sent;
};

class SenderTest : public ::testing::Test {
 protected:
  SenderTest()
      : service_(std::make_shared<WireService>()),
        sender_(std::make_shared<ChannelDataSenderImpl>(service_)) {}

  ChannelSender::ReplyFuture Send(uint64_t timeout_ms,
                                  const std::string& cmd = "c") {
    return sender_->Send(std::make_shared<PbReqPacket>(cmd, "m", "body"),
                         timeout_ms, FROM_HERE);
  }
  static bool Done(const ChannelSender::ReplyFuture& f, uint64_t ms = 3000) {
    return WaitUntil([&] { return f.IsReady(); }, ms);
  }

  std::shared_ptr<WireService> service_;
  std::shared_ptr<ChannelDataSenderImpl> sender_;
};

TEST_F(SenderTest, APendingRequestEndsWith208WhenNeverConnected) {
  auto future = Send(100);
  EXPECT_EQ(ChannelDataSenderTestPeer::PendingCount(*sender_), 1u);
  ASSERT_TRUE(Done(future));
  EXPECT_EQ(future.GetState(), FutureState::kTimeout);
  const Reply& reply = future.GetValue();
  EXPECT_EQ(reply->status, 208u);
  EXPECT_EQ(reply->message, "waiting to connect until timeout");
  EXPECT_EQ(reply->msg_id, "");
  EXPECT_TRUE(WaitUntil(
      [&] { return ChannelDataSenderTestPeer::PendingCount(*sender_) == 0; }));
}

TEST_F(SenderTest, ContinueSendsPendingAndASilentPeerGivesStatusOne) {
  auto future = Send(150);
  service_->state = kConnected;
  sender_->Continue();
  ASSERT_EQ(service_->Sent().size(), 1u);
  EXPECT_EQ(ChannelDataSenderTestPeer::PendingCount(*sender_), 0u);
  ASSERT_TRUE(Done(future));
  EXPECT_EQ(future.GetValue()->status, 1u);
  EXPECT_EQ(future.GetValue()->msg_id, service_->Sent()[0]);
  EXPECT_TRUE(WaitUntil(
      [&] { return ChannelDataSenderTestPeer::InFlightCount(*sender_) == 0; }));
}

TEST_F(SenderTest, ARefusedHandOverStaysPendingUnderItsId) {
  service_->state = kConnected;
  service_->refuse = true;
  auto future = Send(2000);
  EXPECT_EQ(ChannelDataSenderTestPeer::PendingCount(*sender_), 1u);
  EXPECT_EQ(ChannelDataSenderTestPeer::InFlightCount(*sender_), 0u);
  sender_->Continue();
  EXPECT_EQ(ChannelDataSenderTestPeer::PendingCount(*sender_), 1u);
  service_->refuse = false;
  sender_->Continue();
  ASSERT_EQ(service_->Sent().size(), 1u);
  // The id taken by the first attempt is kept.
  EXPECT_EQ(service_->Sent()[0], "id-1");
  auto reply = std::make_shared<PbRspPacket>("c", "ok", "id-1", 0);
  EXPECT_TRUE(sender_->HandleIncomingData(reply));
  ASSERT_TRUE(Done(future));
  EXPECT_EQ(future.GetValue(), reply);
  EXPECT_FALSE(future.GetValue()->cost_time.empty());
  EXPECT_FALSE(sender_->HandleIncomingData(reply));
}

TEST_F(SenderTest, ContinueDropsRequestsNobodyWaitsFor) {
  Send(60000);  // the future is dropped at once
  Send(60000);
  ASSERT_EQ(ChannelDataSenderTestPeer::PendingCount(*sender_), 2u);
  sender_->Continue();
  EXPECT_EQ(ChannelDataSenderTestPeer::PendingCount(*sender_), 0u);
  EXPECT_TRUE(service_->Sent().empty());
}

TEST_F(SenderTest, ChannelCloseAnswersInFlightAndPendingOnlyWhenCleared) {
  service_->state = kConnected;
  auto first = Send(60000);
  auto second = Send(60000);
  service_->state = kDisconnected;
  auto pending = Send(60000);
  sender_->HandleChannelClose(false);
  ASSERT_TRUE(Done(first));
  ASSERT_TRUE(Done(second));
  EXPECT_EQ(first.GetValue()->status, 210u);
  EXPECT_EQ(first.GetValue()->msg_id, "id-1");
  EXPECT_EQ(second.GetValue()->msg_id, "id-2");
  EXPECT_FALSE(pending.IsReady());
  sender_->HandleChannelClose(true);
  ASSERT_TRUE(Done(pending));
  EXPECT_EQ(pending.GetValue()->status, 210u);
  EXPECT_EQ(pending.GetValue()->msg_id, "");
}

TEST_F(SenderTest, CancelRemovesOnlyWhatTheSenderHolds) {
  service_->state = kConnected;
  auto future = Send(60000);
  EXPECT_TRUE(sender_->Cancel(future));
  EXPECT_EQ(future.GetState(), FutureState::kCancelled);
  EXPECT_EQ(ChannelDataSenderTestPeer::InFlightCount(*sender_), 0u);
  EXPECT_FALSE(sender_->Cancel(future));
  base::threading::Promise<Reply> stranger;
  EXPECT_FALSE(sender_->Cancel(stranger.GetFuture()));
}

TEST_F(SenderTest, AGoneServiceQueuesEveryRequest) {
  service_->state = kConnected;
  std::weak_ptr<WireService> weak = service_;
  service_.reset();
  ASSERT_TRUE(weak.expired());
  auto future = Send(100);
  EXPECT_EQ(ChannelDataSenderTestPeer::PendingCount(*sender_), 1u);
  ASSERT_TRUE(Done(future));
  EXPECT_EQ(future.GetValue()->status, 208u);
}

}  // namespace
}  // namespace channel_data_sender_test
}  // namespace kevda::signal
