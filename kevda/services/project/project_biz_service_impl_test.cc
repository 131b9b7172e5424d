// The project service's frame: registration, listeners, sign-in and
// sign-out, the language, the operations still to come, and the project
// database under its switch.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/services/localization/localization_service.h"
#include "kevda/services/project/project_service_fixture_for_test.h"

namespace kevda {
namespace {

using base::variant::Variant;
using project::CommonProjectResult;
using project::GetProjectListResult;

// Builds rows shaped like a stored project list. The clock is raised before it is used and then
// reused, so create_time and update_time agree within a row and grow from row to row:
// Projects({"a", "b"}) gives a 101/101 and b 102/102. The zero top_time stands for an unpinned
// project, as an unpin writes 0 too.
Variant Projects(const std::vector<std::string>& ids) {
  Variant list(base::variant::kVariantTypeArray);
  int64_t time = 100;
  for (const std::string& id : ids) {
    Variant project(base::variant::kVariantTypeMap);
    project.Set("project_id", id);
    project.Set("name", "name-" + id);
    project.Set("create_time", ++time);
    project.Set("update_time", time);
    project.Set("type", 2);
    project.Set("top_time", static_cast<uint64_t>(0));
    list.Add(std::move(project));
  }
  return list;
}

class ProjectBizServiceTest : public test::ProjectServiceTest {
 protected:
  // Reads the database file itself rather than the cache, so a test sees what really reached the
  // disk. Rows come back as id:name:top_time joined by commas, for example
  // "a:name-a:0,b:name-b:0".
  std::string StoredProjects() {
    return Query(project_file_,
                 "SELECT group_concat(c, ',') FROM (SELECT project_id||':'||"
                 "name||':'||top_time AS c FROM project_list ORDER BY "
                 "project_id)");
  }

  // Waits for the level-6 answer line of a project-database write.
  void WaitForWrite(const std::string& text, size_t before) {
    // The caller takes the count before it starts the write, so an equal line from an earlier
    // write can't satisfy the wait. A failed ASSERT here leaves this helper but not the calling
    // test.
    ASSERT_TRUE(WaitForLog(text + "success!", before + 1));
  }

