// The knowledge-base service on the real runtime, as the registry makes it,
// against the API peer: the bodies of its three requests, what it makes of
// their answers, the remaining capacity, the push rule and the listeners.
#include "kevda/services/project/project_knowledge_biz_service_impl.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/project/project_service_fixture_for_test.h"

namespace kevda {
namespace {

using base::json::JsonValue;
using base::variant::Variant;
using project::kAnalysing;
using project::kAnalysisFailed;
using project::kAnalysisNone;
using project::kAnalysisPartlyFailed;
using project::kAnalysisSucceeded;

// The paths are spelled out here again, so a changed path in the request code shows up as a
// failing test.
constexpr char kBind[] = "api/v5/projectLogic/library/add-resource";
constexpr char kDelete[] = "api/v5/projectLogic/library/delete-resources";
constexpr char kList[] = "api/v5/projectLogic/library/get-resource-list";

// The fixture's reply record takes the project results' common head.
project::CommonProjectResult Copy(
    const project::CommonProjectKnowledgeResult& result) {
  // Only these three fields travel. Passing a file list or binding result works because the
  // parameter is the base they share, and what such a result adds of its own is left behind.
  project::CommonProjectResult copy;
  copy.code = result.code;
  copy.message = result.message;
  copy.data = result.data;
  return copy;
}

// Drives the service from the test thread while its calls run on the main looper through OnMain.
// OnMain returns after its lambda has run, which is why the tests can capture locals by reference
// and read them on the next line.
class ProjectKnowledgeServiceTest : public test::ProjectServiceTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside the base SetUp returns from that function alone; the wrapper stops
    // this one too, so nothing below runs on a half-built fixture.
    ASSERT_NO_FATAL_FAILURE(test::ProjectServiceTest::SetUp());
    OnMain([this] { knowledge_ = QueryProjectKnowledgeBizService(); });
    ASSERT_NE(knowledge_, nullptr);
    // Requests sent while the fixture started would otherwise be counted by BodiesTo in the tests.
    peer_.ClearRequests();
  }

  // Runs `send` on the main looper and waits for its callback, which the
  // caller's `send` calls with the outcome.
  test::Outcome Await(const std::function<void(test::Reply&)>& send) {
    // Lives on this stack frame and is captured by reference in the callbacks, so the wait below
    // has to come before the return.
    test::Reply reply;
    OnMain([&] { send(reply); });
    EXPECT_TRUE(reply.Wait());
    // A callback that ran twice would still satisfy Wait; the count catches it.
    EXPECT_EQ(reply.Calls(), 1);
    return reply.Take();
  }

  test::Outcome List(const std::string& resource_id,
                     const std::string& last,
                     int limit) {
    // The project is fixed to "p1", so tests that use List expect that id in the body and in the
    // result.
    return Await([&](test::Reply& reply) {
      knowledge_->GetFileList(
          "p1", resource_id, last, limit,
          [&reply](bool ok, project::FileListResult& result) {
            // Copied while the callback runs, because the result is handed over by reference.
            reply.Set(ok, Copy(result));
          });
    });
  }

  // The peer keeps one script: every path of a test goes into it at once.
  void ScriptAll(
      const std::vector<std::pair<std::string, std::string>>& replies) {
    // Joins the pairs into one JSON object and needs at least one pair, since the first one writes
    // the opening brace. Paths a and b with replies X and Y give {"/a": X, "/b": Y}.
    std::string script;
    for (const auto& [path, reply] : replies)
      script += (script.empty() ? "{\"/" : ", \"/") + path + "\": " + reply;
    peer_.Script(script + "}");
  }

  ProjectKnowledgeBizService* knowledge_ = nullptr;
};

