// The project request managers against the API peer: the paths and bodies
// they send, the common answer table and what each data step reads.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log/log.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/project/project_conv_cgi_manager.h"
#include "kevda/services/project/project_folder_cgi_manager.h"
#include "kevda/services/project/project_service_fixture_for_test.h"

namespace kevda {
namespace {

using base::json::JsonValue;
using project::ProjectCommonCgiResult;

// Runs each request against the scripted peer of the base fixture and hands the answer back to the
// test thread. The scope through which requests are sent is made and dropped on the main looper,
// the same one Send uses it on.
class ProjectCgiManagersTest : public test::ProjectServiceTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::ProjectServiceTest::SetUp());
    OnMain([this] { scope_ = std::make_shared<cgi::HttpRequestScope>(); });
  }
  void TearDown() override {
    // Dropped before the base fixture is torn down, so the scope does not outlive what that one
    // set up.
    OnMain([this] { scope_.reset(); });
    test::ProjectServiceTest::TearDown();
  }

  // Sends with `send` on the main looper and waits for the answer, which
  // `read` copies out while it is valid.
  void Send(const std::function<
                void(cgi::HttpRequestScope&,
                     project::ProjectConvCGIManager::Callback&&)>& send,
            const std::function<void(const ProjectCommonCgiResult*)>& read) {
    // The answer may come after the sending call has returned, so the test thread waits on these
    // three until the callback sets done.
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    OnMain([&] {
      send(*scope_, [&](const ProjectCommonCgiResult* result) {
        // read runs before done is set, so the waiting thread finds a finished copy when it wakes.
        read(result);
        // done is set and the notice given under the mutex: the waiter cannot pass its test and
        // destroy the condition variable while notify_all still uses it.
        std::lock_guard lock(mutex);
        done = true;
        cv.notify_all();
      });
    });
    std::unique_lock lock(mutex);
    // The predicate is tested before waiting, so an answer that came earlier is not missed, and a
    // spurious wake does not end the wait.
    ASSERT_TRUE(
        cv.wait_for(lock, std::chrono::seconds(20), [&] { return done; }));
  }

  JsonValue OnlyBodyTo(const std::string& path) {
    std::vector<JsonValue> bodies = BodiesTo(path);
    EXPECT_EQ(bodies.size(), 1u) << path;
    // Clears the record so the next case for the same path again counts one request; the create
    // path is used three times in a row.
    peer_.ClearRequests();
    return bodies.empty() ? JsonValue() : bodies[0];
  }

  std::shared_ptr<cgi::HttpRequestScope> scope_;
};

std::shared_ptr<project::ProjectFolderCGIManager> Folders() {
  return project::ProjectFolderCGIManager::GetInstance();
}
std::shared_ptr<project::ProjectConvCGIManager> Convs() {
  return project::ProjectConvCGIManager::GetInstance();
}

// Each row gives a reply and the common head it must become. Codes 0 and 200 both succeed, 1001
// and -7 fail with the code kept, and the text is taken from "message" as well as "msg". With
// status 500 the body's code and message do not count, and a body that is not JSON is a failure
// with code -1 although the status is 200.
TEST_F(ProjectCgiManagersTest, TheCommonAnswerTable) {
  struct Case {
    const char* reply;
    bool success;
    int32_t status;
    int32_t biz_code;
    const char* msg;
  } cases[] = {
      {R"({"body": {"code": 0, "message": "fine"}})", true, 200, 0, "fine"},
      {R"({"body": {"code": 200, "msg": "fine"}})", true, 200, 200, "fine"},
      {R"({"body": {"code": 1001, "message": "no"}})", false, 200, 1001, "no"},
      {R"({"body": {"code": -7, "message": "neg"}})", false, 200, -7, "neg"},
      {R"({"status": 500, "body": {"code": 0, "message": "x"}})", false, 500, 0,
       "http error"},
      {R"({"text": "not json"})", false, 200, -1,
       "response body is not a json object"},
  };
  const std::string path = "api/v5/projectLogic/project/delete";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Script(path, c.reply);
    // Copying into the base type keeps only the common head, which is all this table tests.
    ProjectCommonCgiResult got;
    Send(
        [](cgi::HttpRequestScope& scope, auto&& cb) {
          Folders()->DeleteProjectFolder(scope, {"p1"}, std::move(cb));
        },
        [&](const ProjectCommonCgiResult* r) { got = *r; });
    EXPECT_EQ(got.success, c.success);
    EXPECT_EQ(got.status_code, c.status);
    EXPECT_EQ(got.biz_code, c.biz_code);
    EXPECT_EQ(got.msg, c.msg);
  }
  std::vector<JsonValue> bodies = BodiesTo(path);
  // One request for each row, so a failed answer, the 500 included, is not sent again.
  ASSERT_EQ(bodies.size(), std::size(cases));
  for (const JsonValue& body : bodies)
    EXPECT_EQ(body.ToCompactString(), "{\"project_id\":\"p1\"}");
}

