// kPhotoCorrect over the real photo-correction service and the API peer:
// what its callers get, what cancelling and releasing do to a call in flight,
// and pushed evaluations becoming event 0.
#include "quenmark/models/photo_correct/photo_correct_biz_model_impl.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/framework/mvvm/async_scope.h"
#include "kevda/framework/runtime/service_factory.h"
#include "quenmark/models/photo_correct/photo_correct_fixture_for_test.h"

namespace tv::PhotoCorrect {
namespace {

using test::FakeLongConnection;
using test::kCreatePath;
using test::kGetPath;
using test::OnMain;
using Stub = PhotoCorrectBizModelStub;

constexpr char kNetworkError[] = "网络异常，操作失败";

// What one call's caller got, written on the main looper.
struct Answer {
  int calls = 0;
  bool success = false;
  int32_t code = 0;
  std::string message;
  EvaluationInfo info;
};

// Starts calls through the proxy and reads their answers on the main looper, where the result
// callbacks write them, so an Answer needs no lock.
class PhotoCorrectBizModelTest : public test::PhotoCorrectTest {
 protected:
  ~PhotoCorrectBizModelTest() override {
    // Runs before the base fixture signs the user out and before the runtime members are
    // destroyed. Jobs and scope are let go on the main looper, where they were made.
    OnMain([&] {
      jobs_.clear();
      scope_.reset();
    });
  }

  // Starts a call of kPhotoCorrect through `start` with `args` for
  // "c1"/"m1"; the answer lands in the returned record.
  template <typename Args, typename Start>
  std::shared_ptr<Answer> StartCall(Args args, Start start) {
    // Shared with the result callback, so a late answer still has a record to write to after the
    // caller has dropped its own.
    auto answer = std::make_shared<Answer>();
    OnMain([&] {
      std::optional<PhotoCorrectBizModelProxy> model =
          PhotoCorrectBizModelProxy::Create();
      // A failed ASSERT leaves only this lambda. StartCall still returns the record, with calls at
      // 0, and a following Await then fails too.
      ASSERT_TRUE(model.has_value());
      // Made by the first call and shared by the later ones, so that several calls can be in
      // flight together.
      if (!scope_)
        scope_.emplace();
      args.cid = "c1";
      args.msg_id = "m1";
      auto job = start(*model, *scope_, std::move(args));
      ASSERT_NE(job, nullptr);
      job->OnResult([answer](const auto& r) {
        // Counted, not just flagged, so that a second answer to the same call would show.
        ++answer->calls;
        answer->success = r.success;
        answer->code = r.code;
        answer->message = r.message;
        // The result of a creation has no info; for it the branch is not compiled and the record
        // keeps its defaults.
        if constexpr (requires { r.info; })
          answer->info = r.info;
      });
      // Kept so that CancelJobs can reach the call after StartCall has returned.
      jobs_.push_back(job);
    });
    return answer;
  }

  std::shared_ptr<Answer> StartGet() {
    return StartCall(Stub::GetEvaluationInfoArgs(),
                     [](auto& model, auto& scope, auto&& args) {
                       return model.GetEvaluationInfo(scope, std::move(args));
                     });
  }

  std::shared_ptr<Answer> StartCreate() {
    Stub::RequestCreateEvaluationArgs args;
    // The query stands for a signature: the log must not show it and the server must get it whole.
    args.img_url = "https://img.test/1.png?sig=s3cret";
    args.chat_trace_id = "tr-1";
    return StartCall(
        std::move(args), [](auto& model, auto& scope, auto&& call_args) {
          return model.RequestCreateEvaluation(scope, std::move(call_args));
        });
  }

  // The test thread does the waiting and visits the main looper for each look, which leaves the
  // looper free to deliver the answer. On a timeout the copy comes back with calls still at 0.
  Answer Await(const std::shared_ptr<Answer>& answer) {
    Answer copy;
    EXPECT_TRUE(Wait([&] {
      bool done = false;
      OnMain([&] { done = answer->calls > 0; });
      return done;
    }));
    OnMain([&] { copy = *answer; });
    return copy;
  }

