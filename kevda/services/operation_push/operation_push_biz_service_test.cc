// The operation banner service as the registry makes it: banner pushes fed
// through the server push service, the list and the state reports against
// the API peer.
#include "kevda/services/operation_push/operation_push_biz_service.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/json/json_value.h"
#include "kevda/cgi/api_client_fixture_for_test.h"
#include "kevda/services/operation_push/operation_notification_request.h"
#include "kevda/services/push_notification/directed_push_for_test.h"
#include "kevda/util/domain/static_domains.h"

namespace kevda::test {
namespace {

using base::json::JsonValue;

// As the peer records them, with a leading slash that the constants in the request header lack.
// They are spelled out here, so changing a path there makes these cases fail.
constexpr char kListPath[] = "/api/v5/msg_service/get_banner_message";
constexpr char kMarkPath[] = "/api/v5/banner/activity_banner_mark";

class RecordingBannerListener : public OperationPushBizListener {
 public:
  // Folds a push into one string of type, url and req_param parted by spaces. An empty url
  // therefore shows as two spaces in a row: "0  null".
  void ReceiveOperationPushMsg(const OperationPushMsg& msg) override {
    pushes.push_back(std::to_string(msg.type) + " " + msg.url + " " +
                     base::json::VariantToJsonStr(msg.req_param));
  }
  void ReceiveOperationNotifications(
      const base::variant::Variant& list) override {
    lists.push_back(base::json::VariantToJsonStr(list));
  }
  std::vector<std::string> pushes;
  std::vector<std::string> lists;
};

// The parse result is dropped, so bad text shows up only as a failed comparison in the case that
// uses it.
JsonValue Parsed(const std::string& text) {
  JsonValue value;
  value.ParseFromJson(text, text.size());
  return value;
}

// The service lives on the main looper, which runs on a thread of its own as
// in production: the cases call it there, and pushes come from another
// thread as the long connection's do.
class OperationPushTest : public ApiClientTest {
 protected:
  OperationPushTest() : ApiClientTest() {}

  // The base SetUp runs first because the peer's port is needed for the host. The API domain is
  // then pointed at the peer before any case fetches, so both the URL built and the prefix a
  // pushed address is compared with use host_.
  void SetUp() override {
    ApiClientTest::SetUp();
    host_ = "a.test:" + std::to_string(peer_.port());
    utils::domain::StaticDomainsInterceptorImpl::GetInstance()->SetDomain(
        utils::domain::kApi, host_);
    OnMain([&] { service_ = OperationPushBizServiceInstance(); });
    ASSERT_NE(service_, nullptr);
    OnMain([&] { service_->AddOperationPushBizListener(&listener_); });
  }
  // service_ is still null when SetUp failed to get it. Otherwise the listener must leave here:
  // the service keeps a raw pointer to it, and the listener dies with the fixture.
  void TearDown() override {
    if (service_)
      OnMain([&] { service_->RemoveOperationPushBizListener(&listener_); });
    ApiClientTest::TearDown();
  }
  // The body is spliced in without quotes, so it must be JSON text itself. Status 500 with "{}"
  // gives {"<path>": {"status": 500, "body": {}}}.
  void Script(const std::string& path, int status, const std::string& body) {
    peer_.Script("{\"" + path + "\": {\"status\": " + std::to_string(status) +
                 ", \"body\": " + body + "}}");
  }
  // The requests to `path` seen so far, waiting until `count` are there.
  std::vector<JsonValue> RequestsTo(const std::string& path, size_t count) {
    std::vector<JsonValue> found;
    // Each try rebuilds the list from all the requests so far, so none is counted twice. If the
    // wait ends early the list is shorter than `count`, so callers must check what they get.
    RunUntil([&] {
      found.clear();
      for (JsonValue& request : peer_.Requests()) {
        if (request["path"].AsString() == path)
          found.push_back(request);
      }
      return found.size() >= count;
    });
    return found;
  }
  // The assertion returns only from this helper, so a case goes on after a failed feed and fails
  // at its own check of the pushes.
  void Push(const std::string& content) {
    ASSERT_TRUE(FeedDirectedPush(8, content));
    RunMain();
  }
  // Wraps the address as the service reads it: the inner object is turned into text first and
  // stored as the string "content", not as a nested object.
  static std::string BannerPush(const std::string& url) {
    JsonValue inner(base::json::kJsonObject);
    inner.SetJsonObject("url", url);
    inner.SetJsonObject("req_param", Parsed(R"({"message_type":"11","k":1})"));
    JsonValue push(base::json::kJsonObject);
    push.SetJsonObject("type", 1);
    push.SetJsonObject("content", inner.ToCompactString());
    return push.ToCompactString();
  }