// Bodies are compared as compact text, so the order of keys and the presence of empty fields
// count. The request structs are filled by position, which makes these rows also a check on the
// order of their members.
TEST_F(ProjectCgiManagersTest, FolderRequestsSendTheirBodies) {
  struct Case {
    const char* path;
    std::function<void(cgi::HttpRequestScope&,
                       project::ProjectFolderCGIManager::Callback&&)>
        send;
    const char* body;
  } cases[] = {
      {"api/v5/projectLogic/project/create",
       [](auto& s, auto&& cb) {
         // The flag false gives project type 2; the empty id is left out.
         Folders()->CreateProjectFolder(s, {false, "", "Mine"}, std::move(cb));
       },
       R"({"project_type":2,"name":"Mine"})"},
      {"api/v5/projectLogic/project/create",
       [](auto& s, auto&& cb) {
         // A system project, type 1, without id or name: both keys are absent, not sent as empty
         // strings.
         Folders()->CreateProjectFolder(s, {true, "", ""}, std::move(cb));
       },
       R"({"project_type":1})"},
      {"api/v5/projectLogic/project/create",
       [](auto& s, auto&& cb) {
         Folders()->CreateProjectFolder(s, {true, "sys", ""}, std::move(cb));
       },
       R"({"project_type":1,"project_id":"sys"})"},
      {"api/v5/projectLogic/project/update",
       [](auto& s, auto&& cb) {
         // Unlike create, update sends the empty name and the type 0 as they are.
         Folders()->UpdateProjectFolder(s, {"p1", "", 0, 2}, std::move(cb));
       },
       R"({"project_id":"p1","name":"","type":0,"top_operate":2})"},
      {"api/v5/projectLogic/project/project-home-page",
       [](auto& s, auto&& cb) {
         Folders()->GetProjectFolderInfo(s, {"p1"}, std::move(cb));
       },
       R"({"project_id":"p1"})"},
      {"api/v5/projectLogic/project/get-user-projects",
       [](auto& s, auto&& cb) {
         Folders()->GetProjectFolderList(s, {40, 20}, std::move(cb));
       },
       R"({"offset":40,"page_size":20})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // The empty data object is enough to get an answer; for the list request it counts as
    // malformed, but only the sent body is tested here.
    Script(c.path, R"({"body": {"code": 0, "data": {}}})");
    Send(c.send, [](const ProjectCommonCgiResult*) {});
    EXPECT_EQ(OnlyBodyTo(c.path).ToCompactString(), c.body);
  }
}

TEST_F(ProjectCgiManagersTest, FolderAnswersFillTheirRecords) {
  const std::string list_path = "api/v5/projectLogic/project/get-user-projects";
  // A success needs "items" to be an array. An entry that is no object, the 3, is skipped and the
  // others keep their order; "items" missing or of another type, or data that is itself an array,
  // gives -1 with status 200.
  struct ListCase {
    const char* data;
    bool success;
    int32_t biz_code;
    std::vector<std::string> ids;
  } list_cases[] = {
      {R"({"items": [{"project_id": "a", "name": "A", "type": 2,
           "create_time": 1, "update_time": 2, "need_project_guide": true},
          3, {"project_id": "b", "top_time": 9}]})",
       true,
       0,
       {"a", "b"}},
      {R"({"items": []})", true, 0, {}},
      // Not a list page: an empty success would drop every stored project.
      {R"({})", false, -1, {}},
      {R"({"items": {"project_id": "a"}})", false, -1, {}},
      {R"([])", false, -1, {}},
  };
  for (const ListCase& c : list_cases) {
    SCOPED_TRACE(c.data);
    Script(list_path,
           std::string(R"({"body": {"code": 0, "message": "m", "data": )") +
               c.data + "}}");
    project::ProjectFolderListCgiResult got;
    Send(
        [](auto& s, auto&& cb) {
          Folders()->GetProjectFolderList(s, {0, 20}, std::move(cb));
        },
        [&](const ProjectCommonCgiResult* r) {
          // The callback is given the common base; the list request delivers the list result, so
          // this cast down fits this request only.
          got = *static_cast<const project::ProjectFolderListCgiResult*>(r);
        });
    EXPECT_EQ(got.success, c.success);
    EXPECT_EQ(got.biz_code, c.biz_code);
    EXPECT_EQ(got.status_code, 200);
    std::vector<std::string> ids;
    for (const auto& folder : got.folders)
      ids.push_back(folder.project_id);
    EXPECT_EQ(ids, c.ids);
    // Two ids occur only in the first row, so the indexes below exist and the values are those of
    // "a" and "b".
    if (ids.size() == 2) {
      EXPECT_EQ(got.folders[0].name, "A");
      EXPECT_EQ(got.folders[0].update_time, 2);
      EXPECT_TRUE(got.folders[0].need_project_guide);
      EXPECT_EQ(got.folders[1].top_time, 9);
    }
  }

  // The home page reply nests a second JSON document: project_config is a string holding JSON text
  // and is parsed on its own. The reply also mixes in wrong types, a number for chatModelId and a
  // 1 among the formats, to show that they are passed over without losing their neighbours.
  const std::string home = "api/v5/projectLogic/project/project-home-page";
  Script(home, R"({"body": {"code": 0, "data": {
      "project_info": {"project_id": "p1", "name": "N", "type": 2,
        "top_time": 5, "need_project_guide": true,
        "project_config": "{\"modelFunctionConfig\": {\"chatModelId\": 3, \"chatSubModelId\": \"s\", \"internetSearch\": \"on\", \"previousInternetSearch\": \"off\", \"preInitialized\": true}}"},
      "knowledge": {"gray_status": 1, "resource_count": 5,
        "library_remain_size": 8589934592, "parse_success_count": 4,
        "band_count": 1, "parse_fail_count": 2,
        "library_config": {"file_upload_config": {"max_batch_count": 3,
          "max_size": 10, "formats": ["pdf", 1, "doc"]}}}}}})");
  project::ProjectFolderCgiResult info;
  Send(
      [](auto& s, auto&& cb) {
        Folders()->GetProjectFolderInfo(s, {"p1"}, std::move(cb));
      },
      [&](const ProjectCommonCgiResult* r) {
        info = *static_cast<const project::ProjectFolderCgiResult*>(r);
      });
  ASSERT_TRUE(info.success);
  EXPECT_EQ(info.folder.name, "N");
  EXPECT_EQ(info.folder.top_time, 5);
  // The number 3 is not turned into "3"; a value that is no string reads as empty here.
  EXPECT_EQ(info.folder.model_function_config.chatModelId, "");
  EXPECT_EQ(info.folder.model_function_config.chatSubModelId, "s");
  EXPECT_EQ(info.folder.model_function_config.previousInternetSearch, "off");
  EXPECT_TRUE(info.folder.model_function_config.preInitialized);
  EXPECT_TRUE(info.folder.knowledge_gray);
  // 8589934592 is 2 to the power of 33, so a 32-bit field would lose it.
  EXPECT_EQ(info.folder.library_remain_size, 8589934592);
  EXPECT_EQ(info.folder.parse_fail_count, 2);
  EXPECT_EQ(info.folder.file_upload_config.formats,
            (std::vector<std::string>{"pdf", "doc"}));
  EXPECT_EQ(info.folder.file_upload_config.max_size, 10);
  EXPECT_TRUE(info.folder.image_upload_config.formats.empty());

  // A broken configuration text still gives the rest.
  Script(home, R"({"body": {"code": 0, "data": {"project_info": {
      "project_id": "p1", "project_config": "{nope"},
      "knowledge": {"gray_status": 2}}}})");
  Send(
      [](auto& s, auto&& cb) {
        Folders()->GetProjectFolderInfo(s, {"p1"}, std::move(cb));
      },
      [&](const ProjectCommonCgiResult* r) {
        info = *static_cast<const project::ProjectFolderCgiResult*>(r);
      });
  // The text "{nope" cannot be parsed, which costs the model settings and one log line but not the
  // success or the project id.
  EXPECT_TRUE(info.success);
  EXPECT_EQ(info.folder.project_id, "p1");
  EXPECT_FALSE(info.folder.knowledge_gray);
  EXPECT_EQ(log_.Count("project_config_json_result parse failed!,data:{nope"),
            1u);

  const std::string create = "api/v5/projectLogic/project/create";
  // Create is more lenient than the list: data that is a bare string still succeeds, with an empty
  // id and a top time of 0, so success alone does not promise an id.
  struct CreateCase {
    const char* data;
    const char* id;
    int64_t top_time;
  } create_cases[] = {
      {R"({"project_id": "n1", "name": "New", "type": 2, "create_time": 3,
           "update_time": 4, "top_time": 6})",
       "n1", 6},
      {R"({"project_id": "n2"})", "n2", 0},
      {R"("n3")", "", 0},
  };
  for (const CreateCase& c : create_cases) {
    SCOPED_TRACE(c.data);
    Script(create,
           std::string(R"({"body": {"code": 0, "data": )") + c.data + "}}");
    project::ProjectFolderCgiResult got;
    Send(
        [](auto& s, auto&& cb) {
          Folders()->CreateProjectFolder(s, {false, "", "New"}, std::move(cb));
        },
        [&](const ProjectCommonCgiResult* r) {
          got = *static_cast<const project::ProjectFolderCgiResult*>(r);
        });
    EXPECT_TRUE(got.success);
    EXPECT_EQ(got.folder.project_id, c.id);
    EXPECT_EQ(got.folder.top_time, c.top_time);
  }

  const std::string update = "api/v5/projectLogic/project/update";
  for (const char* data : {R"({"top_time": 77})", R"({})"}) {
    SCOPED_TRACE(data);
    Script(update,
           std::string(R"({"body": {"code": 0, "data": )") + data + "}}");
    project::ProjectFolderCgiResult got;
    Send(
        [](auto& s, auto&& cb) {
          Folders()->UpdateProjectFolder(s, {"p1", "", 0, 1}, std::move(cb));
        },
        [&](const ProjectCommonCgiResult* r) {
          got = *static_cast<const project::ProjectFolderCgiResult*>(r);
        });
    EXPECT_TRUE(got.success);
    // The text "{}" has two characters, so the longer one is the row that expects 77; without the
    // key the top time is 0.
    EXPECT_EQ(got.folder.top_time, std::string(data).size() > 2 ? 77 : 0);
  }
}

