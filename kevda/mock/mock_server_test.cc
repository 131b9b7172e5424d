#include "kevda/mock/mock_server.h"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/cgi/cgi_mocker.h"
#include "kevda/mock/mock_backend.h"
#include "kevda/mock/mock_backend_for_test.h"
#include "kevda/mock/mock_service_impl.h"
#include "kevda/mock/mock_switch.h"
#include "tests/peers/mock_backend/mock_backend_peer_for_test.h"
#include "util/deviceinfo/device_info.h"

namespace kevda::mock {
namespace {

using base::threading::LooperThread;

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string FrameHex(uint32_t type, const std::string& body) {
  return Hex(MakeMockFrame(type, body.data(), body.size()));
}

struct Received : MockServerDelegate {
  void OnReceiveMessage(uint32_t type, const std::string& body) override {
    std::lock_guard lock(mutex);
    messages.emplace_back(type, body);
  }
  std::vector<std::pair<uint32_t, std::string>> Get() {
    std::lock_guard lock(mutex);
    return messages;
  }
  std::mutex mutex;
  std::vector<std::pair<uint32_t, std::string>> messages;
};

// The main looper runs on a thread of its own as in production: the server
// is started and stopped there, as the mock service does, lives on the IO
// looper and hands what it gets to the main looper.
class MockServerTest : public test::ApiClientTest {
 protected:
  MockServerTest() : ApiClientTest(), backend_(log_.temp().Path("")) {
    startup_.is_release_version = false;
  }
  void SetUp() override {
    ASSERT_NE(backend_.port(), 0);
    SetMockBackendForTest(backend_.Address());
    ApiClientTest::SetUp();
    SetDebugAssistantMockEnabled(enable_switch_);
    ResetMockSwitchForTest();
  }
  void TearDown() override {
    StopServer();
    ApiClientTest::TearDown();
    SetMockBackendForTest(std::nullopt);
    SetDebugAssistantMockEnabled(false);
    ResetMockSwitchForTest();
  }

  void StartServer(uint64_t interval_ms) {
    OnMain([&] {
      server_ = std::make_shared<MockServer>(interval_ms);
      server_->SetDelegate(received_);
      LooperThread::IOLooper()->PostTask(
          FROM_HERE,
          [weak = std::weak_ptr<MockServer>(server_), port = backend_.port()] {
            if (auto server = weak.lock()) {
              server->SetClientInfo("test-device", "127.0.0.1", port, false);
              server->SetEnable(true);
            }
          });
    });
  }
  void StopServer() {
    OnMain([&] {
      if (!server_)
        return;
      LooperThread::IOLooper()->PostTask(
          FROM_HERE, [server = std::move(server_)]() mutable {
            server->SetEnable(false);
            server.reset();
          });
    });
  }

  // The client information frames the socket server got, by connection.
  std::vector<int64_t> InfoConnections() const {
    std::vector<int64_t> connections;
    for (const auto& frame : backend_.Frames()) {
      if (frame["type"].AsInteger() == kClientInfoMessageType)
        connections.push_back(frame["conn"].AsInteger());
    }
    return connections;
  }

  bool enable_switch_ = true;
  test::MockBackendPeer backend_;
  std::shared_ptr<Received> received_ = std::make_shared<Received>();
  // Set and let go on the main looper.
  std::shared_ptr<MockServer> server_;
};

TEST_F(MockServerTest, TheServiceAnnouncesTheClientAtStartUp) {
  ASSERT_NE(FromMain([] { return QueryMockService(); }), nullptr);
  ASSERT_TRUE(RunUntil([&] { return !InfoConnections().empty(); }));
  const auto frames = backend_.Frames();
  base::json::JsonValue info;
  const std::string body = frames[0]["body"].AsString();
  ASSERT_EQ(info.ParseFromJson(body.data(), body.size()), 0) << body;
  EXPECT_EQ(info["name"].AsString(), util::deviceinfo::GetDeviceName());
  EXPECT_EQ(info["os"].AsString(), util::deviceinfo::GetOSVersion());
  EXPECT_EQ(info["device_id"].AsString(),
            util::deviceinfo::GetUniqueDeviceId());
  // Indented, as the socket server's readers expect.
  EXPECT_NE(body.find('\n'), std::string::npos);
}

// The stored switch of an earlier run turns the layer on at the next
// start-up, with no lookup of anyone's.
TEST_F(MockServerTest, TheNextStartUpStartsTheServiceFromTheStoredSwitch) {
  PlatformLogout();
  RunMain();
  Runtime::ShutdownRuntime();
  RunMain();
  ResetMockSwitchForTest();
  StartRuntime();
  ASSERT_TRUE(RunUntil([&] { return !InfoConnections().empty(); }));
  EXPECT_TRUE(IsMockEnabled());
}

TEST_F(MockServerTest, FramesInOneChunkAreAllHandedOnAndType1IsDropped) {
  backend_.SocketScript(R"({"connections": [[")" + FrameHex(1, "keepalive") +
                        FrameHex(7, "first") + FrameHex(9, "") +
                        FrameHex(8, "second") + R"("]]})");
  StartServer(MockServer::kDefaultReconnectIntervalMs);
  ASSERT_TRUE(RunUntil([&] { return received_->Get().size() >= 3; }));
  RunMain();
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {7, "first"}, {9, ""}, {8, "second"}};
  EXPECT_EQ(received_->Get(), expected);
  EXPECT_EQ(log_.Count("[Mock] 1 "), 0u);
}