  void CancelJobs() {
    OnMain([&] {
      for (auto& job : jobs_)
        job->Cancel();
    });
  }

  std::optional<kevda::AsyncScope> scope_;
  std::vector<std::shared_ptr<kevda::BaseAsyncJob>> jobs_;
};

TEST_F(PhotoCorrectBizModelTest, CallersGetTheServiceOutcomeUnchanged) {
  // Each case fills one of the two replies, and that choice also decides which call is started.
  // The third case shows that code 0 is not enough: with no evaluation in the data the service
  // reports failure -2 and an empty message.
  struct Case {
    const char* get;     // reply to the fetch, or empty
    const char* create;  // reply to the creation, or empty
    bool success;
    int32_t code;
    const char* message;
    const char* info;  // "cid msg_id status title value"
    const char* log_line;
  } cases[] = {
      {R"({"body": {"code": 0, "message": "ok", "data": {"status": 1,
          "evaluation": {"performance": {"title": "T", "value": "95"}}}}})",
       "", true, 0, "ok", "c1 m1 1 T 95",
       "get evaluation info success: 1 code: 0 msg: ok"},
      // A failure names the ids in the service's record; the caller gets
      // the defaults.
      {R"({"body": {"code": 5001, "message": "gone"}})", "", false, 5001,
       "gone", "  0  ", "get evaluation info success: 0 code: 5001 msg: gone"},
      {R"({"body": {"code": 0, "message": "ok", "data": {"status": 1}}})", "",
       false, -2, "", "  0  ", "get evaluation info success: 0 code: -2 msg: "},
      {"", R"({"body": {"code": 200, "message": "created"}})", true, 200,
       "created", nullptr,
       "request create evaluation success: 1 code: 200 msg: created"},
      {"", R"({"status": 502, "text": "down"})", false, -1, kNetworkError,
       nullptr, "request create evaluation success: 0 code: -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.get) + c.create);
    Script(c.get, c.create);
    // The log keeps growing over the cases, so each one compares with the count taken before its
    // call.
    const size_t lines = Logged(c.log_line);
    // An empty reply to the fetch has the terminator as its first character, which reads as false
    // and selects the creation.
    Answer answer = Await(*c.get ? StartGet() : StartCreate());
    EXPECT_EQ(answer.calls, 1);
    EXPECT_EQ(answer.success, c.success);
    EXPECT_EQ(answer.code, c.code);
    EXPECT_EQ(answer.message, c.message);
    if (c.info) {
      // Joined into one string for comparison. A default record gives two spaces, "0" and two
      // spaces: empty ids, status 0, empty title and value.
      EXPECT_EQ(answer.info.cid + " " + answer.info.msg_id + " " +
                    std::to_string(answer.info.status) + " " +
                    answer.info.title + " " + answer.info.value,
                c.info);
    }
    EXPECT_EQ(Logged(c.log_line), lines + 1);
  }
  // Two cases start a creation. The line is written before the service is asked, so the one that
  // fails with 502 counts as well.
  EXPECT_EQ(Logged("OnInvokeAsyncCallRequestCreateEvaluation cid: c1, msg_id: "
                   "m1, img_url: https://img.test/1.png?***(10), "
                   "chat_trace_id: tr-1"),
            2u);
  // The signed part of the photo's address goes to the server only.
  EXPECT_EQ(Logged("s3cret"), 0u);
  EXPECT_EQ(BodiesTo(kCreatePath).back()["imageUrl"].AsString(),
            "https://img.test/1.png?sig=s3cret");
}