TEST_F(ProjectCgiManagersTest, ConversationRequestsSendTheirBodies) {
  struct Case {
    const char* path;
    std::function<void(cgi::HttpRequestScope&,
                       project::ProjectConvCGIManager::Callback&&)>
        send;
    const char* body;
  } cases[] = {
      {"api/user/agent/conversation/v3/list",
       [](auto& s, auto&& cb) {
         // By position: agent, project, last reply time, top time, page size, action. The empty
         // project id is sent.
         Convs()->GetProjectConvList(s, {"ag", "", 5, 6, 20, 0}, std::move(cb));
       },
       R"({"agent_id":"ag","project_id":"","last_replied_at":5,"top_time":6,"page_size":20,"action":0})"},
      {"api/user/agent/conversation/v2/copy",
       [](auto& s, auto&& cb) {
         // Copy and move take the same three values and send the same body; the path alone tells
         // them apart.
         Convs()->CopyConvToProject(s, {"ag", "c1", "p2"}, std::move(cb));
       },
       R"({"agent_id":"ag","target_project_id":"p2","source_cid":"c1"})"},
      {"api/user/agent/conversation/move",
       [](auto& s, auto&& cb) {
         Convs()->MoveConvToProject(s, {"ag", "c1", "p2"}, std::move(cb));
       },
       R"({"agent_id":"ag","target_project_id":"p2","source_cid":"c1"})"},
      {"api/user/agent/conversation/batchMove",
       [](auto& s, auto&& cb) {
         // No source ids still gives an empty array rather than a missing key, and the 13-digit
         // timestamp needs 64 bits.
         Convs()->BatchMoveConvToProject(s, {{}, "p1", "p2", 3, 1700000000123},
                                         std::move(cb));
       },
       R"({"source_cids":[],"target_project_id":"p2","source_project_id":"p1","operation_type":3,"move_timestamp":1700000000123})"},
      {"api/user/agent/conversation/batchMove",
       [](auto& s, auto&& cb) {
         Convs()->BatchMoveConvToProject(s, {{"a", "b"}, "p1", "p2", 0, 0},
                                         std::move(cb));
       },
       R"({"source_cids":["a","b"],"target_project_id":"p2","source_project_id":"p1","operation_type":0,"move_timestamp":0})"},
      {"api/search/projectConversations",
       [](auto& s, auto&& cb) {
         Convs()->SearchConvInProject(s, {"q", "p1", 1, 20}, std::move(cb));
       },
       R"({"query":"q","page":1,"page_size":20,"project_id":"p1"})"},
      {"api/user/agent/conversation/top",
       [](auto& s, auto&& cb) {
         // Unpin is sent as 2, not as 0 or a missing key.
         Convs()->ConvPinOrUnpin(s, {"c1", project::kPinOperationUnpin},
                                 std::move(cb));
       },
       R"({"conversationId":"c1","top":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Script(c.path, R"({"body": {"code": 0, "data": {}}})");
    Send(c.send, [](const ProjectCommonCgiResult*) {});
    EXPECT_EQ(OnlyBodyTo(c.path).ToCompactString(), c.body);
  }
}

TEST_F(ProjectCgiManagersTest, ConversationAnswersFillTheirRecords) {
  const std::string pin = "api/user/agent/conversation/top";
  // Pin needs no data: the common head decides, and a reply without "data" is complete.
  struct PinCase {
    const char* reply;
    bool success;
  } pin_cases[] = {
      {R"({"body": {"code": 0}})", true},
      {R"({"body": {"code": 200}})", true},
      // A refused pin is not done.
      {R"({"body": {"code": 1001, "message": "too many pins"}})", false},
      {R"({"status": 503, "body": {"code": 0}})", false},
  };
  for (const PinCase& c : pin_cases) {
    SCOPED_TRACE(c.reply);
    Script(pin, c.reply);
    ProjectCommonCgiResult got;
    Send(
        [](auto& s, auto&& cb) {
          Convs()->ConvPinOrUnpin(s, {"c1", project::kPinOperationPin},
                                  std::move(cb));
        },
        [&](const ProjectCommonCgiResult* r) { got = *r; });
    EXPECT_EQ(got.success, c.success);
  }

  const std::string list = "api/user/agent/conversation/v3/list";
  // The list decides success, total_count does not: a string "4" or a missing count gives -1 and
  // the page still succeeds. Without "list" the page is malformed, yet the count of 4 that could
  // be read is kept.
  struct ListCase {
    const char* data;
    bool success;
    int64_t total;
    size_t count;
  } list_cases[] = {
      {R"({"total_count": 4, "list": [{"id": "a"}, 5, {"id": "b"}]})", true, 4,
       2},
      {R"({"total_count": "4", "list": []})", true, -1, 0},
      {R"({"list": []})", true, -1, 0},
      {R"({"total_count": 4})", false, 4, 0},
      {R"(null)", false, -1, 0},
  };
  for (const ListCase& c : list_cases) {
    SCOPED_TRACE(c.data);
    Script(list, std::string(R"({"body": {"code": 0, "data": )") + c.data +
                     R"(}, "headers": {"x-traceid": "tr"}})");
    project::ProjectConvListResult got;
    Send([](auto& s,
            auto&& cb) { Convs()->GetProjectConvList(s, {}, std::move(cb)); },
         [&](const ProjectCommonCgiResult* r) {
           got = *static_cast<const project::ProjectConvListResult*>(r);
         });
    EXPECT_EQ(got.success, c.success);
    // Every reply here has status 200 and code 0, so a failure can come from the data alone and
    // malformed is the opposite of success.
    EXPECT_EQ(got.malformed, !c.success);
    EXPECT_EQ(got.total_count, c.total);
    EXPECT_EQ(got.list.size(), c.count);
    EXPECT_EQ(got.trace_id, "tr");
  }

  const std::string search = "api/search/projectConversations";
  // The three hits cover a conversation with an id, one with just an agent and one with no data at
  // all; a title part that is a bare string stands among the good ones and is dropped.
  Script(search, R"({"body": {"code": 0, "data": {"hasNext": true,
      "priority": 1.5, "items": [
        {"id": "h1", "lastReplayTime": 12, "titleAbstract": [
           {"text": "a", "hit": true}, "x", {"text": "b"}],
         "data": {"conversationId": "c1", "index": 3}},
        {"id": "h2", "data": {"agent": {"agentId": "ag"}}},
        {"id": "h3"}]}}})");
  project::SearchConvInProjectResult found;
  Send(
      [](auto& s, auto&& cb) {
        Convs()->SearchConvInProject(s, {"q", "p1", 1, 20}, std::move(cb));
      },
      [&](const ProjectCommonCgiResult* r) {
        found = *static_cast<const project::SearchConvInProjectResult*>(r);
      });
  ASSERT_TRUE(found.success);
  EXPECT_TRUE(found.has_next);
  EXPECT_DOUBLE_EQ(found.priority, 1.5);
  ASSERT_EQ(found.items.size(), 3u);
  EXPECT_EQ(found.items[0].conversation_id, "c1");
  EXPECT_EQ(found.items[0].data.index, 3);
  EXPECT_EQ(found.items[0].last_replay_time, 12);
  ASSERT_EQ(found.items[0].title_abstract.size(), 2u);
  EXPECT_TRUE(found.items[0].title_abstract[0].hit);
  EXPECT_EQ(found.items[1].agent_id, "ag");
  // A hit without data is kept with an empty id, not dropped.
  EXPECT_EQ(found.items[2].conversation_id, "");

  const std::string copy = "api/user/agent/conversation/v2/copy";
  // Copy accepts null data: the success comes from the code, and id and time keep their empty
  // values.
  for (const char* data : {R"({"cid": "n1", "last_replied_at": 44})", "null"}) {
    SCOPED_TRACE(data);
    Script(copy, std::string(R"({"body": {"code": 0, "data": )") + data + "}}");
    project::ConvToProjectResult got;
    Send(
        [](auto& s, auto&& cb) {
          Convs()->CopyConvToProject(s, {"ag", "c1", "p2"}, std::move(cb));
        },
        [&](const ProjectCommonCgiResult* r) {
          got = *static_cast<const project::ConvToProjectResult*>(r);
        });
    EXPECT_TRUE(got.success);
    // Wrapped in std::string so that the texts are compared, not the pointers.
    EXPECT_EQ(got.cid, std::string(data) == "null" ? "" : "n1");
    EXPECT_EQ(got.last_replied_at, std::string(data) == "null" ? 0 : 44);
  }
}

