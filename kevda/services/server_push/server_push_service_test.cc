#include "kevda/services/server_push/server_push_service_impl.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"
#include "kevda/framework/runtime/log_capture_for_test.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/services/server_push/pb/directed.pb.h"
#include "kevda/util/report_util.h"

namespace kevda::server_push {
namespace {

using base::threading::LooperThread;

std::string Encode(uint32_t type, const std::string& content) {
  vrpc::tavelin_conn::push::DirectedPush push;
  push.set_type(type);
  push.set_content(content);
  return push.SerializeAsString();
}

// What the stand-ins of the long connection and the event reporter saw.
struct Outside {
  std::mutex mutex;
  std::vector<std::string> subscribed_keys;
  LongConnectionPushReceiver* subscribed = nullptr;
  LongConnectionPushReceiver* unsubscribed = nullptr;
  std::vector<std::string> reports;  // "<code> MV501=<value>"
};

Outside& TheOutside() {
  static Outside outside;
  return outside;
}

void InstallOutsideHooks() {
  RuntimeHooks& hooks = MutableRuntimeHooks();
  hooks.subscribe_long_connection_pushes =
      [](const std::vector<std::string>& keys,
         LongConnectionPushReceiver* receiver) {
        std::lock_guard lock(TheOutside().mutex);
        TheOutside().subscribed_keys = keys;
        TheOutside().subscribed = receiver;
        return true;
      };
  hooks.unsubscribe_long_connection_pushes =
      [](LongConnectionPushReceiver* receiver) {
        std::lock_guard lock(TheOutside().mutex);
        TheOutside().unsubscribed = receiver;
      };
  hooks.report_event = [](int32_t type, const std::string& code,
                          utils::ReportParams&& params) {
    std::lock_guard lock(TheOutside().mutex);
    TheOutside().reports.push_back(std::to_string(type) + " " + code +
                                   " MV501=" + params["MV501"] +
                                   " n=" + std::to_string(params.size()));
  };
}

void ClearOutsideHooks() {
  RuntimeHooks& hooks = MutableRuntimeHooks();
  hooks.subscribe_long_connection_pushes = nullptr;
  hooks.unsubscribe_long_connection_pushes = nullptr;
  hooks.report_event = nullptr;
  std::lock_guard lock(TheOutside().mutex);
  TheOutside().subscribed_keys.clear();
  TheOutside().subscribed = nullptr;
  TheOutside().unsubscribed = nullptr;
  TheOutside().reports.clear();
}

// Writes "<name> <type> <content>" for every push; notes pushes off the main
// looper.
class RawRecorder : public RawDataPushDelegate {
 public:
  RawRecorder(std::string name, std::vector<std::string>* journal)
      : name_(std::move(name)), journal_(journal) {}
  void OnPushResult(uint32_t type, const std::string& content) override {
    journal_->push_back(name_ + " " + std::to_string(type) + " " + content);
    off_main += base::IsInMainThread() ? 0 : 1;
    if (on_push)
      on_push();
  }
  int off_main = 0;
  std::function<void()> on_push;

 private:
  std::string name_;
  std::vector<std::string>* journal_;
};

class JsonRecorder : public JsonDataPushDelegate {
 public:
  void OnPushResult(uint32_t type,
                    const base::json::JsonValue& content) override {
    received.push_back(std::to_string(type) + " " + content.ToCompactString());
  }
  std::vector<std::string> received;
};

// A push service made as the registry makes it, with the main looper on the
// test's thread so that the test decides when posted pushes run.
class ServerPushServiceTest : public ::testing::Test {
 protected:
  ServerPushServiceTest() {
    base::threading::LooperOptions options{true, false, false, false,
                                           true, false, 1};
    LooperThread::InitializeLoopers("push", options);
    InstallOutsideHooks();
    service_ = std::make_shared<ServerPushServiceImpl>();
    service_->OnInit();
  }
  ~ServerPushServiceTest() override {
    if (service_)
      service_->OnUnInit();
    service_.reset();
    ClearOutsideHooks();
    LooperThread::UnInitializeLoopers();
  }

  bool Push(const std::string& body) {
    return service_->OnLongConnectionPush("directed", body);
  }

  std::vector<std::string> Reports() {
    std::lock_guard lock(TheOutside().mutex);
    return std::exchange(TheOutside().reports, {});
  }