  struct Load {
    test::Reply reply;
    bool from_db = false;
  };
};

// A second lookup must hand back the instance the fixture holds. The start-up line with both
// switches and the limit is expected exactly once, which shows that the lookup did not initialise
// anything again.
TEST_F(ProjectBizServiceTest, TheRegistryMakesServiceEightOnce) {
  ProjectBizService* again = nullptr;
  OnMain([&] { again = QueryProjectBizService(); });
  EXPECT_EQ(again, service_);
  EXPECT_EQ(log_.Count("enable project database cache:1 enable conversation "
                       "database cache:1 conversation database per project "
                       "limit:100"),
            1u);
}

// Types 2, 6 and 7 are sent one after the other with the listener changed in between. Each vector
// may hold just the type sent while its own listener was registered, and 7, sent after the
// removal, must appear in neither.
TEST_F(ProjectBizServiceTest, OneListenerOfEachKindAndEmptyRemovesIt) {
  std::vector<int32_t> first;
  std::vector<int32_t> second;
  auto notify = [](std::vector<int32_t>& seen) {
    return [&seen](const project::CommonProjectNotify& n) {
      seen.push_back(n.type);
    };
  };
  Variant payload(base::variant::kVariantTypeMap);
  payload.Set("project_id", "p1");
  OnMain([&] {
    service_->RegisterProjectNotify(notify(first));
    Peer().Notify(2, payload);
    service_->RegisterProjectNotify(notify(second));
    Peer().Notify(6, payload);
    // Besides being tested, the removal matters for lifetime: the listeners write into vectors on
    // this test's stack, and the fixture still uses the service after the body has returned.
    service_->RegisterProjectNotify(nullptr);
    Peer().Notify(7, payload);
  });
  EXPECT_EQ(first, (std::vector<int32_t>{2}));
  EXPECT_EQ(second, (std::vector<int32_t>{6}));
  EXPECT_EQ(log_.Count("register project notify 0"), 1u);
}

TEST_F(ProjectBizServiceTest, SignOutClearsAndSignInReopens) {
  // Shared, since the fixture signs out once more after the test.
  auto cleaned = std::make_shared<int>(0);
  OnMain([&] {
    service_->RegisterCacheCleanNotify([cleaned] { ++*cleaned; });
    Peer().cache().UpdateProjectList(Projects({"a"}), 0, 100, false);
    Peer().cache().UpdateApplicationList(Projects({"app"}));
    // One task is marked as running (false) and one as failed at the server (true), so the
    // sign-out has to drop both kinds.
    Peer().tasks()[0] = false;
    Peer().tasks()[100] = true;
  });
  // Counted before the sign-out, because the databases were already opened once at start-up and
  // the wait further down must see a new line.
  const size_t reopened = log_.Count("init conversation db by switch");
  OnMain([] { PlatformLogout(); });
  // An empty turn on the main looper gives work that the sign-out posted there a chance to run
  // before the counter is read.
  OnMain([] {});
  EXPECT_EQ(*cleaned, 1);
  OnMain([&] {
    EXPECT_TRUE(service_->GetCachedProjectList().AsArray().empty());
    EXPECT_FALSE(Peer().cache().HasApplicationListCache());
    EXPECT_TRUE(Peer().tasks().empty());
  });
  EXPECT_GE(log_.Count("[ConversationDB] UnInitDatabaseManager"), 1u);
  EXPECT_GE(log_.Count("UnInit db"), 1u);

  OnMain([] {
    Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = "u2";
    info["token"] = "t-u2";
    PlatformLoginSucceeded(info);
  });
  ASSERT_TRUE(WaitForLog("init conversation db by switch", reopened + 1));
  // The clean notification belongs to the sign-out: signing in as u2 reopens the databases without
  // raising the count to 2.
  EXPECT_EQ(*cleaned, 1);
}

// The databases end with the service, not only with a sign-out: a write
// still queued in a router would otherwise hold the router and its manager
// past the end.
TEST_F(ProjectBizServiceTest, TheDatabasesCloseWithTheService) {
  // Both lines may already be in the log, so the test compares with these starting counts instead
  // of expecting a fixed number.
  const size_t projects = log_.Count("UnInit db");
  const size_t conversations =
      log_.Count("[ConversationDB] UnInitDatabaseManager");
  OnMain([&] { service_->OnUnInit(); });
  EXPECT_GT(log_.Count("UnInit db"), projects);
  EXPECT_GT(log_.Count("[ConversationDB] UnInitDatabaseManager"),
            conversations);
  // As the registry left it, for the fixture's own end.
  OnMain([&] { service_->OnInit(); });
}

TEST_F(ProjectBizServiceTest, ARequestCutBySignOutStillAnswersOnce) {
  // The 800 ms delay keeps the request in flight while the sign-out below runs. With an immediate
  // reply the list could arrive first, and nothing would be cut.
  Script("api/user/agent/conversation/v3/list",
         R"({"delay_ms": 800, "body": {"code": 0, "data": {"list": []}}})");
  test::Reply reply;
  OnMain([&] {
    ProjectBizService::GetConversationListParams params;
    params.project_id = "p1";
    service_->GetConversationList(
        params, [&reply](bool ok, const project::GetConversationListResult& r) {
          reply.Set(ok, r);
        });
  });
  OnMain([] { PlatformLogout(); });
  // The API client ends the signed-out account's requests: the caller
  // still hears once, and nothing is reconciled for the old account.
  ASSERT_TRUE(reply.Wait());
  // Another turn of the looper, so that a second answer, if one were queued, would be counted
  // before Calls() is compared with 1.
  OnMain([] {});
  EXPECT_EQ(reply.Calls(), 1);
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.code, -1);
  EXPECT_EQ(reply.message, test::kNetworkError);
  EXPECT_EQ(log_.Count("clear db data by time interval last_replied_at("), 0u);
  OnMain([&] { EXPECT_TRUE(Peer().tasks().empty()); });
}

TEST_F(ProjectBizServiceTest, ALanguageChangeEmptiesOnlyTheApplicationList) {
  OnMain([&] {
    Peer().cache().UpdateProjectList(Projects({"a", "b"}), 0, 100, false);
    Peer().cache().UpdateApplicationList(Projects({"app"}));
    auto* localization =
        dynamic_cast<LocalizationServiceImpl*>(QueryLocalizationService());
    ASSERT_NE(localization, nullptr);
    // Picks a tag that differs from the current one, en-US becoming fr-FR and anything else
    // becoming en-US, so a real change happens whatever language the test starts in.
    localization->SetCurrentLanguageTag(
        localization->GetCurrentLanguageTag() == "en-US" ? "fr-FR" : "en-US");
  });
  // The service hears of the change asynchronously, so the caches are checked after its log line
  // and not straight after the setter.
  ASSERT_TRUE(WaitForLog("on lang change: ", 1));
  OnMain([&] {
    EXPECT_FALSE(Peer().cache().HasApplicationListCache());
    EXPECT_TRUE(Peer().cache().HasProjectListCache());
    EXPECT_EQ(service_->GetCachedProjectList().AsArray().size(), 2u);
  });
}

// Uses plain TEST on purpose: without the fixture no runtime is started, and the accessor has to
// answer null rather than create a service.
TEST(ProjectBizServiceAccessorTest, NoServiceWithoutARuntime) {
  EXPECT_EQ(QueryProjectBizService(), nullptr);
}

// With no reply scripted the API peer answers 404: every operation reaches
// the server and answers once with its error key's text; the two that are
// not implemented answer at once, sending nothing.
TEST_F(ProjectBizServiceTest, EveryOperationAnswersWithItsErrorText) {
  using S = project::ProjectBizServiceImpl;
  // Creating, renaming, pinning and setting a prompt are expected to fail with this text, the
  // other rows with the network text. The rows follow the error key each operation passes on, so
  // changing a key in the service means changing its row here.
  constexpr char kOperationError[] = "操作失败";
  struct Case {
    const char* name;
    // The operations take different arguments, so each row wraps its call in a lambda that leaves
    // just the service and the callback open. One loop can then run them all.
    std::function<void(S*, ProjectBizService::CB&&)> call;
    const char* message;
  } cases[] = {
      {"GetApplicationList",
       [](S* s, auto&& cb) { s->GetApplicationList("a", std::move(cb)); },
       test::kNetworkError},
      {"CreateNormalProject",
       [](S* s, auto&& cb) { s->CreateNormalProject("n", std::move(cb)); },
       kOperationError},
      {"CreateSystemProject",
       [](S* s, auto&& cb) { s->CreateSystemProject("p", std::move(cb)); },
       kOperationError},
      {"DeleteProject",
       [](S* s, auto&& cb) { s->DeleteProject("p", std::move(cb)); },
       test::kNetworkError},
      {"ModifyProjectName",
       [](S* s, auto&& cb) { s->ModifyProjectName("p", "n", std::move(cb)); },
       kOperationError},
      {"ModifyProjectType",
       [](S* s, auto&& cb) { s->ModifyProjectType("p", 1, std::move(cb)); },
       test::kNetworkError},
      {"ModifyProjectTop",
       [](S* s, auto&& cb) {
         s->ModifyProjectTop("p", project::kPinOperationPin, std::move(cb));
       },
       kOperationError},
      {"GetProjectInfo",
       [](S* s, auto&& cb) { s->GetProjectInfo("p", std::move(cb)); },
       test::kNetworkError},
      // The pin of a conversation has no error text of its own.
      {"ModifyConversationTop",
       [](S* s, auto&& cb) {
         s->ModifyConversationTop("c", project::kPinOperationUnpin,
                                  std::move(cb));
       },
       kOperationError},
      {"CopyConversation",
       [](S* s, auto&& cb) {
         s->CopyConversation("a", "c", "p", std::move(cb));
       },
       test::kNetworkError},
      {"MoveConversation",
       [](S* s, auto&& cb) {
         s->MoveConversation("a", "c", "p", std::move(cb));
       },
       test::kNetworkError},
      {"BatchMoveConversations",
       [](S* s, auto&& cb) {
         s->BatchMoveConversations({"c"}, "p", "q", 0, 0, std::move(cb));
       },
       test::kNetworkError},
      {"CancelProjectTask",
       [](S* s, auto&& cb) { s->CancelProjectTask("p", "t", std::move(cb)); },
       test::kNetworkError},
      {"GetProjectPrompt",
       [](S* s, auto&& cb) { s->GetProjectPrompt("p", std::move(cb)); },
       test::kNetworkError},
      {"SetProjectPrompt",
       [](S* s, auto&& cb) { s->SetProjectPrompt({}, std::move(cb)); },
       kOperationError},
      {"GetProjectPromptTemplateList",
       [](S* s, auto&& cb) {
         s->GetProjectPromptTemplateList({}, std::move(cb));
       },
       test::kNetworkError},
      {"SearchProjectConversations",
       [](S* s, auto&& cb) {
         s->SearchProjectConversations({}, std::move(cb));
       },
       test::kNetworkError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Reply reply;
    OnMain([&] {
      c.call(service_, [&reply](bool ok, const CommonProjectResult& r) {
        reply.Set(ok, r);
      });
    });
    ASSERT_TRUE(reply.Wait());
    const test::Outcome outcome = reply.Take();
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.code, -1);
    EXPECT_EQ(outcome.message, c.message);
    // A failed operation leaves the data unset: the callbacks that fill it do so after a
    // successful answer.
    EXPECT_TRUE(outcome.data.IsNull());
  }
  // Forgets the requests made by the loop above, so that the check for an empty list at the end
  // speaks for the two unimplemented operations alone.
  peer_.ClearRequests();
  struct Unbuilt {
    const char* name;
    std::function<void(S*, ProjectBizService::CB&&)> call;
  } unbuilt[] = {
      {"CreateConversation",
       [](S* s, auto&& cb) { s->CreateConversation("a", "", std::move(cb)); }},
      {"ModifyConversationName",
       [](S* s, auto&& cb) {
         s->ModifyConversationName("c", "n", std::move(cb));
       }},
  };
  for (const Unbuilt& c : unbuilt) {
    SCOPED_TRACE(c.name);
    test::Reply reply;
    OnMain([&] {
      c.call(service_, [&reply](bool ok, const CommonProjectResult& r) {
        reply.Set(ok, r);
      });
      // Checked inside the same looper turn as the call: the answer has to come before the
      // operation returns, not from a later task.
      EXPECT_EQ(reply.Calls(), 1);
    });
    const test::Outcome outcome = reply.Take();
    EXPECT_FALSE(outcome.ok);
    // Unlike a failed request, which carries -1 and a text, these answers carry code 0 and no
    // text. A caller can tell the failure by the ok flag alone.
    EXPECT_EQ(outcome.code, 0);
    EXPECT_EQ(outcome.message, "");
  }
  EXPECT_TRUE(peer_.Requests().empty());
  EXPECT_EQ(log_.Count("not built"), 0u);
}

TEST_F(ProjectBizServiceTest, ProjectDatabaseWritesReachTheFile) {
  const char kAdded[] = "add project to db ";
  size_t before = log_.Count(std::string(kAdded) + "success!");
  OnMain([&] { Peer().Save(Projects({"a", "b", "c"})); });
  WaitForWrite(kAdded, before);
  // All three rows went in with one write, and their names and zero top times are as Projects()
  // built them.
  EXPECT_EQ(StoredProjects(), "a:name-a:0,b:name-b:0,c:name-c:0");

  const char kRenamed[] = "update project name to db ";
  before = log_.Count(std::string(kRenamed) + "success!");
  OnMain([&] { Peer().Rename("b", "bee"); });
  WaitForWrite(kRenamed, before);
  const char kPinned[] = "update project top status to db ";
  before = log_.Count(std::string(kPinned) + "success!");
  OnMain([&] { Peer().Pin("c", 1700000000); });
  WaitForWrite(kPinned, before);
  // Both updates touch one column of one row: b keeps its zero top time, c keeps its name, and a
  // is unchanged.
  EXPECT_EQ(StoredProjects(), "a:name-a:0,b:bee:0,c:name-c:1700000000");

  const char kDeleted[] = "delete project to db ";
  before = log_.Count(std::string(kDeleted) + "success!");
  OnMain([&] { Peer().Delete("a"); });
  WaitForWrite(kDeleted, before);
  EXPECT_EQ(StoredProjects(), "b:bee:0,c:name-c:1700000000");
}

TEST_F(ProjectBizServiceTest,
       DeletingAProjectDropsItsConversationsWhateverTheProjectSwitch) {
  for (bool project_switch : {true, false}) {
    SCOPED_TRACE(project_switch);
    // The switch is set before the conversation is stored, so storing and deleting both happen
    // under the setting being tested.
    Configure(test::kProjectDbKey, project_switch);
    test::Reply stored;
    OnMain([&] {
      Variant rows(base::variant::kVariantTypeArray);
      Variant row(base::variant::kVariantTypeMap);
      row.Set("id", "c1");
      row.Set("title", "private title");
      row.Set("last_replied_at", static_cast<uint64_t>(5));
      rows.Add(std::move(row));
      service_->InsertOrReplaceConversationListToDatabase(
          "gone", rows, [&stored](bool ok, const CommonProjectResult& r) {
            stored.Set(ok, r);
          });
    });
    ASSERT_TRUE(stored.Wait());
    // The insert must have succeeded, or the count of 0 at the end would prove nothing about the
    // delete.
    ASSERT_TRUE(stored.ok);
    const std::string done =
        "[ConversationDB] DeleteConversationByProjectId CallBack success!";
    const size_t before = log_.Count(done);
    OnMain([&] { Peer().Delete("gone"); });
    ASSERT_TRUE(WaitForLog(done, before + 1));
    EXPECT_EQ(Query(history_file_,
                    "SELECT count(*) FROM conversation_list "
                    "WHERE project_id = 'gone'"),
              "0");
  }
}

TEST_F(ProjectBizServiceTest, DatabasePagesFollowTheirTasks) {
  const char kAdded[] = "add project to db ";
  size_t before = log_.Count(std::string(kAdded) + "success!");
  OnMain([&] { Peer().Save(Projects({"a", "b"})); });
  WaitForWrite(kAdded, before);

  // Each row sets up what a database page finds when it arrives. failed_mark is the value stored
  // for offset 0: false while the server page is running, true once it has failed. answered tells
  // whether the page reaches the caller, task_left whether the entry for offset 0 outlives it.
  struct Case {
    const char* name;
    bool has_task;
    bool failed_mark;
    bool cache_complete;
    bool answered;
    bool task_left;
  } cases[] = {
      {"server page still running", true, false, false, true, true},
      {"server page failed", true, true, false, true, false},
      {"no task", false, false, false, false, false},
      {"cache already complete", true, false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::Reply reply;
    bool from_db = false;
    const size_t queried = log_.Count("[ProjectDB] query project from db ");
    OnMain([&] {
      // Cache and tasks are emptied for each row, since an answered row leaves two projects behind
      // that would make the next page look unnecessary.
      Peer().cache().ClearProjectListCache();
      Peer().tasks().clear();
      if (c.has_task)
        Peer().tasks()[0] = c.failed_mark;
      // One project against a limit of 100 is a short page, which the cache takes as a complete
      // list. The database page must then be skipped, while its task stays for the server's
      // answer.
      if (c.cache_complete)
        Peer().cache().UpdateProjectList(Projects({"z"}), 0, 100, false);
      Peer().Load(0, 100, [&](bool ok, const GetProjectListResult& r) {
        from_db = r.from_db;
        reply.Set(ok, r);
      });
    });
    ASSERT_TRUE(WaitForLog("[ProjectDB] query project from db ", queried + 1));
    // The awaited line is written at the start of the database callback, before it looks at the
    // task. This extra turn lets the rest of the callback finish before the results are read.
    OnMain([] {});
    if (!c.answered) {
      EXPECT_EQ(reply.Calls(), 0);
    } else {
      ASSERT_TRUE(reply.Wait());
      EXPECT_TRUE(reply.ok);
      EXPECT_TRUE(from_db);
      ASSERT_TRUE(reply.data.IsArray());
      EXPECT_EQ(reply.data.AsArray().size(), 2u);
    }
    OnMain([&] {
      EXPECT_EQ(Peer().tasks().count(0) == 1, c.task_left);
      if (c.answered) {
        EXPECT_EQ(service_->GetCachedProjectList().AsArray().size(), 2u);
      }
    });
  }
  // Of the four rows, "no task" must write the first line and "cache already complete" the second,
  // once each. This ties every silent row to its intended reason.
  EXPECT_EQ(log_.Count("[ProjectDB] task of 0 has canceled"), 1u);
  EXPECT_EQ(log_.Count("cache has exists, skip apply db cache"), 1u);
}

TEST_F(ProjectBizServiceTest, WithTheProjectSwitchOffALoadAnswersAtOnce) {
  Configure(test::kProjectDbKey, false);
  test::Reply reply;
  OnMain([&] {
    // With a running task in place, the failure below comes from the switch and not from a missing
    // task.
    Peer().tasks()[0] = false;
    Peer().Load(0, 100, [&](bool ok, const GetProjectListResult& r) {
      reply.Set(ok, r);
    });
    // With the switch off no database work is queued, so the answer must already be there when
    // Load returns.
    EXPECT_EQ(reply.Calls(), 1);
  });
  EXPECT_FALSE(reply.ok);
  EXPECT_EQ(reply.code, -1);
  EXPECT_EQ(reply.message, "database cache disabled");
  EXPECT_TRUE(reply.data.IsMap());
  EXPECT_GE(log_.Count("uninit project db by switch"), 1u);
}

}  // namespace
}  // namespace kevda