  std::string host_;
  OperationPushBizService* service_ = nullptr;
  RecordingBannerListener listener_;
};

TEST_F(OperationPushTest, PushesAreReadFromTheirContentText) {
  struct Case {
    const char* content;
    std::vector<std::string> pushes;
  };
  // In turn: a full push; a url that is a number and so is ignored; a type sent as text with
  // content that is no JSON; no content at all; and outer text that is no JSON. Only the last one
  // reaches no listener.
  const Case cases[] = {
      {R"({"type":3,"content":"{\"url\":\"api/x\",\"req_param\":{\"a\":[1]}}"})",
       {R"(3 api/x {"a":[1]})"}},
      {R"({"content":"{\"url\":7}"})", {"0  null"}},
      {R"({"type":"3","content":"not json"})", {"0  null"}},
      {R"({"type":2})", {"2  null"}},
      {"not json", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    listener_.pushes.clear();
    Push(c.content);
    EXPECT_EQ(listener_.pushes, c.pushes);
  }
  // Exactly one: the third case also holds "not json", but inside "content", where a failed parse
  // is not logged.
  EXPECT_EQ(log_.Count("data parse error, json result: not json"), 1u);
}

TEST_F(OperationPushTest, ListAndReportBodies) {
  SignIn("u1", "t1");
  Script(kListPath, 200, R"({"code": 7, "data": [{"task_id": "t1"}]})");
  OnMain([&] { service_->FetchOperationNotifications("", ""); });
  OnMain([&] { service_->FetchOperationNotifications("", "T"); });
  std::vector<JsonValue> lists = RequestsTo(kListPath, 2);
  ASSERT_EQ(lists.size(), 2u);
  std::vector<std::string> bodies;
  for (JsonValue& request : lists) {
    EXPECT_EQ(request["method"].AsString(), "POST");
    EXPECT_EQ(HeaderOf(request, "x-token"), "t1");
    // Parsed and written again in compact form, because the request sends styled text whose
    // spacing should not matter here.
    bodies.push_back(Parsed(request["body"].AsString()).ToCompactString());
  }
  // Sorting makes the comparison independent of the order of arrival. The body with a task_id
  // comes first, since after "11" its comma sorts before the closing brace of the other.
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies,
            (std::vector<std::string>{R"({"message_type":"11","task_id":"T"})",
                                      R"({"message_type":"11"})"}));
  // A body code other than 0 still counts: success is the status alone.
  ASSERT_TRUE(RunUntil([&] { return listener_.lists.size() == 2; }));
  EXPECT_EQ(listener_.lists[0], R"([{"task_id":"t1"}])");

  Script(kMarkPath, 200, R"({"code": 0})");
  // One id, no id and both ids: every empty one must be missing from the body, not sent as an
  // empty array or string.
  OnMain([&] { service_->UpdateOperationNotificationState(2, "T", ""); });
  OnMain([&] { service_->UpdateOperationNotificationState(3, "", ""); });
  OnMain([&] { service_->UpdateOperationNotificationState(1, "T", "B"); });
  std::vector<JsonValue> marks = RequestsTo(kMarkPath, 3);
  bodies.clear();
  for (JsonValue& request : marks)
    bodies.push_back(Parsed(request["body"].AsString()).ToCompactString());
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"({"action":1,"banner_id":["B"],"task_id":["T"]})",
                        R"({"action":2,"task_id":["T"]})", R"({"action":3})"}));
  // The log is the place to look, as a report's reply is not passed to any listener. All three
  // reports must have been answered with status 200.
  EXPECT_TRUE(RunUntil([&] {
    return log_.Count(
               "HandleUpdateOPNotificationStateResponse, success:1, "
               "with code 200") == 3;
  }));
}