TEST_F(ProjectCgiManagersTest, BodiesAndTitlesStayOutOfReleaseLogs) {
  // At level 6 the request bodies, written at level 7, must not appear; names and titles in
  // replies are held to the same rule.
  base::log::SetLogLevel(6);
  Script("api/v5/projectLogic/project/create", R"({"body": {"code": 0}})");
  Send(
      [](auto& s, auto&& cb) {
        Folders()->CreateProjectFolder(s, {false, "", "SecretProjectName"},
                                       std::move(cb));
      },
      [](const ProjectCommonCgiResult*) {});
  Script("api/user/agent/conversation/v3/list",
         R"({"body": {"code": 0, "data": {"list": [
             {"id": "c1", "title": "SecretTitle"}]}}})");
  Send(
      [](auto& s, auto&& cb) {
        Convs()->GetProjectConvList(s, {"ag", "p1", 0, 0, 20, 1},
                                    std::move(cb));
      },
      [](const ProjectCommonCgiResult*) {});
  // Replies that repeat the user's words: a renamed project's name, the
  // titles of moved conversations.
  Script("api/v5/projectLogic/project/update",
         R"({"body": {"code": 0, "data": {"name": "SecretRenamed",
             "top_time": 5}}})");
  Send(
      [](auto& s, auto&& cb) {
        Folders()->UpdateProjectFolder(s, {"p1", "SecretRenamed", 0, 0},
                                       std::move(cb));
      },
      [](const ProjectCommonCgiResult*) {});
  Script("api/user/agent/conversation/batchMove",
         R"({"body": {"code": 0, "data": {"last_cid": "c9",
             "title": "SecretMovedTitle"}}})");
  Send(
      [](auto& s, auto&& cb) {
        Convs()->BatchMoveConvToProject(s, {{"c9"}, "p1", "p2", 0, 0},
                                        std::move(cb));
      },
      [](const ProjectCommonCgiResult*) {});
  // Raised only after the last answer was read, so the expectations below judge what the four
  // requests wrote at level 6.
  base::log::SetLogLevel(7);
  for (const char* secret : {"SecretProjectName", "SecretTitle",
                             "SecretRenamed", "SecretMovedTitle"}) {
    EXPECT_EQ(log_.Count(secret), 0u) << secret;
  }
  // These lines must be there: they show that logging ran, so the zero counts above do not come
  // from an empty log.
  EXPECT_EQ(log_.Count("Project Cgi BatchMoveConvToProject traceID"), 1u);
  EXPECT_EQ(log_.Count("Project Cgi Folder CreateProjectFolder url: https://"),
            1u);
  EXPECT_EQ(log_.Count("Project Cgi Conv GetProjectConvList cid : c1"), 1u);
}

TEST_F(ProjectCgiManagersTest, WithoutALoginTokenNothingIsSent) {
  OnMain([] { PlatformLogout(); });
  // Emptied after the logout, so the last expectation covers the list request alone.
  peer_.ClearRequests();
  ProjectCommonCgiResult got;
  Send(
      [](auto& s, auto&& cb) {
        Folders()->GetProjectFolderList(s, {0, 20}, std::move(cb));
      },
      [&](const ProjectCommonCgiResult* r) { got = *r; });
  EXPECT_FALSE(got.success);
  // The callback still comes, with -404 in place of an HTTP status; as that is not 200, the result
  // is "http error" and the code stays 0.
  EXPECT_EQ(got.status_code, -404);
  EXPECT_EQ(got.biz_code, 0);
  EXPECT_EQ(got.msg, "http error");
  EXPECT_TRUE(peer_.Requests().empty());
}

}  // namespace
}  // namespace kevda
