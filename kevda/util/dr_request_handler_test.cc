#include "kevda/util/dr_request_handler.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "base/threading/looper_test_util.h"

namespace kevda::data::route {
namespace {

using base::datarouter::CreateDataRouteResponsePacket;
using base::datarouter::DataRouter;

constexpr int32_t kInvalidArgs = 1;
constexpr int32_t kDatabaseClosed = 2;

DataRouter::ReqPacket::Payload TextPayload(const std::string& text) {
  return DataRouter::ReqPacket::Payload(new std::string(text), [](void* p) {
    delete static_cast<std::string*>(p);
  });
}

// Answers the request's text back; refuses a request without one.
class EchoHandler : public DefaultMARDBRequestHandler {
 protected:
  void Run() override {
    auto* text = static_cast<const std::string*>(src_req_packet_->GetData());
    if (!text) {
      SendResponse(
          CreateDataRouteResponsePacket(kInvalidArgs, "invalid args", nullptr),
          FROM_HERE);
      return;
    }
    SendResponse(CreateDataRouteResponsePacket(
                     0, "ok", std::make_shared<std::string>(*text)),
                 FROM_HERE);
  }
};

// Answers whether its database is still open.
class DatabaseHandler : public DefaultMARDBRequestHandler {
 protected:
  void Run() override {
    if (!database_.lock()) {
      SendResponse(CreateDataRouteResponsePacket(kDatabaseClosed,
                                                 "database closed", nullptr),
                   FROM_HERE);
      return;
    }
    SendResponse(CreateDataRouteResponsePacket(0, "ok", nullptr), FROM_HERE);
  }
};

// A handle that stands for an open database; never dereferenced.
std::shared_ptr<MARDB::Database> FakeDatabase(
    const std::shared_ptr<int>& owner) {
  return std::shared_ptr<MARDB::Database>(
      owner, reinterpret_cast<MARDB::Database*>(owner.get()));
}

class TestFactory : public DataRouter::HandlerFactory {
 public:
  explicit TestFactory(std::weak_ptr<MARDB::Database> database)
      : database_(std::move(database)) {}
  std::shared_ptr<DataRouter::Handler> CreateHandler(
      std::shared_ptr<DataRouter::ReqPacket> request) override {
    return BuildBoundHandler(builders_, std::move(request), database_);
  }

 private:
  HandlerBuilderMap builders_ = {
      {"dataroute:test:echo", DataRouterHandlerBuilder<EchoHandler>()},
      {"dataroute:test:db", DataRouterHandlerBuilder<DatabaseHandler>()},
  };
  std::weak_ptr<MARDB::Database> database_;
};

struct Answer {
  int32_t code = 0;
  std::string message;
  std::string text;
};

class DataRouteHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    looper_ = base::threading::LooperThread::Create("dr-test");
    router_ = base::datarouter::CreateDataRouter(looper_, FROM_HERE);
    router_->RegisterService(
        std::make_unique<base::datarouter::DataRouteService>(
            std::make_unique<TestFactory>(FakeDatabase(db_owner_))));
    router_->Start(FROM_HERE);
  }
  void TearDown() override {
    router_.reset();
    looper_->Quit();
  }

  // Sends one request and waits for its one completion.
  Answer Send(const std::string& name, DataRouter::ReqPacket::Payload payload) {
    std::shared_ptr<DataRouter::Request> request =
        base::datarouter::CreateDataRouterRequest(router_, name,
                                                  std::move(payload));
    auto answer = std::make_shared<Answer>();
    auto completions = std::make_shared<int>(0);
    auto mutex = std::make_shared<std::mutex>();
    request->Send(
        [answer, completions, mutex](
            DataRouter::Request*, std::shared_ptr<DataRouter::RspPacket> rsp) {
          std::lock_guard lock(*mutex);
          answer->code = rsp->GetCode();
          answer->message = rsp->GetMessage();
          if (rsp->GetData())
            answer->text =
                *static_cast<const std::string*>(rsp->GetData().get());
          ++*completions;
        },
        FROM_HERE);
    EXPECT_TRUE(base::threading::test::WaitUntil([&] {
      std::lock_guard lock(*mutex);
      return *completions > 0;
    }));
    EXPECT_TRUE(base::threading::test::RunLooperUntilIdle(looper_));
    std::lock_guard lock(*mutex);
    EXPECT_EQ(*completions, 1);
    return *answer;
  }