// The three requests carry exactly the keys of their bodies.
TEST_F(ProjectKnowledgeServiceTest, RequestsSendTheirBodies) {
  // All three paths are scripted before the first send, because a later Script call would replace
  // the earlier replies.
  ScriptAll({{kBind, R"({"body": {"code": 0, "data": {"success_count": 2}}})"},
             {kDelete, R"({"body": {"code": 0, "data": {}}})"},
             {kList, R"({"body": {"code": 0, "data": {"items": []}}})"}});
  // Both calls pass a null callback: the requests must go out even when nobody wants the outcome.
  OnMain([&] {
    knowledge_->BindingKnowledge("p1", {{"r1", 11}, {"r2", 12}}, nullptr);
    knowledge_->DeleteKnowledge(3, "p1", {"r1", "r2"}, nullptr);
  });
  // List waits for its answer before returning, so the cursor request reaches the peer first and
  // is lists[0] below.
  List("", "cursor", 7);
  List("r9", "", 1);
  // Without callbacks there is nothing to wait on for the bind and the delete, so the test polls
  // until the peer has seen one body of each.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] {
        return BodiesTo(kBind).size() == 1 && BodiesTo(kDelete).size() == 1;
      },
      20000));

  const JsonValue bind = BodiesTo(kBind)[0];
  EXPECT_EQ(KeysOf(bind),
            (std::vector<std::string>{"project_id", "resource_ids", "resources",
                                      "status"}));
  // The ids go out twice, as a plain array here and inside the resources with their upload times;
  // both follow the order of the input.
  EXPECT_EQ(bind["resource_ids"].ToCompactString(), R"(["r1","r2"])");
  EXPECT_EQ(bind["resources"].ToCompactString(),
            R"([{"resource_id":"r1","upload_time":11},)"
            R"({"resource_id":"r2","upload_time":12}])");
  EXPECT_EQ(bind["status"].AsInteger(), 0);

  const JsonValue del = BodiesTo(kDelete)[0];
  // Comparing the whole text also proves that no further key is sent.
  EXPECT_EQ(del.ToCompactString(),
            R"({"delete_op":3,"project_id":"p1","resource_ids":["r1","r2"]})");

  const std::vector<JsonValue> lists = BodiesTo(kList);
  ASSERT_EQ(lists.size(), 2u);
  // Both id fields are sent even when empty, and the limit of 7 arrives unchanged as page_size.
  // The text fixes the order of the keys as well.
  EXPECT_EQ(lists[0].ToCompactString(),
            R"({"project_id":"p1","page_size":7,"last_resource_id":"cursor",)"
            R"("resource_id":"","need_deleted":false})");
  // Naming the file "r9" is what turns this on; the paging request above, with an empty id, has it
  // off.
  EXPECT_EQ(lists[1]["need_deleted"].AsBoolean(), true);
  EXPECT_EQ(lists[1]["page_size"].AsInteger(), 1);
  // The default of the request record, which the two calls above override with their own limits.
  EXPECT_EQ(project::CGIFileListRequest().page_size, 20);
}

TEST_F(ProjectKnowledgeServiceTest,
       FileListConvertsItemsAndTellsWhetherMoreCome) {
  // Builds 21 array elements: twenty objects r0 to r19 and a bare number after the first. The
  // number sits near the front so that a reader stopping at it would lose the other nineteen
  // files.
  std::string items;
  for (int i = 0; i < 20; ++i) {
    // The size 5000000000 is above 4294967295, so a 32-bit step on the way would damage it.
    items += std::string(i ? "," : "") + R"({"resource_id": "r)" +
             std::to_string(i) +
             R"(", "name": "f.md", "resource_type": "md", "resource_url": "u",)"
             R"( "view_type": "file", "resource_size": 5000000000,)"
             R"( "create_time": 17, "status": 3, "parse_progress": 5050,)"
             R"( "parse_remain_time": 9})";
    if (i == 0)
      items += ", 42";  // not an object: skipped
  }
  Script(
      kList,
      R"({"body": {"code": 0, "data": {"library_parse_status": 2, "items": [)" +
          items + "]}}}");
  struct Case {
    int limit;
    bool have_more;
  };
  // Twenty files come back in each case, and have_more tells whether that count reaches the limit:
  // 20 gives true, 21 gives false. A limit of 0 is reached at once, while -1 gives false, as it
  // would in a comparison that takes the limit as unsigned.
  for (const Case& c :
       {Case{20, true}, Case{21, false}, Case{0, true}, Case{-1, false}}) {
    const test::Outcome got = List("", "", c.limit);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.data.GetBoolean("have_more"), c.have_more) << c.limit;
    EXPECT_EQ(got.data.GetString("project_id"), "p1");
    EXPECT_EQ(got.data.GetInt32("library_parse_status"), 2);
    // Fatal, because the next line takes element 0. Twenty also shows that the bare number was
    // dropped without leaving an empty entry.
    ASSERT_EQ(got.data.Get("file_list").AsArray().size(), 20u);
    const Variant& first = got.data.Get("file_list").AsArray()[0];
    EXPECT_EQ(first.GetString("resource_id"), "r0");
    EXPECT_EQ(first.GetString("file_name"), "f.md");
    EXPECT_EQ(first.GetString("type"), "md");
    EXPECT_EQ(first.GetUint64("size"), 5000000000u);
    EXPECT_EQ(first.GetUint32("status"), 3u);
    // The answer holds 5050 hundredths of a percent; the list result holds whole percents with the
    // fraction cut off, so 5050 becomes 50.
    EXPECT_EQ(first.GetUint32("parse_progress"), 50u);
    EXPECT_EQ(first.GetUint32("parse_remain_time"), 9u);
  }
}