TEST_F(OperationPushTest, FailedAndEmptyLists) {
  SignIn("u1", "t1");
  Script(kListPath, 500, "{}");
  OnMain([&] { service_->FetchOperationNotifications("", ""); });
  // Waiting for the failure line first gives the check for an empty listener_.lists a meaning;
  // before the reply it would hold anyway.
  ASSERT_TRUE(RunUntil(
      [&] { return log_.Count("fetch operation notifications failed") == 1; }));
  EXPECT_EQ(log_.Count("fetch operation notifications complete, success:0"),
            1u);
  EXPECT_TRUE(listener_.lists.empty());

  // An empty list is told apart from a failure: the listener gets "[]".
  Script(kListPath, 200, R"({"code": 0, "data": []})");
  OnMain([&] { service_->FetchOperationNotifications("", ""); });
  ASSERT_TRUE(RunUntil([&] { return listener_.lists.size() == 1; }));
  EXPECT_EQ(listener_.lists[0], "[]");

  // Without a login token nothing is sent and nothing is heard.
  PlatformLogout();
  RunMain();
  OnMain([&] { service_->FetchOperationNotifications("", ""); });
  // The second failure line is this fetch, the first being the status 500 above. The one list
  // still recorded is the empty one.
  ASSERT_TRUE(RunUntil(
      [&] { return log_.Count("fetch operation notifications failed") == 2; }));
  EXPECT_EQ(listener_.lists.size(), 1u);
}

// The pushed address decides where the login token goes: only API paths of
// the current API host are taken; anything else fetches the default list.
TEST_F(OperationPushTest, APushedAddressCannotSendTheTokenElsewhere) {
  SignIn("u1", "t1");
  const std::string port = std::to_string(peer_.port());
  // The two paths answer with different data, and both exist on the peer, so an accepted address
  // and the default one each get a reply.
  peer_.Script(std::string("{\"") + kListPath +
               "\": {\"body\": {\"code\": 0, \"data\": []}}, "
               "\"/api/v5/other/list\": {\"body\": {\"code\": 0, "
               "\"data\": [1]}}}");
  struct Case {
    std::string url;
    const char* path;  // where the fetch must go, on the API host
  };
  const Case cases[] = {
      {"api/v5/other/list", "/api/v5/other/list"},
      {"https://" + host_ + "/api/v5/other/list", "/api/v5/other/list"},
      {"HTTPS://A.TEST:" + port + "/api/v5/other/list", "/api/v5/other/list"},
      {"", kListPath},
      {"http://" + host_ + "/api/v5/other/list", kListPath},
      {"https://b.test:" + port + "/api/v5/other/list", kListPath},
      {"https://" + host_ + ".b.test:" + port + "/api/v5/other/list",
       kListPath},
      {"https://b.test:" + port + "@" + host_ + "/api/v5/other/list",
       kListPath},
      {"https://" + host_ + "@b.test:" + port + "/api/v5/other/list",
       kListPath},
      {"https://" + host_, kListPath},
      {"https://" + host_ + "/other", kListPath},
      {"api/../other", kListPath},
      {"api/v5/%2e%2e/other", kListPath},
      {"api//b.test:" + port + "/api/v5/other/list", kListPath},
      {"//b.test:" + port + "/api/v5/other/list", kListPath},
      {"api/x@b.test:" + port, kListPath},
      {"api/v5/other/list?next=https://b.test", kListPath},
      {"api/v5/other/list#frag", kListPath},
      {"api\\..\\other", kListPath},
      {"api/v5/other/list\r\nX: y", kListPath},
      {"other/list", kListPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Drops the requests of the case before, so the count of one below belongs to this address
    // alone.
    peer_.ClearRequests();
    // The pushed address is relayed whatever it holds; the path is judged only when the fetch
    // builds its URL.
    Push(BannerPush(c.url));
    ASSERT_EQ(listener_.pushes.size(), 1u);
    listener_.pushes.clear();
    OnMain([&] {
      service_->FetchOperationNotificationsWithParams(
          c.url, base::json::JsonStrToVariant(R"({"message_type":"11"})"));
    });
    std::vector<JsonValue> requests;
    ASSERT_TRUE(RunUntil([&] {
      requests = peer_.Requests();
      return !requests.empty();
    }));
    // One request in all: the fetch asked for here, with none for the push and no second try at
    // the refused address.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"].AsString(), c.path);
    // Holds for the upper-case address too, because the URL is rebuilt from the path on the
    // configured host instead of being used as pushed.
    EXPECT_EQ(requests[0]["host"].AsString(), host_);
  }
}

}  // namespace
}  // namespace kevda::test