TEST_F(PhotoCorrectBizModelTest, ACancelledCallIsAnsweredToNobody) {
  // The delay holds both replies back until CancelJobs has run.
  Script(R"({"body": {"code": 0}, "delay_ms": 200})",
         R"({"body": {"code": 0}, "delay_ms": 200})");
  std::shared_ptr<Answer> get = StartGet();
  std::shared_ptr<Answer> create = StartCreate();
  CancelJobs();
  // The request runs to its end; only then is the cancel seen.
  ASSERT_TRUE(Wait([&] {
    return Logged("get evaluation info cancelled") == 1 &&
           Logged("request create evaluation cancelled") == 1;
  }));
  // An answer already posted to the main looper would have run by the end of this, so a count of 0
  // means that none was sent.
  Settle();
  OnMain([&] {
    EXPECT_EQ(get->calls, 0);
    EXPECT_EQ(create->calls, 0);
  });
  EXPECT_EQ(Logged("get evaluation info success"), 0u);
}

TEST_F(PhotoCorrectBizModelTest, AModelReleasedWithACallInFlightStaysSilent) {
  // The scripted reply is a full success, so the silence checked below cannot come from a failed
  // fetch.
  Script(R"({"body": {"code": 0, "data": {"status": 1, "evaluation":
      {"performance": {"value": "95"}}}}, "delay_ms": 300})",
         "");
  std::shared_ptr<Answer> get = StartGet();
  runtime_.UnInit();
  // Shows that the reply did come back after the release; without this wait the zero counts below
  // would prove nothing.
  ASSERT_TRUE(
      Wait([&] { return Logged("Photo Correct Cgi common parse") == 1; }));
  Settle();
  OnMain([&] { EXPECT_EQ(get->calls, 0); });
  EXPECT_EQ(Logged("get evaluation info success"), 0u);
  // The callback tests for the model before it tests the token, so the cancelled line is missing
  // too.
  EXPECT_EQ(Logged("get evaluation info cancelled"), 0u);
}

// The provider releases its models without UnInit; the service used to keep
// the released model as its listener and called it with the evaluation of a
// push fetched afterwards (a use after free, caught by the sanitizer).
TEST_F(PhotoCorrectBizModelTest, QuittingWithAPushedFetchInFlight) {
  Script(R"({"body": {"code": 0, "data": {"status": 1, "evaluation":
      {"performance": {"value": "95"}}}}, "delay_ms": 300})",
         "");
  // Creating the proxy brings up the model, which registers itself as the listener; the proxy
  // itself is dropped at once.
  OnMain([] { ASSERT_TRUE(PhotoCorrectBizModelProxy::Create()); });
  // The push carries only the ids; the service fetches the evaluation itself, and that fetch is
  // the one in flight below.
  FakeLongConnection::Push(15, R"({"conversation_id":"c1","msg_id":"m1"})");
  // The release must fall between the arrival of the request and its delayed reply.
  ASSERT_TRUE(Wait([&] { return BodiesTo(kGetPath).size() == 1; }));
  runtime_.UnInit();
  ASSERT_TRUE(
      Wait([&] { return Logged("Photo Correct Cgi common parse") == 1; }));
  Settle();
  EXPECT_EQ(Logged("OnEvaluationInfoUpdated"), 0u);
}

TEST_F(PhotoCorrectBizModelTest, ReleasingAModelKeepsTheListenerSetAfterIt) {
  Script(R"({"body": {"code": 0, "data": {"status": 1, "evaluation":
      {"performance": {"value": "95"}}}}})",
         "");
  struct Other : kevda::IPhotoCorrectListener {
    void OnEvaluationInfoUpdated(const kevda::EvaluationInfo& info) override {
      seen.push_back(info.performance_value);
    }
    std::vector<std::string> seen;
  };
  auto other = std::make_shared<Other>();
  OnMain([&] {
    ASSERT_TRUE(PhotoCorrectBizModelProxy::Create());
    // Takes the model's place as listener. When the model is released, its ClearListener finds
    // another registration and must leave it alone.
    kevda::QueryPhotoCorrectService()->SetListener(other.get());
  });
  runtime_.UnInit();
  // Sent after the module runtime is down: the service belongs to the kevda runtime and still
  // handles pushes.
  FakeLongConnection::Push(15, R"({"conversation_id":"c1","msg_id":"m1"})");
  ASSERT_TRUE(Wait([&] {
    size_t seen = 0;
    OnMain([&] { seen = other->seen.size(); });
    return seen == 1;
  }));
  // The service keeps a plain pointer and outlives this test's listener, so the registration is
  // taken back before the listener is destroyed.
  OnMain([&] { kevda::QueryPhotoCorrectService()->SetListener(nullptr); });
}