// How an answer's HTTP status and body code become the result.
TEST_F(ProjectKnowledgeServiceTest, AnswersBecomeCodesAndMessages) {
  // The message and code are those the service reports, which differ from the request layer's on
  // an HTTP failure: there the code stays 0 with "http error", here the caller gets -1 with
  // "network error".
  struct Case {
    const char* reply;
    bool ok;
    int32_t code;
    const char* message;
  };
  const Case cases[] = {
      {R"({"body": {"code": 0, "message": "fine", "data": {"success_count": 3}}})",
       true, 0, "fine"},
      {R"({"body": {"code": 200, "message": "ok", "data": {}}})", true, 200,
       "ok"},
      {R"({"body": {"code": 7, "message": "refused", "data": {}}})", false, 7,
       "refused"},
      {R"({"status": 500, "text": "down"})", false, -1, "network error"},
  };
  for (const Case& c : cases) {
    // One reply serves both requests, so the list is also tried on answers that have no "items" at
    // all.
    ScriptAll({{kBind, c.reply}, {kList, c.reply}});
    const test::Outcome bind = Await([&](test::Reply& reply) {
      knowledge_->BindingKnowledge(
          "p1", {{"r1", 1}},
          [&reply](bool ok, const project::BindingKnowledgeResult& result) {
            reply.Set(ok, Copy(result));
          });
    });
    EXPECT_EQ(bind.ok, c.ok) << c.reply;
    EXPECT_EQ(bind.code, c.code) << c.reply;
    EXPECT_EQ(bind.message, c.message) << c.reply;
    // The key goes with success and not with the answer's content: the second case has empty data
    // and still yields it, while the failed cases leave it out.
    EXPECT_EQ(bind.data.Has("binding_success_count"), c.ok) << c.reply;
    const test::Outcome list = List("", "", 20);
    EXPECT_EQ(list.ok, c.ok);
    EXPECT_EQ(list.code, c.code);
    // A caller can loop over file_list without checking the outcome first, since it is an empty
    // array on failure too. With no files against a limit of 20, have_more is false.
    EXPECT_TRUE(list.data.Get("file_list").IsArray());
    EXPECT_FALSE(list.data.GetBoolean("have_more"));
  }
  // The loop checked that the count is present; this run checks its value, with success_count 3 in
  // the answer.
  Script(kBind, cases[0].reply);
  const test::Outcome counted = Await([&](test::Reply& reply) {
    knowledge_->BindingKnowledge(
        "p1", {{"r1", 1}},
        [&reply](bool ok, const project::BindingKnowledgeResult& result) {
          reply.Set(ok, Copy(result));
        });
  });
  EXPECT_EQ(counted.data.GetInt32("binding_success_count"), 3);
}

TEST_F(ProjectKnowledgeServiceTest, FileTypesAreWholeLowerCasedExtensions) {
  struct Case {
    const char* extension;
    bool image;
    bool document;
  };
  // Case is ignored, so "PNG" and "Md" match. Nothing is trimmed: the dot in ".png" and the space
  // in " md" prevent a match. Nor is a longer name taken for a known one, as "markdown" shows
  // beside "md".
  for (const Case& c : {Case{"PNG", true, false}, Case{"jpeg", true, false},
                        Case{".png", false, false}, Case{"svg", false, false},
                        Case{"Md", false, true}, Case{"markdown", false, false},
                        Case{"xml", false, true}, Case{" md", false, false}}) {
    // Both questions are asked of each extension, so a type counted as image and document at once
    // would fail.
    bool image = false;
    bool document = false;
    OnMain([&] {
      image = knowledge_->IsImageFileType(c.extension);
      document = knowledge_->IsDocumentFileType(c.extension);
    });
    EXPECT_EQ(image, c.image) << c.extension;
    EXPECT_EQ(document, c.document) << c.extension;
  }
  int limit = 0;
  std::string path;
  OnMain([&] {
    limit = knowledge_->GetMaxUploadingCount();
    path = knowledge_->GetUploadInfoCgiUrl();
  });
  EXPECT_EQ(limit, 3);
  // A path: the uploader puts it below the API host itself.
  EXPECT_EQ(path, "api/v5/projectLogic/library/get-upload-info");
}

