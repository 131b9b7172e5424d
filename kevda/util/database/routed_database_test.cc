#include "kevda/util/database/routed_database.h"

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/singleton.h"
#include "kevda/services/project/history_database_fixture_for_test.h"

namespace kevda::database {
namespace {

using Router = base::datarouter::DataRouter;

struct Counted {
  static inline int alive = 0;
  Counted() { ++alive; }
  ~Counted() { --alive; }
};

TEST(SharedScopeSingletonTest, OneInstanceUntilTheScopeEndsThenANewOne) {
  Counted* first = SharedScopeSingleton<Counted>::Get();
  EXPECT_EQ(SharedScopeSingleton<Counted>::Get(), first);
  EXPECT_EQ(Counted::alive, 1);
  // Completions hold the instance through a weak pointer to its own cell.
  base::DestroyScopeSingletons();
  EXPECT_EQ(Counted::alive, 0);
  SharedScopeSingleton<Counted>::Get();
  EXPECT_EQ(Counted::alive, 1);
  base::DestroyScopeSingletons();
  EXPECT_EQ(Counted::alive, 0);
}

// Answers every request with the code its payload carries; opening makes the
// database file, as the real factories' open helpers do.
class CodeHandler : public Router::Handler {
 public:
  explicit CodeHandler(std::shared_ptr<Router::ReqPacket> request)
      : request_(std::move(request)) {}
  void Handle(Router::Responder responder) override {
    const int code = *static_cast<int*>(request_->GetData());
    responder(request_, std::make_shared<Router::RspPacket>(code, "", nullptr),
              FROM_HERE);
  }

 private:
  std::shared_ptr<Router::ReqPacket> request_;
};

std::string FileOf(const std::string& dir) {
  return dir + "routed.db";
}

class CodeFactory : public Router::HandlerFactory {
 public:
  explicit CodeFactory(const std::string& dir) : file_(FileOf(dir)) {}
  void Init() override { std::ofstream(file_) << "x"; }
  std::shared_ptr<Router::Handler> CreateHandler(
      std::shared_ptr<Router::ReqPacket> request) override {
    return std::make_shared<CodeHandler>(std::move(request));
  }

 private:
  std::string file_;
};

constexpr RoutedDatabaseTexts kTexts = {
    .already_open = "routed exist",
    .no_worker = "no worker looper for the routed database",
    .clear = "clear routed database",
};

// What a manager is to its routes: the owner whose weak pointer every
// request carries.
struct Owner {
  RoutedDatabase routes{kTexts, "routed_database_error", &FileOf,
                        &FactoryFor<CodeFactory>};
};

class RoutedDatabaseTest : public kevda::test::HistoryDatabaseRuntimeTest {
 protected:
  void TearDown() override {
    OnMain([this] { owner_.reset(); });
    StopRuntime();
  }
  void MakeOwner() {
    OnMain([this] { owner_ = std::make_shared<Owner>(); });
  }

  std::shared_ptr<Owner> owner_;
};

struct AnswerCase {
  const char* name;
  int code;
  bool owner_stays;
  friend void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }
};

class RoutedDatabaseAnswerTest
    : public RoutedDatabaseTest,
      public ::testing::WithParamInterface<AnswerCase> {};

// An answer reaches its sender, reported with its route and code, while the
// sender lives; one that comes after the sender went reaches nobody and is
// not reported.
TEST_P(RoutedDatabaseAnswerTest, AnswersReachOnlyALivingSender) {
  const AnswerCase& c = GetParam();
  StartRuntime();
  MakeOwner();
  kevda::test::Answer answer;
  OnMain([&] {
    owner_->routes.Check();
    ASSERT_TRUE(owner_->routes.is_open());
    owner_->routes.Send(
        "dataroute:routed:code", OwnedPayload(c.code), owner_,
        [&](RoutedDatabase::Response rsp) {
          answer.Set(rsp != nullptr,
                     base::variant::Variant(rsp ? rsp->GetCode() : -1));
        });
    // Dropped within the same main-looper task: the answer cannot have come.
    if (!c.owner_stays)
      owner_.reset();
  });
  if (c.owner_stays) {
    ASSERT_TRUE(answer.Wait());
    EXPECT_TRUE(answer.success);
    EXPECT_EQ(answer.data.AsInteger(), c.code);
    const auto events = test::EventSink::With("routed_database_error");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].params.at("MV501"), "dataroute:routed:code");
    EXPECT_EQ(events[0].params.at("MV502"), std::to_string(c.code));
  } else {
    // The worker has answered and the main looper has run what the answer
    // posted back.
    ASSERT_TRUE(base::threading::test::RunLooperUntilIdle(
        base::threading::LooperThread::WorkerLooper()));
    OnMain([] {});
    EXPECT_EQ(answer.calls, 0);
    EXPECT_TRUE(test::EventSink::With("routed_database_error").empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases,
                         RoutedDatabaseAnswerTest,
                         ::testing::Values(AnswerCase{"Success", 0, true},
                                           AnswerCase{"Failure", 5, true},
                                           AnswerCase{"SenderGone", 0, false}),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// With nobody signed in there is no router: a request sent anyway is answered
// at once, with no response, and nothing is reported.
TEST_F(RoutedDatabaseTest, WithoutARouterASendIsAnsweredAtOnce) {
  StartRuntime(/*signed_in=*/false);
  MakeOwner();
  std::optional<bool> answered_with_response;
  OnMain([&] {
    owner_->routes.Check();
    EXPECT_FALSE(owner_->routes.is_open());
    EXPECT_FALSE(owner_->routes.File().has_value());
    owner_->routes.Send(
        "dataroute:routed:code", OwnedPayload(0), owner_,
        [&](RoutedDatabase::Response rsp) { answered_with_response = !!rsp; });
    ASSERT_TRUE(answered_with_response.has_value());
    EXPECT_FALSE(*answered_with_response);
  });
  EXPECT_TRUE(test::EventSink::With("routed_database_error").empty());
}

// With the router closed and no file in the user's directory there is
// nothing to remove: the clear is answered at once and says why.
TEST_F(RoutedDatabaseTest, ClearWithoutRouterOrFileIsDoneAtOnce) {
  StartRuntime(/*signed_in=*/true);
  MakeOwner();
  std::optional<bool> cleared;
  std::string file;
  OnMain([&] {
    ASSERT_FALSE(owner_->routes.is_open());
    file = owner_->routes.File().value_or("");
    owner_->routes.Clear("dataroute:routed:clear", OwnedPayload(0), owner_,
                         [&](bool ok) { cleared = ok; });
    EXPECT_FALSE(owner_->routes.clearing());
  });
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(cleared, std::optional<bool>(true));
  EXPECT_EQ(log_.Count("dir_path empty:0 file exist:0 file path:" + file), 1u);
}

}  // namespace
}  // namespace kevda::database
