#include "kevda/services/chat_input_quick_bar/chat_input_quick_bar_biz_service_impl.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/services/agent_skill/agent_runtime_fixture_for_test.h"

namespace kevda::test {
namespace {

using chat_input_quick_bar::ChatInputQuickBarBizServiceImpl;
using chat_input_quick_bar::ChatInputQuickBarPinOperationResult;

constexpr char kOperationPath[] = "api/agent/skill/operation";
constexpr char kPinFile[] = "skills_pin_info_zkv_file";
constexpr char kOk[] =
    R"({"body": {"code": 200, "msg": "ok", "data": {"operationList":
        [{"skillId": "s-server", "pinned": true, "pinnedIndex": 0}],
        "sequenceId": 9}}})";
constexpr char kBusyReply[] = R"({"body": {"code": 500, "msg": "busy"}})";

struct PinAnswer {
  std::mutex mutex;
  std::condition_variable cv;
  int calls = 0;
  ChatInputQuickBarPinOperationResult result;

  ChatInputQuickBarBizService::PinOperationCallback Callback() {
    return [this](const ChatInputQuickBarPinOperationResult r) {
      std::lock_guard lock(mutex);
      ++calls;
      result = r;
      cv.notify_all();
    };
  }
  bool Wait(int count = 1) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(20),
                       [&] { return calls >= count; });
  }
};

class RecordingListener : public ChatInputQuickBarPushBizListener {
 public:
  void ReceiveQuickBarPushMsg(const QuickBarPushMsgInfo info) override {
    pushes.push_back(info.sequenceId);
    if (on_push)
      on_push();
  }
  void SyncPinInfoSuccessCallback() override { ++synced; }

  std::vector<int64_t> pushes;
  std::atomic<int> synced{0};
  std::function<void()> on_push;
};

class ConnectedNetwork : public util::networkinfo::INetworkInfo {
 public:
  util::networkinfo::NetworkType GetNetworkType() const override {
    return util::networkinfo::kNetworkTypeWifi;
  }
  bool IsConnected() const override { return true; }
  bool IsAvailable() const override { return true; }
  bool HasDetail() const override { return false; }
  int32_t GetInterfaceIndex() const override { return 0; }
  int32_t GetIPStack() const override { return 1; }
};

QuickBarPinOperationListData Change(int64_t sequence) {
  QuickBarPinOperationListData data;
  data.operationList.push_back({"s1", true, 2});
  data.sequenceId = sequence;
  return data;
}

class QuickBarTest : public AgentRuntimeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(Start());
    OnMain([this] {
      service_ = dynamic_cast<ChatInputQuickBarBizServiceImpl*>(
          QueryChatInputQuickBarBizService());
    });
    ASSERT_NE(service_, nullptr);
  }

  // Sends `data` and waits for its answer.
  ChatInputQuickBarPinOperationResult Send(QuickBarPinOperationListData data) {
    PinAnswer answer;
    OnMain([&] {
      service_->AsyncPinOperationRequest(std::move(data), answer.Callback());
    });
    EXPECT_TRUE(answer.Wait());
    std::lock_guard lock(answer.mutex);
    return answer.result;
  }

  base::json::JsonValue Cached() {
    base::json::JsonValue value;
    const std::string text = StoredText(PrefsFile(kPinFile), "skills_pin_info");
    value.ParseFromJson(text, text.size());
    return value;
  }

  ChatInputQuickBarBizServiceImpl* service_ = nullptr;
};