TEST_F(MockServerTest, ABurstOfSmallFramesKeepsTheConnection) {
  // Over 1 MiB in one write, each frame far below the limit.
  std::string chunk;
  const std::string body(600, 'b');
  for (int i = 0; i < 2000; ++i)
    chunk += FrameHex(5, body);
  backend_.SocketScript(R"({"connections": [[")" + chunk + R"("]]})");
  StartServer(100);
  ASSERT_TRUE(RunUntil([&] { return received_->Get().size() >= 2000; }));
  EXPECT_EQ(received_->Get().size(), 2000u);
  EXPECT_EQ(log_.Count("too many size"), 0u);
  EXPECT_EQ(InfoConnections(), std::vector<int64_t>{0});
}

TEST_F(MockServerTest, AFrameOverTheLimitEndsTheConnectionAndItReconnects) {
  std::vector<uint8_t> header = MakeMockFrame(4, nullptr, 0);
  header[4] = 0;
  header[5] = 0;
  header[6] = 0x10;  // 1 MiB of body: over the limit with its header.
  backend_.SocketScript(R"({"connections": [[")" + FrameHex(6, "before") +
                        Hex(header) + R"("], [")" + FrameHex(6, "after") +
                        R"("]]})");
  StartServer(200);
  ASSERT_TRUE(RunUntil([&] { return InfoConnections().size() >= 2; }));
  ASSERT_TRUE(RunUntil([&] { return received_->Get().size() >= 2; }));
  const std::vector<std::pair<uint32_t, std::string>> expected = {{6, "before"},
                                                                  {6, "after"}};
  EXPECT_EQ(received_->Get(), expected);
  EXPECT_GE(log_.Count("too many size"), 1u);
  EXPECT_EQ(InfoConnections(), (std::vector<int64_t>{0, 1}));
}

TEST(MockFrameTest, ZeroLengthIsTheBareHeader) {
  EXPECT_EQ(Hex(MakeMockFrame(200, nullptr, 0)), "c800000000000000");
  EXPECT_EQ(Hex(MakeMockFrame(0x01020304, "ab", 2)), "04030201020000006162");
}

// Release runs and builds that name no backend have no mock layer at all.
struct OffCase {
  const char* name;
  bool release;
  bool backend;
  bool stored_switch;
};

class MockLayerOffTest : public test::ApiClientTest,
                         public ::testing::WithParamInterface<OffCase> {
 protected:
  // The main looper on a thread of its own, as in production.
  MockLayerOffTest() : ApiClientTest(), backend_(log_.temp().Path("")) {
    startup_.is_release_version = GetParam().release;
  }
  void SetUp() override {
    SetMockBackendForTest(GetParam().backend ? backend_.Address()
                                             : std::string());
    ApiClientTest::SetUp();
    SetDebugAssistantMockEnabled(GetParam().stored_switch);
    ResetMockSwitchForTest();
  }
  void TearDown() override {
    ApiClientTest::TearDown();
    SetMockBackendForTest(std::nullopt);
    SetDebugAssistantMockEnabled(false);
    ResetMockSwitchForTest();
  }
  test::MockBackendPeer backend_;
};

TEST_P(MockLayerOffTest, NoServiceNoMockerNoConnection) {
  EXPECT_FALSE(IsMockEnabled());
  EXPECT_EQ(FromMain([] { return QueryMockService(); }), nullptr);
  EXPECT_FALSE(FromMain([] { return CreateCgiMocker(); }));
  // Give a connection the time it would take on loopback.
  base::threading::test::WaitUntil([] { return false; }, 300);
  RunMain();
  EXPECT_TRUE(backend_.Frames().empty());
  EXPECT_TRUE(backend_.Exchanges().empty());
  EXPECT_EQ(log_.Count("Create Cgi Mocker"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases,
    MockLayerOffTest,
    ::testing::Values(OffCase{"ReleaseRun", true, true, true},
                      OffCase{"NoBackendNamed", false, false, true},
                      OffCase{"SwitchOff", false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kevda::mock