  std::shared_ptr<int> db_owner_ = std::make_shared<int>(0);
  std::shared_ptr<base::threading::Looper> looper_;
  std::shared_ptr<DataRouter> router_;
};

TEST_F(DataRouteHandlerTest, NamedRequestsAreAnsweredByTheirHandler) {
  struct Case {
    const char* name;
    bool with_payload;
    bool close_database;
    int32_t code;
    const char* text;
  } cases[] = {
      {"dataroute:test:echo", true, false, 0, "hello"},
      {"dataroute:test:echo", false, false, kInvalidArgs, ""},
      {"dataroute:test:db", false, false, 0, ""},
      {"dataroute:test:missing", true, false, base::datarouter::kErrorNoHandler,
       ""},
      {"dataroute:test:db", false, true, kDatabaseClosed, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.with_payload ? " payload" : " none"));
    if (c.close_database)
      db_owner_.reset();
    Answer answer =
        Send(c.name, c.with_payload
                         ? TextPayload("hello")
                         : DataRouter::ReqPacket::Payload(nullptr, nullptr));
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.text, c.text);
  }
}

// The handler answers through the responder it was handed, once, with the
// request it was last bound to.
TEST(DefaultMARDBRequestHandlerTest, AnswersTheBoundRequestOnce) {
  struct Call {
    std::shared_ptr<DataRouter::ReqPacket> request;
    std::shared_ptr<DataRouter::RspPacket> response;
    int line;
  };
  std::vector<Call> calls;
  auto first = std::make_shared<DataRouter::ReqPacket>("dataroute:test:echo",
                                                       TextPayload("one"));
  auto second = std::make_shared<DataRouter::ReqPacket>("dataroute:test:echo",
                                                        TextPayload("two"));

  EchoHandler handler;
  handler.SetRequest(first, {});
  handler.SetRequest(second, {});
  handler.Handle([&](std::shared_ptr<DataRouter::ReqPacket> request,
                     std::shared_ptr<DataRouter::RspPacket> response,
                     base::Location from) {
    calls.push_back({std::move(request), std::move(response), from.line()});
  });

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request, second);
  EXPECT_EQ(
      *static_cast<const std::string*>(calls[0].response->GetData().get()),
      "two");
  EXPECT_GT(calls[0].line, 0);
}

TEST(DefaultMARDBRequestHandlerTest,
     BuilderAndBindingRefuseWhatTheyCannotServe) {
  HandlerBuilderMap builders = {
      {"dataroute:test:echo", DataRouterHandlerBuilder<EchoHandler>()}};
  EXPECT_EQ(BuildBoundHandler(builders, nullptr, {}), nullptr);
  EXPECT_EQ(
      BuildBoundHandler(
          builders,
          std::make_shared<DataRouter::ReqPacket>("dataroute:test:other"), {}),
      nullptr);
  EXPECT_NE(
      BuildBoundHandler(
          builders,
          std::make_shared<DataRouter::ReqPacket>("dataroute:test:echo"), {}),
      nullptr);
}

// Answering before the router handed a responder must not crash: there is
// nobody to answer, so the response is dropped.
class EarlyAnswer : public EchoHandler {
 public:
  void AnswerNow() {
    SendResponse(CreateDataRouteResponsePacket(0, "early", nullptr), FROM_HERE);
  }
};

TEST(DefaultMARDBRequestHandlerTest, ResponseBeforeHandleIsDropped) {
  EarlyAnswer handler;
  handler.SetRequest(
      std::make_shared<DataRouter::ReqPacket>("dataroute:test:echo"), {});
  handler.AnswerNow();
  int answers = 0;
  handler.Handle([&](auto, auto response, auto) {
    ++answers;
    EXPECT_EQ(response->GetCode(), kInvalidArgs);  // the payload-less request
  });
  EXPECT_EQ(answers, 1);
}

}  // namespace
}  // namespace kevda::data::route