// The capacity: the default while unknown, then what the home page, the
// pushes and direct updates say, 0 included.
TEST_F(ProjectKnowledgeServiceTest, RemainingCapacityFollowsHomePageAndPushes) {
  // Starts at a value other than the default, so the check proves that the call has set it.
  uint64_t got = 0;
  OnMain([&] { got = knowledge_->GetKnowledgeBaseRestCapacity("p1"); });
  EXPECT_EQ(got, 3221225472u);
  OnMain([&] {
    knowledge_->UpdateKnowledgeBaseRestCapacity("p1", 5);
    got = knowledge_->GetKnowledgeBaseRestCapacity("p1");
  });
  EXPECT_EQ(got, 5u);
  OnMain([&] {
    // Follows a stored 5: the 0 must replace it and must not be taken for an unknown capacity,
    // which would bring the default back.
    knowledge_->UpdateKnowledgeBaseRestCapacity("p1", 0);
    got = knowledge_->GetKnowledgeBaseRestCapacity("p1");
  });
  EXPECT_EQ(got, 0u);

  // No listener is registered here, so the push has to store the capacity regardless of listeners.
  // It carries no counts either.
  Variant push(base::variant::kVariantTypeMap);
  push.Set("project_id", "p2");
  // Wrapped as a 64-bit unsigned value, because 8000000000 does not fit in 32 bits.
  push.Set("rest_capacity", Variant(uint64_t{8000000000}));
  OnMain([&] {
    knowledge_->NotifyKnowledgeBaseInfoUpdate(1, push);
    got = knowledge_->GetKnowledgeBaseRestCapacity("p2");
  });
  EXPECT_EQ(got, 8000000000u);

  // This value arrives by another way: the project service fetches the home page and its
  // library_remain_size ends up in the knowledge service's map.
  Script("api/v5/projectLogic/project/project-home-page",
         R"({"body": {"code": 0, "data": {
             "project_info": {"project_id": "p3", "name": "n"},
             "knowledge": {"gray_status": 1, "library_remain_size": 1234}}}})");
  test::Reply home;
  OnMain([&] {
    QueryProjectBizService()->GetProjectInfo(
        "p3", [&home](bool ok, const project::CommonProjectResult& result) {
          home.Set(ok, result);
        });
  });
  // The capacity is read after the home page callback has come; read earlier, p3 could still show
  // the default.
  ASSERT_TRUE(home.Wait());
  OnMain([&] { got = knowledge_->GetKnowledgeBaseRestCapacity("p3"); });
  EXPECT_EQ(got, 1234u);
}