  test::LogCaptureForTest log_;
  std::shared_ptr<ServerPushServiceImpl> service_;
  std::vector<std::string> journal_;
};

TEST_F(ServerPushServiceTest, LivesSubscribedToDirectedPackets) {
  LongConnectionPushReceiver* self = service_.get();
  EXPECT_EQ(TheOutside().subscribed_keys,
            (std::vector<std::string>{"directed"}));
  EXPECT_EQ(TheOutside().subscribed, self);
  EXPECT_EQ(TheOutside().unsubscribed, nullptr);
  service_->OnUnInit();
  service_.reset();
  EXPECT_EQ(TheOutside().unsubscribed, self);
}

TEST_F(ServerPushServiceTest,
       WithoutLongConnectionNothingIsSubscribedOrUnsubscribed) {
  ClearOutsideHooks();
  auto lonely = std::make_shared<ServerPushServiceImpl>();
  lonely.reset();
  EXPECT_EQ(TheOutside().subscribed, nullptr);
  EXPECT_GE(log_.Count("no long connection, directed pushes will not arrive"),
            1u);
}

TEST_F(ServerPushServiceTest, SubscriptionResultsFollowKindAndMembership) {
  RawRecorder a("a", &journal_), b("b", &journal_);
  JsonRecorder j;
  enum Op { kSubRaw, kSubJson, kUnsubRaw, kUnsubJson, kAllRaw, kAllJson };
  const struct {
    Op op;
    uint32_t type;
    bool null_delegate;
    RawRecorder* raw;
    int32_t expected;
  } steps[] = {
      {kSubRaw, 1, false, &a, kPushSubscribeOk},
      {kSubRaw, 1, false, &a, kPushSubscribeNoChange},  // duplicate
      {kSubRaw, 1, false, &b, kPushSubscribeOk},
      {kSubJson, 1, false, nullptr, kPushSubscribeRefused},  // type is raw
      {kSubRaw, 2, true, nullptr, kPushSubscribeRefused},
      {kSubJson, 3, true, nullptr, kPushSubscribeRefused},
      {kSubJson, 3, false, nullptr, kPushSubscribeOk},
      {kSubRaw, 3, false, &a, kPushSubscribeRefused},     // type is JSON
      {kUnsubRaw, 9, false, &a, kPushSubscribeNoChange},  // never subscribed
      {kUnsubRaw, 1, true, nullptr, kPushSubscribeRefused},
      {kUnsubJson, 1, false, nullptr,
       kPushSubscribeNoChange},  // JSON has no entry for 1
      {kUnsubRaw, 1, false, &a, kPushSubscribeOk},
      {kUnsubRaw, 1, false, &a, kPushSubscribeNoChange},
      {kAllRaw, 0, false, &b, kPushSubscribeOk},
      {kAllRaw, 0, false, &b, kPushSubscribeOk},  // subscribed nowhere now
      // The emptied entry still holds type 1 for raw delegates.
      {kSubJson, 1, false, nullptr, kPushSubscribeRefused},
      {kSubRaw, 1, false, &b, kPushSubscribeOk},
      {kAllJson, 0, false, nullptr, kPushSubscribeOk},
      {kUnsubJson, 3, false, nullptr, kPushSubscribeNoChange},
  };
  int index = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE("step " + std::to_string(index++));
    RawDataPushDelegate* raw = s.null_delegate ? nullptr : s.raw;
    JsonDataPushDelegate* json = s.null_delegate ? nullptr : &j;
    int32_t result = -1;
    switch (s.op) {
      case kSubRaw:
        result = service_->Subscribe(s.type, raw);
        break;
      case kSubJson:
        result = service_->Subscribe(s.type, json);
        break;
      case kUnsubRaw:
        result = service_->Unsubscribe(s.type, raw);
        break;
      case kUnsubJson:
        result = service_->Unsubscribe(s.type, json);
        break;
      case kAllRaw:
        result = service_->UnsubscribeAll(raw);
        break;
      case kAllJson:
        result = service_->UnsubscribeAll(json);
        break;
    }
    EXPECT_EQ(result, s.expected);
  }
  EXPECT_EQ(log_.Count("duplication add delegate"), 1u);
  EXPECT_EQ(log_.Count("type is subscribed as RawDataPushDelegate, can not as "
                       "JsonDataPushDelegate, type: 1"),
            2u);
  EXPECT_EQ(log_.Count("type is subscribed as JsonDataPushDelegate, can not as "
                       "RawDataPushDelegate, type: 3"),
            1u);
}

TEST_F(ServerPushServiceTest,
       PushesReachTheDelegatesOfTheirTypeInSubscriptionOrder) {
  RawRecorder account("account", &journal_), velmo("velmo", &journal_),
      tips("tips", &journal_);
  ASSERT_EQ(service_->Subscribe(7, &account), kPushSubscribeOk);
  ASSERT_EQ(service_->Subscribe(7, &velmo), kPushSubscribeOk);
  ASSERT_EQ(service_->Subscribe(7, &account), kPushSubscribeNoChange);
  ASSERT_EQ(service_->Subscribe(4, &tips), kPushSubscribeOk);
  ASSERT_EQ(service_->Subscribe(5, &tips), kPushSubscribeOk);
  ASSERT_EQ(service_->Unsubscribe(5, &tips), kPushSubscribeOk);

  // Content arrives as sent: JSON or not, empty or not.
  const struct {
    uint32_t type;
    std::string content;
    std::vector<std::string> journal;
  } cases[] = {
      {7,
       R"({"bind":1})",
       {R"(account 7 {"bind":1})", R"(velmo 7 {"bind":1})"}},
      {4, "not json at all", {"tips 4 not json at all"}},
      {4, "", {"tips 4 "}},
      {5, "x", {}},   // entry with an empty list
      {99, "y", {}},  // no entry
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    journal_.clear();
    EXPECT_TRUE(Push(Encode(c.type, c.content)));
    EXPECT_EQ(journal_, c.journal);
    EXPECT_EQ(Reports(),
              (std::vector<std::string>{"1 kevda_directed_push MV501=" +
                                        std::to_string(c.type) + " n=1"}));
  }
  EXPECT_EQ(account.off_main + velmo.off_main + tips.off_main, 0);
  EXPECT_EQ(log_.Count("no delegate for type: 99"), 1u);
  EXPECT_EQ(log_.Count("no delegate for type: 5"), 0u);
}

TEST_F(ServerPushServiceTest,
       JsonDelegatesGetParsedContentAndNothingOnBadJson) {
  JsonRecorder first, second;
  ASSERT_EQ(service_->Subscribe(14, &first), kPushSubscribeOk);
  ASSERT_EQ(service_->Subscribe(14, &second), kPushSubscribeOk);

  EXPECT_TRUE(Push(Encode(14, R"({"memory":[1,2]})")));
  EXPECT_EQ(first.received,
            (std::vector<std::string>{R"(14 {"memory":[1,2]})"}));
  EXPECT_EQ(second.received, first.received);

  EXPECT_TRUE(Push(Encode(14, R"({"private note":)")));
  EXPECT_EQ(first.received.size(), 1u);
  EXPECT_EQ(second.received.size(), 1u);
  EXPECT_EQ(log_.Count("parse json error: "), 1u);
  EXPECT_EQ(log_.Count("private note"), 0u);
  EXPECT_EQ(Reports().size(), 2u);
}

TEST_F(ServerPushServiceTest, DamagedPushIsDroppedAndCountedAsTypeZero) {
  RawRecorder raw("raw", &journal_);
  ASSERT_EQ(service_->Subscribe(3, &raw), kPushSubscribeOk);
  ASSERT_EQ(service_->Subscribe(0, &raw), kPushSubscribeOk);
  const std::string whole = Encode(3, "payload");
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"cut in the middle of the content", whole.substr(0, whole.size() - 3)},
      // type 3, then a content of two bytes that are not UTF-8
      {"content not UTF-8", std::string("\x08\x03\x12\x02\xff\xfe", 6)},
      {"not a message", std::string("\xff\xff\xff\xff", 4)},
      {"length beyond the body", std::string("\x08\x03\x12\x7f", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_TRUE(Push(c.body));
    EXPECT_TRUE(journal_.empty());
    EXPECT_EQ(Reports(),
              (std::vector<std::string>{"1 kevda_directed_push MV501=0 n=1"}));
  }
  EXPECT_EQ(log_.Count("body does not decode"), std::size(cases));

  // Fields of later versions of the message do not make a push damaged.
  std::string with_unknown_field = whole + std::string("\x18\x05", 2);
  EXPECT_TRUE(Push(with_unknown_field));
  EXPECT_EQ(journal_, (std::vector<std::string>{"raw 3 payload"}));
}

TEST_F(ServerPushServiceTest, ContentNeverReachesTheLog) {
  RawRecorder raw("raw", &journal_);
  ASSERT_EQ(service_->Subscribe(12, &raw), kPushSubscribeOk);
  EXPECT_TRUE(Push(Encode(12, "sk-very-private-text")));
  EXPECT_TRUE(Push(Encode(13, "sk-very-private-text")));
  EXPECT_EQ(journal_.size(), 1u);
  EXPECT_EQ(log_.Count("sk-very-private-text"), 0u);
  EXPECT_EQ(log_.Count("type = 12 content size = 20"), 1u);
}

TEST_F(ServerPushServiceTest, PushFromAnotherThreadIsDeliveredOnTheMainLooper) {
  RawRecorder raw("raw", &journal_);
  ASSERT_EQ(service_->Subscribe(9, &raw), kPushSubscribeOk);
  bool consumed = false;
  std::thread io([&] { consumed = Push(Encode(9, "late")); });
  io.join();
  EXPECT_TRUE(consumed);
  EXPECT_TRUE(journal_.empty());
  ASSERT_TRUE(
      base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
  EXPECT_EQ(journal_, (std::vector<std::string>{"raw 9 late"}));
  EXPECT_EQ(raw.off_main, 0);

  // A push still queued when the service goes is dropped.
  std::thread io2([&] { Push(Encode(9, "orphan")); });
  io2.join();
  service_->OnUnInit();
  service_.reset();
  ASSERT_TRUE(
      base::threading::test::RunLooperUntilIdle(LooperThread::MainLooper()));
  EXPECT_EQ(journal_.size(), 1u);
}

TEST_F(ServerPushServiceTest, DelegatesMayLeaveOrJoinDuringDelivery) {
  RawRecorder a("a", &journal_), c("c", &journal_);
  auto b = std::make_unique<RawRecorder>("b", &journal_);
  ASSERT_EQ(service_->Subscribe(10, &a), kPushSubscribeOk);
  ASSERT_EQ(service_->Subscribe(10, b.get()), kPushSubscribeOk);
  // a removes and destroys b, and brings c in: b must not be called, c only
  // from the next push on.
  a.on_push = [&] {
    if (b) {
      service_->Unsubscribe(10, b.get());
      b.reset();
      service_->Subscribe(10, &c);
    }
  };
  EXPECT_TRUE(Push(Encode(10, "one")));
  EXPECT_EQ(journal_, (std::vector<std::string>{"a 10 one"}));
  journal_.clear();
  EXPECT_TRUE(Push(Encode(10, "two")));
  EXPECT_EQ(journal_, (std::vector<std::string>{"a 10 two", "c 10 two"}));
}

TEST_F(ServerPushServiceTest, MessageKeepsItsWireNamesAndNumbers) {
  // Registered with the library at load, under the names the server uses.
  const google::protobuf::FileDescriptor* file =
      google::protobuf::DescriptorPool::generated_pool()->FindFileByName(
          "directed.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(vrpc::tavelin_conn::push::DirectedPush::descriptor()->full_name(),
            "vrpc.tavelin_conn.push.DirectedPush");

  // Bytes as the server writes them: field 1 varint, field 2 length-delimited.
  RawRecorder raw("raw", &journal_);
  ASSERT_EQ(service_->Subscribe(7, &raw), kPushSubscribeOk);
  ASSERT_EQ(service_->Subscribe(0, &raw), kPushSubscribeOk);
  EXPECT_TRUE(Push(std::string("\x08\x07\x12\x02hi", 6)));
  // A type at its default is not written; an empty body is type 0, no content.
  EXPECT_TRUE(Push(std::string("\x12\x01z", 3)));
  EXPECT_TRUE(Push(std::string()));
  EXPECT_EQ(journal_,
            (std::vector<std::string>{"raw 7 hi", "raw 0 z", "raw 0 "}));
  EXPECT_EQ(Encode(0, ""), "");
}

TEST(ServerPushServiceRegistryTest, TheRegistryMakesItUnderCoreIdEleven) {
  test::LogCaptureForTest log(/*start=*/false);
  RuntimePrepareConfig config;
  config.log_level = 7;
  config.log_dir = log.dir();
  Runtime::PrepareRuntime(config);
  ServerPushService* service = QueryServerPushService();
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service, QueryServerPushService());
  EXPECT_NE(dynamic_cast<ServerPushServiceImpl*>(service), nullptr);
  Runtime::ShutdownRuntime();
  EXPECT_EQ(QueryServerPushService(), nullptr);
}

}  // namespace
}  // namespace kevda::server_push