TEST_F(QuickBarTest, SuccessIsCode200AndCachesTheServerState) {
  Script({{kOperationPath, kOk}});
  const ChatInputQuickBarPinOperationResult result = Send(Change(4));
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.code, 200);
  const std::vector<base::json::JsonValue> bodies = BodiesTo(kOperationPath);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["sequenceId"].AsInteger(), 4);
  EXPECT_EQ(bodies[0]["operationList"][0]["skillId"].AsString(), "s1");
  EXPECT_EQ(bodies[0]["operationList"][0]["pinnedIndex"].AsInteger(), 2);
  EXPECT_FALSE(bodies[0].Contain("need_sync"));
  const base::json::JsonValue cached = Cached();
  EXPECT_EQ(cached["sequenceId"].AsInteger(), 9);
  EXPECT_FALSE(cached.Contain("need_sync"));

  // Nothing is pending: the switch on, a sync finds no flag and sends
  // nothing.
  OnMain([&] {
    service_->SetEnablePinCache(true);
    service_->SyncPinIfNeed(0);
    const QuickBarPinOperationListData read = service_->GetCachePinInfo();
    EXPECT_EQ(read.sequenceId, 9);
    ASSERT_EQ(read.operationList.size(), 1u);
    EXPECT_EQ(read.operationList[0].skillId, "s-server");
  });
  EXPECT_TRUE(WaitForLog("no contain need_sync"));
  EXPECT_EQ(BodiesTo(kOperationPath).size(), 1u);
}