// The aggregation rule, and which listeners each push type reaches.
TEST_F(ProjectKnowledgeServiceTest, PushesReachTheirListenersInOrder) {
  // The four listeners write into one list, so the order between different listeners is checked
  // along with the arguments. The states go into a list of their own for the rule table.
  std::vector<std::string> calls;
  std::vector<int> states;
  OnMain([&] {
    knowledge_->RegisterKnowledgeBaseAnalysisStateChangeNotify(
        [&](const std::string& p, const std::string& r,
            project::KnowledgeBaseAnalysisState s) {
          calls.push_back("analysis " + p + " " + r + " " + std::to_string(s));
        });
    knowledge_->RegisterKnowledgeBaseLibraryParseStatusChangeNotify(
        [&](const std::string& p, int status, uint32_t type) {
          calls.push_back("status " + p + " " + std::to_string(status) + " " +
                          std::to_string(type));
        });
    knowledge_->RegisterKnowledgeBaseInfoChangeNotify(
        [&](const std::string&, uint32_t total, uint32_t success,
            uint32_t failed, uint32_t parsing, int state) {
          calls.push_back("counts " + std::to_string(total) + " " +
                          std::to_string(success) + " " +
                          std::to_string(failed) + " " +
                          std::to_string(parsing));
          states.push_back(state);
        });
    knowledge_->RegisterKnowledgeResourceParseProgressChangeNotify(
        [&](const std::string&, const std::string& r, int status,
            uint32_t progress, uint32_t remain) {
          calls.push_back("progress " + r + " " + std::to_string(status) + " " +
                          std::to_string(progress) + " " +
                          std::to_string(remain));
        });
  });
  // Each push carries the same fields and differs in type and counts alone, so a listener that
  // stays silent does so because of the type and not for lack of data.
  auto push = [&](uint32_t type, uint32_t total, uint32_t success,
                  uint32_t fail, uint32_t band, uint32_t parsing) {
    Variant info(base::variant::kVariantTypeMap);
    info.Set("project_id", "p1");
    info.Set("resource_id", "r1");
    info.Set("resource_total_cnt", Variant(total));
    info.Set("library_parse_success_count", Variant(success));
    info.Set("library_parse_fail_count", Variant(fail));
    info.Set("library_band_count", Variant(band));
    info.Set("library_parsing_count", Variant(parsing));
    info.Set("library_parse_status", 1);
    info.Set("status", Variant(3u));
    // Given in hundredths and handed to the listener as it is: the expected line below has 4567,
    // where the file list would have given 45.
    info.Set("parse_progress", Variant(4567u));
    info.Set("parse_remain_time", Variant(12u));
    OnMain([&] { knowledge_->NotifyKnowledgeBaseInfoUpdate(type, info); });
  };
  struct Row {
    uint32_t total, success, fail, band, parsing;
    int state;
  };
  // Succeeded needs success to equal total (4 of 4), and failed needs fail plus band to reach it
  // (2 + 2). Otherwise work still parsing gives analysing even beside failures, and failures
  // without parsing give partly failed. Three successes of four with nothing else give none, and
  // so does a total of 0 whatever the other counts say.
  const Row rows[] = {
      {4, 4, 0, 0, 0, kAnalysisSucceeded},
      {4, 0, 2, 2, 0, kAnalysisFailed},
      {4, 1, 2, 0, 1, kAnalysing},
      {4, 2, 1, 0, 0, kAnalysisPartlyFailed},
      {4, 3, 0, 0, 0, kAnalysisNone},
      {0, 0, 3, 0, 2, kAnalysisNone},
  };
  for (const Row& row : rows)
    push(1, row.total, row.success, row.fail, row.band, row.parsing);
  // Fatal, so that the loop does not index past the end if a push of type 1 failed to reach the
  // counts listener.
  ASSERT_EQ(states.size(), 6u);
  for (size_t i = 0; i < 6; ++i)
    EXPECT_EQ(states[i], rows[i].state) << i;

  // Drops what the six rule pushes recorded, leaving the four pushes below to account for the
  // whole list.
  calls.clear();
  push(2, 1, 1, 0, 0, 0);
  push(3, 1, 0, 1, 0, 0);
  push(4, 1, 0, 0, 0, 1);
  // A type the service does not know: it must add nothing to the list, not even the counts.
  push(9, 1, 0, 0, 0, 1);
  // Types 2 and 3 reach three listeners in the order analysis, status, counts, with the type as
  // the last number of the status line. Type 4 reaches the progress listener alone. That makes 3 +
  // 3 + 1 = 7 entries.
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "analysis p1 r1 1", "status p1 1 2", "counts 1 1 0 0",
                       "analysis p1 r1 2", "status p1 1 3", "counts 1 0 1 0",
                       "progress r1 3 4567 12"}));
  // The listeners refer to locals of this test, and a push after its end would call into a dead
  // stack frame.
  OnMain([&] {
    knowledge_->RegisterKnowledgeBaseAnalysisStateChangeNotify(nullptr);
    knowledge_->RegisterKnowledgeBaseLibraryParseStatusChangeNotify(nullptr);
    knowledge_->RegisterKnowledgeBaseInfoChangeNotify(nullptr);
    knowledge_->RegisterKnowledgeResourceParseProgressChangeNotify(nullptr);
  });
}

TEST_F(ProjectKnowledgeServiceTest,
       SignOutCallsTheLogoutCallbackAndKeepsCapacity) {
  // Counts the calls, so that a sign-out reported twice would show as 2.
  int logouts = 0;
  uint64_t got = 0;
  OnMain([&] {
    knowledge_->RegisterKnowledgeUserLogout([&] { ++logouts; });
    knowledge_->UpdateKnowledgeBaseRestCapacity("p1", 5);
  });
  // Goes through the platform's account and not through OnLogout directly, so it also covers that
  // the service listens to the account.
  OnMain([] { PlatformLogout(); });
  OnMain([&] { got = knowledge_->GetKnowledgeBaseRestCapacity("p1"); });
  EXPECT_EQ(logouts, 1);
  EXPECT_EQ(got, 5u);
  // The callback holds a reference to the local counter, so it is taken out before the test
  // returns.
  OnMain([&] { knowledge_->RegisterKnowledgeUserLogout(nullptr); });
}