TEST_F(PhotoCorrectBizModelTest, APushBecomesEventZeroWithAllFiveFields) {
  Script(R"({"body": {"code": 0, "data": {"status": 1, "evaluation":
      {"performance": {"title": "Grade", "value": "A+"}}}}})",
         "");
  std::vector<std::string> events;
  OnMain([&] {
    std::optional<PhotoCorrectBizModelProxy> model =
        PhotoCorrectBizModelProxy::Create();
    ASSERT_TRUE(model.has_value());
    scope_.emplace();
    // The handler runs on the main looper, so the events are also counted and compared there.
    model->SubscribeEvaluationInfoUpdatedEvent(
        *scope_, [&](const Stub::EvaluationInfoUpdatedEvent& e) {
          events.push_back(e.info.cid + " " + e.info.msg_id + " " +
                           std::to_string(e.info.status) + " " + e.info.title +
                           " " + e.info.value);
        });
  });
  FakeLongConnection::Push(15, R"({"conversation_id":"c1","msg_id":"m1"})");
  ASSERT_TRUE(Wait([&] {
    size_t seen = 0;
    OnMain([&] { seen = events.size(); });
    return seen == 1;
  }));
  OnMain(
      [&] { EXPECT_EQ(events, std::vector<std::string>{"c1 m1 1 Grade A+"}); });
  EXPECT_EQ(Logged("OnEvaluationInfoUpdated cid: c1 msg_id: m1"), 1u);
}

// Empties the factory of service 54 for its life, as a build without the
// service would have it.
class ScopedNoPhotoCorrectService {
 public:
  ScopedNoPhotoCorrectService()
      : saved_(kevda::FindServiceFactory(kCategory, kId)) {
    // The constructor's initializer has saved the real factory by now; swapping the two steps
    // would save the empty one.
    kevda::internal::AddServiceFactory(kCategory, kId, {});
  }
  ~ScopedNoPhotoCorrectService() {
    // The factory table outlives the test, so the real factory goes back for the tests that
    // follow.
    kevda::internal::AddServiceFactory(kCategory, kId, saved_);
  }

 private:
  static constexpr int32_t kCategory =
      kevda::ServiceKeyOf<kevda::PhotoCorrectService>::kCategory;
  static constexpr int32_t kId =
      kevda::ServiceKeyOf<kevda::PhotoCorrectService>::kId;
  kevda::ServiceFactory saved_;
};

// Without the service a call used to be dropped unanswered, leaving its
// caller waiting for good.
TEST_F(PhotoCorrectBizModelTest, WithoutTheServiceCallersAreToldSo) {
  // Stands before the first call because creating the model and each call look the service up.
  ScopedNoPhotoCorrectService no_service;
  // Both paths have a reply ready, so a request that did go out would be answered and would show
  // in the peer's list.
  Script(R"({"body": {"code": 0}})", R"({"body": {"code": 0}})");
  Answer get = Await(StartGet());
  Answer create = Await(StartCreate());
  for (const Answer& answer : {get, create}) {
    EXPECT_EQ(answer.calls, 1);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.code, -1);
    EXPECT_EQ(answer.message, "photo correct service not found");
  }
  // The request line is still written; nothing goes out.
  EXPECT_EQ(Logged("OnInvokeAsyncCallGetEvaluationInfo cid: c1 msg_id: m1"),
            1u);
  EXPECT_TRUE(peer_.Requests().empty());
}

}  // namespace
}  // namespace tv::PhotoCorrect