TEST_F(QuickBarTest, FailedChangeIsPendingAndResentUnlessOutdated) {
  const struct {
    const char* name;
    int64_t seq_id;
    bool resent;
  } cases[] = {
      {"equal sequence id resends", 5, true},
      {"older sequence id resends", 3, true},
      {"newer sequence id drops", 6, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_.ClearRequests();
    Script({{kOperationPath, kBusyReply}});
    const ChatInputQuickBarPinOperationResult failed = Send(Change(5));
    EXPECT_FALSE(failed.success);
    EXPECT_EQ(failed.code, 500);
    EXPECT_EQ(failed.message, "busy");
    EXPECT_TRUE(Cached()["need_sync"].AsBoolean());

    RecordingListener listener;
    Script({{kOperationPath, kOk}});
    OnMain([&] {
      service_->AddChatInputQuickBarPushBizListener(&listener);
      service_->SetEnablePinCache(true);
      service_->SyncPinIfNeed(c.seq_id);
    });
    if (c.resent) {
      ASSERT_TRUE(base::threading::test::WaitUntil(
          [&] { return listener.synced.load() == 1; }, 20000));
      const std::vector<base::json::JsonValue> bodies =
          BodiesTo(kOperationPath);
      ASSERT_EQ(bodies.size(), 2u);
      // The resend is the cached text itself, flag included.
      EXPECT_TRUE(bodies[1]["need_sync"].AsBoolean());
      EXPECT_EQ(bodies[1]["sequenceId"].AsInteger(), 5);
      const base::json::JsonValue cached = Cached();
      EXPECT_EQ(cached["sequenceId"].AsInteger(), 9);
      EXPECT_TRUE(cached.Contain("need_sync"));
      EXPECT_FALSE(cached["need_sync"].AsBoolean());
    } else {
      OnMain([] {});
      EXPECT_EQ(BodiesTo(kOperationPath).size(), 1u);
      EXPECT_FALSE(Cached()["need_sync"].AsBoolean());
      EXPECT_EQ(listener.synced.load(), 0);
    }
    OnMain([&] {
      service_->RemoveChatInputQuickBarPushBizListener(&listener);
      service_->SetEnablePinCache(false);
    });
  }
}

TEST_F(QuickBarTest, SwitchOffGatesOnlyTheReaders) {
  Script({{kOperationPath, kBusyReply}});
  Send(Change(1));
  EXPECT_TRUE(Cached()["need_sync"].AsBoolean());
  OnMain([&] {
    const QuickBarPinOperationListData read = service_->GetCachePinInfo();
    EXPECT_EQ(read.sequenceId, 0);
    EXPECT_TRUE(read.operationList.empty());
    service_->SyncPinIfNeed(0);
  });
  EXPECT_TRUE(WaitForLog("enable_pin_cache_ is false,GetCachePinInfo fail"));
  EXPECT_TRUE(WaitForLog("enable_pin_cahce is false,SyncPinIfNeed fail"));
  EXPECT_EQ(BodiesTo(kOperationPath).size(), 1u);
}

TEST_F(QuickBarTest, PushesOfType13ReachListenersWhenTheIdIsAnInteger) {
  RecordingListener first;
  RecordingListener second;
  OnMain([&] {
    service_->AddChatInputQuickBarPushBizListener(&first);
    service_->AddChatInputQuickBarPushBizListener(&first);
    service_->AddChatInputQuickBarPushBizListener(&second);
  });
  const struct {
    uint32_t type;
    const char* content;
  } pushes[] = {
      {13, R"({"sequenceId": 77})"},
      {13, R"({"sequenceId": "123"})"},
      {13, "not json"},
  };
  for (const auto& p : pushes)
    PushThroughService(p.type, p.content);
  EXPECT_EQ(first.pushes, std::vector<int64_t>{77});
  EXPECT_EQ(second.pushes, std::vector<int64_t>{77});
  EXPECT_TRUE(WaitForLog("chat input quick bar push data is error"));
  OnMain([&] {
    service_->RemoveChatInputQuickBarPushBizListener(&first);
    service_->RemoveChatInputQuickBarPushBizListener(&second);
  });
}

TEST_F(QuickBarTest, ListenerRemovingItselfOrAnotherDuringAPushKeepsTheWalk) {
  // Listeners are walked in pointer order; whichever of the two comes first
  // removes both itself and the other, which must then not be called.
  RecordingListener listeners[2];
  for (RecordingListener& listener : listeners) {
    listener.on_push = [&] {
      for (RecordingListener& l : listeners)
        service_->RemoveChatInputQuickBarPushBizListener(&l);
    };
  }
  OnMain([&] {
    for (RecordingListener& listener : listeners)
      service_->AddChatInputQuickBarPushBizListener(&listener);
  });
  PushThroughService(13, R"({"sequenceId": 1})");
  EXPECT_EQ(listeners[0].pushes.size() + listeners[1].pushes.size(), 1u);
  PushThroughService(13, R"({"sequenceId": 2})");
  EXPECT_EQ(listeners[0].pushes.size() + listeners[1].pushes.size(), 1u);
}

TEST_F(QuickBarTest, NetworkReturnResendsAPendingChange) {
  // Registered by OnInit: a second registration is refused.
  EXPECT_FALSE(util::networkinfo::AddNetworkListener(service_));
  Script({{kOperationPath, kBusyReply}});
  Send(Change(2));
  Script({{kOperationPath, kOk}});
  RecordingListener listener;
  OnMain([&] {
    service_->AddChatInputQuickBarPushBizListener(&listener);
    service_->SetEnablePinCache(true);
  });
  ConnectedNetwork network;
  // As the network adapter calls it: from its own thread.
  std::thread adapter([&] { service_->OnConnectivityChanged(&network); });
  adapter.join();
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return listener.synced.load() == 1; }, 20000));
  EXPECT_EQ(BodiesTo(kOperationPath).size(), 2u);
  OnMain([&] { service_->RemoveChatInputQuickBarPushBizListener(&listener); });
}

TEST_F(QuickBarTest, AccountSwitchWritesToTheNewAccountsFile) {
  Script({{kOperationPath, kOk}});
  Send(Change(1));
  const std::string first_file = PrefsFile(kPinFile);
  const std::string first = StoredText(first_file, "skills_pin_info");
  ASSERT_FALSE(first.empty());

  // Another account signs in without a sign-out in between.
  Login("u2");
  const std::string second_file = PrefsFile(kPinFile);
  ASSERT_NE(second_file, first_file);
  Script({{kOperationPath, kBusyReply}});
  Send(Change(3));
  EXPECT_EQ(StoredText(first_file, "skills_pin_info"), first);
  base::json::JsonValue second;
  const std::string text = StoredText(second_file, "skills_pin_info");
  ASSERT_EQ(second.ParseFromJson(text, text.size()), 0) << text;
  EXPECT_EQ(second["sequenceId"].AsInteger(), 3);
  EXPECT_TRUE(second["need_sync"].AsBoolean());
}

}  // namespace
}  // namespace kevda::test