// Of the registration lines only the logout one carries the module tag; the
// three listener lines are written untagged, each with the state it got.
TEST_F(ProjectKnowledgeServiceTest, RegistrationLinesCarryTheirOwnTags) {
  // The number at the end of a line tells whether a callable was given: 1 for a lambda, 0 for
  // nullptr. The logout callback is registered both ways to get one line of each.
  OnMain([&] {
    knowledge_->RegisterKnowledgeBaseInfoChangeNotify(
        [](const std::string&, uint32_t, uint32_t, uint32_t, uint32_t, int) {});
    knowledge_->RegisterKnowledgeBaseAnalysisStateChangeNotify(
        [](const std::string&, const std::string&,
           project::KnowledgeBaseAnalysisState) {});
    knowledge_->RegisterKnowledgeResourceParseProgressChangeNotify(
        [](const std::string&, const std::string&, int, uint32_t, uint32_t) {});
    knowledge_->RegisterKnowledgeUserLogout([] {});
    knowledge_->RegisterKnowledgeUserLogout(nullptr);
  });
  // This line comes from the last registration, so the earlier ones have been written by the time
  // it is found.
  ASSERT_TRUE(WaitForLog("add user logout callback 0", 1));
  // The untagged text is also part of a tagged line, so a count of 1 alone would not tell them
  // apart. The paired entry with the tag and a count of 0 does.
  struct Line {
    const char* text;
    size_t count;
  } lines[] = {
      {"register knowledge base count notify 1", 1},
      {"[PROKNOW] register knowledge base count notify", 0},
      {"register knowledge base analysis state notify 1", 1},
      {"[PROKNOW] register knowledge base analysis state notify", 0},
      {"register knowledge resource parse progress notify 1", 1},
      {"[PROKNOW] register knowledge resource parse progress notify", 0},
      {"[PROKNOW] add user logout callback 1", 1},
      {"[PROKNOW] add user logout callback 0", 1},
  };
  for (const Line& line : lines)
    EXPECT_EQ(log_.Count(line.text), line.count) << line.text;
  OnMain([&] {
    knowledge_->RegisterKnowledgeBaseInfoChangeNotify(nullptr);
    knowledge_->RegisterKnowledgeBaseAnalysisStateChangeNotify(nullptr);
    knowledge_->RegisterKnowledgeResourceParseProgressChangeNotify(nullptr);
  });
}

// The bodies and answers name the user's files: release logs (level 6) keep
// only the addresses.
TEST_F(ProjectKnowledgeServiceTest, FileNamesStayOutOfReleaseLogs) {
  // Shuts out the level 7 lines, which are the ones carrying request bodies and answer data.
  base::log::SetLogLevel(6);
  ScriptAll(
      {{kBind,
        R"({"body": {"code": 0, "data": {"note": "SecretBindAnswer"}}})"},
       {kDelete,
        R"({"body": {"code": 0, "data": {"note": "SecretDeleteAnswer"}}})"}});
  // The outcome itself is of no interest here, so an empty result is recorded. Waiting for it
  // makes sure that the answer has been handled while the level is still 6.
  Await([&](test::Reply& reply) {
    knowledge_->BindingKnowledge(
        "p1", {{"SecretResource", 1}},
        [&reply](bool ok, const project::BindingKnowledgeResult&) {
          reply.Set(ok, project::CommonProjectResult());
        });
  });
  Await([&](test::Reply& reply) {
    knowledge_->DeleteKnowledge(
        3, "p1", {"SecretDeleted"},
        [&reply](bool ok, const project::DeleteKnowledgeResult&) {
          reply.Set(ok, project::CommonProjectResult());
        });
  });
  // Raised again after both answers are in; done sooner, a late answer could be logged in full.
  base::log::SetLogLevel(7);
  // Covers both directions of both requests: two texts sent in the bodies and two that come back
  // in the answers.
  for (const char* secret : {"SecretResource", "SecretDeleted",
                             "SecretBindAnswer", "SecretDeleteAnswer"}) {
    EXPECT_EQ(log_.Count(secret), 0u) << secret;
  }
  // Shows that the log was being written at level 6, so the zero counts above do not come from an
  // empty log.
  EXPECT_EQ(log_.Count("ProjectKnowledge Cgi Service BindingKnowledgeBase url: "
                       "https://"),
            1u);
}

}  // namespace
}  // namespace kevda
