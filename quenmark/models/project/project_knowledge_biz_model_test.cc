// "kProjectKnowledge" on the real kevda runtime: the knowledge-base service
// as the registry makes it, against the API peer, and in place of "kUpload" a
// recording upload model that lets each test start, advance, finish and fail
// uploads on cue. Calls are made on kevda's main looper, as the exports make
// them; events and replies are read on the test's thread.
#include "quenmark/models/project/project_knowledge_biz_model.h"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "base/threading/looper_test_util.h"
#include "kevda/platform/desktop/desktop_account_service.h"
#include "kevda/util/kevda_utils.h"
#include "quenmark/models/api_peer_as_base_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/module_runtime/model_registry.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/module_runtime_access.h"
#include "quenmark/platform/desktop/platform_models_for_test.h"
#include "util/file/temp_dir_for_test.h"

namespace tv {

// The model names this class as a friend, which is how the tests read its private queue. That
// state has no lock, so the tests call the two readers below from inside OnMain.
class ProjectKnowledgeBizModelTestPeer {
 public:
  // Hands back a copy, so a test can look at the tasks on its own thread while the queue moves on.
  // A project that was never queued and one whose queue has emptied may both read as an empty
  // vector.
  static std::vector<KnowledgeUploadTask> Tasks(ProjectKnowledgeBizModel& m,
                                                const std::string& project) {
    auto it = m.upload_tasks_.find(project);
    return it == m.upload_tasks_.end() ? std::vector<KnowledgeUploadTask>()
                                       : it->second;
  }
  // Counts the upload slots in use over every project together, since the model keeps one set of
  // ids and not one per project.
  static size_t Uploading(ProjectKnowledgeBizModel& m) {
    return m.uploading_ids_.size();
  }
  // Forgets the learnt prefix.
  static void ForgetResourceUrlPrefix() {
    ProjectKnowledgeBizModel::ForgetResourceUrlPrefix();
  }
};

namespace project_knowledge_biz_model_test {
namespace {

using kevda::Variant;

// These are the paths as the API peer sees them, with a leading slash. The upload-information path
// handed to "kUpload" has none, as the first test checks.
constexpr char kBindPath[] = "/api/v5/projectLogic/library/add-resource";
constexpr char kDeletePath[] = "/api/v5/projectLogic/library/delete-resources";
constexpr char kListPath[] = "/api/v5/projectLogic/library/get-resource-list";
// Must stay equal to kServiceMissing in the model's support header. That header is meant for the
// model's own files, so the text is repeated here.
constexpr char kMissing[] = "project knowledge service not found";

// Stands in for "kUpload": keeps every call with its reply function; with
// `answer_at_once` it fails each upload inside the call, as kUpload does
// when its service is absent or refuses the file.
class RecordingUpload : public kevda::BaseModel {
 public:
  // The arguments are copied and the reply function is kept, so a test can inspect a call and
  // answer it long after OnAsyncCall has returned.
  struct Call {
    int method;
    Variant args;
    ResultCallback reply;
  };

  bool OnCall(int, const Variant*, Variant*) override { return false; }
  void Fire(unsigned event, const Variant& payload) {
    FireEvent(event, &payload);
  }

  // Starts (method 1) and cancels (method 2) share this list in the order they came. It has no
  // lock: it is filled on the main looper, and the helpers below read it there through OnMain.
  std::vector<Call> calls;
  bool answer_at_once = false;

 protected:
  bool OnAsyncCall(int method,
                   const Variant* args,
                   ResultCallback reply,
                   std::shared_ptr<base::CancellationToken>) override {
    // Recorded before any answer is given: the reply runs model code at once, and by then the call
    // must already be visible in the list.
    calls.push_back({method, args ? *args : Variant(), reply});
    // Cancels stay unanswered even in this mode. The failure carries no "msg" and no "error_code",
    // so it says nothing of the cause.
    if (answer_at_once && method == 1) {
      Variant failure(base::variant::kVariantTypeMap);
      failure.Set("suc", false);
      failure.Set("code", -1);
      reply(std::move(failure));
    }
    // The call counts as taken even when the upload has just failed; the failure travels in the
    // reply and not in this return value.
    return true;
  }
};

// Each case gets its own runtime with a signed-in user, the real model and the recording upload
// model. A test acts through Add, Sync or Async, plays the uploader's part with FinishUpload or
// AnswerUpload, scripts the server with Script, and then reads Tasks, States, EventsOf and
// BodiesTo.
class KnowledgeModelTest : public ::testing::Test {
 protected:
  // With `with_upload` false the name "kUpload" stays unbound. The recording model is still
  // created, so UploadCalls works and finds nothing.
  explicit KnowledgeModelTest(bool with_upload = true)
      : peer_(api_.peer), with_upload_(with_upload) {}

  void SetUp() override {
    upload_ = std::make_shared<RecordingUpload>();
    if (with_upload_) {
      auto upload = upload_;
      // The factory returns the same instance on each request, so the object the model calls is
      // the one the test inspects and answers.
      runtime_.bindings().BindBizModel(
          {"kUpload",
           [upload]() -> std::shared_ptr<kevda::Model> { return upload; }});
    }
    RegisterProjectKnowledgeModels(runtime_.bindings());
    runtime_.Init("");
    Variant info(base::variant::kVariantTypeMap);
    info["user_id"] = "user-1";
    info["token"] = "token-1";
    kevda::PlatformLoginSucceeded(info);
    // The sign-in may take effect after PlatformLoginSucceeded returns. Going on before the token
    // is visible could let a test send its first request without a user.
    ASSERT_TRUE(Wait(
        [] { return kevda::utils::GetCurrentAccountToken() == "token-1"; }));
    // The prefix is kept in a function-local static and not in a model, so a new fixture would
    // otherwise inherit what an earlier case learnt.
    ProjectKnowledgeBizModelTestPeer::ForgetResourceUrlPrefix();
    OnMain([this] {
      model_ = static_cast<ProjectKnowledgeBizModel*>(
          BizModelOf("kProjectKnowledge"));
      // A failed assertion leaves only this lambda, but it is recorded as fatal, so googletest
      // skips the test body and still runs TearDown.
      ASSERT_NE(model_, nullptr);
      // The four events share the subscriber number 91, which lets TearDown drop them with one
      // UnsubscribeAll(91). A null payload is recorded as a null Variant, so the event itself is
      // still counted.
      for (unsigned event = 1; event <= 4; ++event) {
        model_->Subscribe(event, 91, [this, event](const Variant* payload) {
          std::lock_guard lock(mutex_);
          events_.emplace_back(event, payload ? *payload : Variant());
        });
      }
    });
  }

  // Answers still on their way fire events after the test body: the
  // subscription goes before the record it writes to.
  void TearDown() override {
    // TearDown also runs after a SetUp that stopped early, when there may be no model to
    // unsubscribe from.
    if (model_)
      OnMain([this] { model_->UnsubscribeAll(91); });
    // The platform keeps the signed-in user for the whole process: sign out
    // while the services still listen, so that they close this user's
    // databases and the next case starts signed out.
    OnMain([] { kevda::PlatformLogout(); });
  }

  // Returns only when `work` has run, which is why callers may capture their locals by reference.
  // It must return void because ASSERT_TRUE expands to a plain return, so results come out through
  // the captures.
  static void OnMain(std::function<void()> work) {
    ASSERT_TRUE(RunOnMainLooperAndWait(FROM_HERE, std::move(work)));
  }
  // The 20 seconds are a limit and not a delay. Callers check the result, so a condition that
  // never comes true is reported as a failure.
  static bool Wait(const std::function<bool()>& done, int ms = 20000) {
    return base::threading::test::WaitUntil(done, ms);
  }

  // A local file of the test's own folder.
  std::string File(const std::string& name) {
    // The file has to exist, because the model refuses a path that is no regular file. It also
    // keys the task by the canonical path, while the tests compare with this string: the folder's
    // path must therefore be canonical already, with no symbolic link in it.
    const std::string path = files_.Path(name);
    std::ofstream(path) << "content of " << name;
    return path;
  }

  // The return value of Call is dropped here, so a refused call shows only as an unchanged, null
  // result. Tests that care about the difference use model_->Call directly.
  Variant Sync(int method, const Variant& args) {
    Variant result;
    OnMain([&] { model_->Call(method, &args, &result); });
    return result;
  }
  // Queues one file through method 1, as the page does. `retry` is for a file already in the
  // queue: the batch test expects "repeat_task" when it is set for a path the project does not
  // have.
  Variant Add(const std::string& project,
              const std::string& path,
              bool retry = false) {
    Variant args(base::variant::kVariantTypeMap);
    args.Set("project_id", project);
    args.Set("source_file", path);
    args.Set("retry", retry);
    return Sync(1, args);
  }
  // The reply of an asynchronous method.
  Variant Async(int method, const std::string& json) {
    Variant args = base::json::JsonStrToVariant(json);
    // The reply and the flag are shared with the callback because an answer may come after this
    // function has given up waiting; locals captured by reference would be gone by then. The one
    // mutex guards both.
    auto reply = std::make_shared<std::pair<std::mutex, Variant>>();
    auto done = std::make_shared<bool>(false);
    OnMain([&] {
      model_->AsyncCall(
          method, &args,
          [reply, done](Variant&& answer) {
            std::lock_guard lock(reply->first);
            reply->second = std::move(answer);
            *done = true;
          },
          nullptr);
    });
    // EXPECT and not ASSERT, since this function returns a value. After a timeout the caller gets
    // a null Variant and the failure names the method.
    EXPECT_TRUE(Wait([&] {
      std::lock_guard lock(reply->first);
      return *done;
    })) << method;
    std::lock_guard lock(reply->first);
    return reply->second;
  }

  // Filters by method and copies on the main looper, keeping the order of the calls. The result is
  // a snapshot: uploads started later need a new call.
  std::vector<RecordingUpload::Call> UploadCalls(int method) {
    std::vector<RecordingUpload::Call> out;
    OnMain([&] {
      for (const auto& call : upload_->calls) {
        if (call.method == method)
          out.push_back(call);
      }
    });
    return out;
  }
  std::vector<std::string> StartedPaths() {
    std::vector<std::string> paths;
    // An upload request is an array of files. The model sends one file per request, so element 0
    // is the whole of it.
    for (const auto& call : UploadCalls(1))
      paths.push_back(call.args.AsArray()[0].GetString("file_path"));
    return paths;
  }
  // Answers the `index`-th upload call: `url` empty fails it.
  void FinishUpload(size_t index, const std::string& url) {
    // `index` counts every upload started since the test began, not those still running. After
    // upload 0 has been answered, the second one started is still index 1.
    Variant reply(base::variant::kVariantTypeMap);
    reply.Set("suc", !url.empty());
    Variant data(base::variant::kVariantTypeMap);
    data.Set("resource_url", url);
    reply.Set("data", std::move(data));
    AnswerUpload(index, std::move(reply));
  }
  // Answers the `index`-th upload call with `reply` as kUpload gives it.
  void AnswerUpload(size_t index, Variant reply) {
    OnMain([&] {
      std::vector<RecordingUpload::Call*> uploads;
      for (auto& call : upload_->calls) {
        if (call.method == 1)
          uploads.push_back(&call);
      }
      // An index past the uploads started so far fails the test and answers nothing, which usually
      // means that the queue did not start the file the test expected.
      ASSERT_LT(index, uploads.size());
      uploads[index]->reply(std::move(reply));
    });
  }
  std::vector<KnowledgeUploadTask> Tasks(const std::string& project) {
    std::vector<KnowledgeUploadTask> tasks;
    OnMain([&] {
      tasks = ProjectKnowledgeBizModelTestPeer::Tasks(*model_, project);
    });
    return tasks;
  }
  // The states in queue order, with the values of TaskState: 1 waiting, 2 uploading, 3 upload
  // failed, 4 binding, 5 bound.
  std::vector<int32_t> States(const std::string& project) {
    std::vector<int32_t> states;
    for (const auto& task : Tasks(project))
      states.push_back(task.state);
    return states;
  }
  // Keeps the order in which the events came. The copy is made under the lock because the
  // subscription writes to the record from the main looper.
  std::vector<Variant> EventsOf(unsigned id) {
    std::lock_guard lock(mutex_);
    std::vector<Variant> out;
    for (const auto& [event, payload] : events_) {
      if (event == id)
        out.push_back(payload);
    }
    return out;
  }
  // Drops what has been recorded so far and nothing more: an answer still on its way adds its
  // events afterwards. Tests call it once the step before has settled.
  void ClearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Both strings go into the JSON text as they are, without escaping: `path` becomes a key and
  // `reply` must itself be valid JSON, such as {"body": {"code": 0, "data": {}}}.
  void Script(const std::string& path, const std::string& reply) {
    peer_.Script("{\"" + path + "\": " + reply + "}");
  }
  std::vector<base::json::JsonValue> BodiesTo(const std::string& path) {
    std::vector<base::json::JsonValue> bodies;
    for (const base::json::JsonValue& request : peer_.Requests()) {
      if (request["path"].AsString() != path)
        continue;
      base::json::JsonValue body;
      const std::string text = request["body"].AsString();
      // ParseFromJson gives 0 on success. A request whose body does not parse is left out, so the
      // count is that of readable bodies and not of all requests to the path.
      if (body.ParseFromJson(text, text.size()) == 0)
        bodies.push_back(std::move(body));
    }
    return bodies;
  }

  // The order of these members matters: `peer_` is a reference into `api_`, so `api_` must be
  // built first and destroyed last. `mutex_` and `events_` come last and so go first, before the
  // runtime that could still fire events into them.
  tv::test::PeerAsApiBase api_;
  kevda::test::ApiPeer& peer_;
  tv::test::BizModelEnvForTest env_;
  tv::test::ScopedTestRuntime runtime_;
  util::file::TempDirForTest files_;
  const bool with_upload_;
  std::shared_ptr<RecordingUpload> upload_;
  // Not owned: it points to the instance the runtime holds, and is valid only as long as
  // `runtime_` is.
  ProjectKnowledgeBizModel* model_ = nullptr;
  std::mutex mutex_;
  std::vector<std::pair<unsigned, Variant>> events_;
};

// Followed by an id it is the address a finished upload reports: with "R0" appended, the model is
// expected to take R0 out of it and bind that.
constexpr char kUploadUrl[] =
    "https://cdn.test/api/resource/download?resourceId=";

// With the default limit of 3, f0 to f2 start while f3 and f4 wait: states 2, 2, 2, 1, 1. The
// first failure gives its slot to p1's file and the second gives its slot to f3, so p2 ends as 3,
// 3, 2, 2, 1.
TEST_F(KnowledgeModelTest, FiveFilesStartThreeAtATimeCurrentProjectFirst) {
  std::vector<std::string> paths;
  Variant batch(base::variant::kVariantTypeArray);
  for (int i = 0; i < 5; ++i) {
    // One image among documents, to see both values of "file_type": f0.png is expected as 1 and
    // f1.md as 0.
    paths.push_back(File("f" + std::to_string(i) + (i == 0 ? ".png" : ".md")));
    Variant file(base::variant::kVariantTypeMap);
    file.Set("project_id", "p2");
    file.Set("source_file", paths.back());
    batch.Add(std::move(file));
  }
  const Variant result = Sync(2, batch);
  EXPECT_TRUE(result.GetBoolean("success"));
  EXPECT_EQ(result.GetString("msg"), "upload_success");
  EXPECT_EQ(StartedPaths(),
            (std::vector<std::string>{paths[0], paths[1], paths[2]}));
  EXPECT_EQ(States("p2"), (std::vector<int32_t>{2, 2, 2, 1, 1}));
  // Starting fires nothing.
  EXPECT_TRUE(EventsOf(1).empty());

  const Variant request = UploadCalls(1)[0].args;
  ASSERT_TRUE(request.IsArray());
  ASSERT_EQ(request.AsArray().size(), 1u);
  const Variant& file = request.AsArray()[0];
  EXPECT_EQ(file.GetString("agent_id"), "pgTlwIwoNf");
  EXPECT_EQ(file.GetString("file_name"), "f0.png");
  EXPECT_EQ(file.GetInt32("file_type"), 1);
  EXPECT_FALSE(file.GetBoolean("delete_when_completed", true));
  EXPECT_EQ(file.GetString("cgi_url"),
            "api/v5/projectLogic/library/get-upload-info");
  EXPECT_EQ(file.Get("cgi_body").GetString("file_name"), "f0.png");
  EXPECT_EQ(file.Get("cgi_body").GetString("doc_from"), "localDoc");
  // The id joins project and path with "#". ProjectOfUniqueId takes what stands before the first
  // "#", so this order of the parts is what leads a progress report back to its project.
  EXPECT_EQ(file.Get("extra_params").GetString("unique_id"), "p2#" + paths[0]);
  EXPECT_EQ(UploadCalls(1)[1].args.AsArray()[0].GetInt32("file_type"), 0);

  // A file of another project becomes the current one: it goes first.
  const std::string other = File("other.txt");
  EXPECT_TRUE(Add("p1", other).GetBoolean("success"));
  // The file was accepted but not started: p2 still holds the three slots, and the limit counts
  // over all projects.
  EXPECT_EQ(StartedPaths().size(), 3u);
  FinishUpload(0, "");
  EXPECT_EQ(StartedPaths().back(), other);
  // p1 has nothing left waiting: p2's next one starts.
  FinishUpload(1, "");
  EXPECT_EQ(StartedPaths().back(), paths[3]);
  EXPECT_EQ(States("p2"), (std::vector<int32_t>{3, 3, 2, 2, 1}));
}

// The queue is empty, so the one file starts at once and the reports find it in state 2.
TEST_F(KnowledgeModelTest, ProgressReportsMoveTheTaskOnOnlyWhenTheyMean) {
  const std::string path = File("doc.md");
  Add("p1", path);
  struct Report {
    unsigned event;
    int64_t total;
    int64_t uploaded;
    bool fires;
    int64_t percent;
  };
  // The rows build on each other, because the percent carries over. 74 of 200 bytes is 74 * 100 /
  // 200 = 37 and fires an event; the two rows after it fire nothing and leave the 37 in place.
  const Report reports[] = {
      {1, 0, 0, false, 0},    // start: percent 0 already
      {2, 200, 0, false, 0},  // 0 percent: unchanged
      {2, 200, 74, true, 37},
      {2, 200, 200, false, 37},  // 100: the reply completes the task
      {2, 0, 50, false, 37},     // no total: nothing to divide by
  };
  for (const Report& r : reports) {
    ClearEvents();
    Variant payload(base::variant::kVariantTypeMap);
    payload.Set("file_path", path);
    payload.Set("unique_id", "p1#" + path);
    payload.Set("total_size", Variant(r.total));
    payload.Set("uploaded_size", Variant(r.uploaded));
    OnMain([&] { upload_->Fire(r.event, payload); });
    // Read without waiting: the test relies on the report being handled, and its event fired,
    // before OnMain returns.
    const auto events = EventsOf(1);
    ASSERT_EQ(events.size(), r.fires ? 1u : 0u) << r.uploaded;
    if (r.fires) {
      EXPECT_EQ(events[0].GetInt32("status"), 2);
      EXPECT_EQ(events[0].GetUint32("percent"), 37u);
      // Until a file is bound it has no id of its own, so events name it by its local path in
      // "resource_id".
      EXPECT_EQ(events[0].GetString("resource_id"), path);
    }
    EXPECT_EQ(Tasks("p1")[0].percent, r.percent);
  }
}

// An upload that ends with a URL is bound; the bind's answer decides what is
// left of the task.
TEST_F(KnowledgeModelTest, BindOutcomesAndARetryThatOnlyBindsAgain) {
  struct Case {
    const char* reply;
    std::vector<int32_t> statuses;  // of event 1 after the upload's reply
    bool kept;
    bool refused_for_good;
  };
  // Code 0 takes the task through 4 to 5 and out of the queue. Code 500 sends it back to 3 and
  // keeps it for a retry. Code 1001 removes it with no further status; event 4 tells the page
  // instead.
  const Case cases[] = {
      {R"({"body": {"code": 0, "data": {"success_count": 1}}})",
       {4, 5},
       false,
       false},
      {R"({"body": {"code": 500, "message": "busy"}})", {4, 3}, true, false},
      {R"({"body": {"code": 1001, "message": "too big"}})", {4}, false, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = File("bind" + std::to_string(n) + ".pdf");
    const std::string id = "R" + std::to_string(n);
    // Scripted before the upload finishes, since the bind request leaves as soon as the model has
    // the address.
    Script(kBindPath, c.reply);
    Add("p1", path);
    // Drops the event told when the file was queued, so that the statuses compared below begin
    // with 4, binding.
    ClearEvents();
    peer_.ClearRequests();
    // `n` serves as the upload index too. That holds because each case starts exactly one upload:
    // the retry in the kept case binds again without starting another.
    FinishUpload(static_cast<size_t>(n), kUploadUrl + id);
    ASSERT_TRUE(Wait([&] { return EventsOf(1).size() >= c.statuses.size(); }));
    // The count of events is not enough on its own: the refused case expects a single status, 4,
    // which is fired before the server has answered. In the kept case it is the other way round,
    // as its task is there from the start.
    ASSERT_TRUE(Wait([&] { return Tasks("p1").size() == (c.kept ? 1u : 0u); }))
        << c.reply;
    std::vector<int32_t> statuses;
    for (const Variant& e : EventsOf(1))
      statuses.push_back(e.GetInt32("status"));
    EXPECT_EQ(statuses, c.statuses) << c.reply;
    EXPECT_EQ(EventsOf(1)[0].GetString("url"), kUploadUrl + id);
    const auto binds = BodiesTo(kBindPath);
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0]["resource_ids"][0].AsString(), id);
    EXPECT_EQ(binds[0]["project_id"].AsString(), "p1");
    // Once bound, the file is named by the server's id and no longer by its path, so the last
    // event of the successful case carries `id`.
    if (!c.refused_for_good && !c.kept) {
      EXPECT_EQ(EventsOf(1).back().GetString("resource_id"), id);
    }
    const auto refusals = EventsOf(4);
    ASSERT_EQ(refusals.size(), c.refused_for_good ? 1u : 0u);
    if (c.refused_for_good) {
      // A refused bind leaves no resource to point to, so the page is told which local file was
      // lost, with the server's code and message.
      EXPECT_EQ(refusals[0].GetString("resource_id"), path);
      EXPECT_EQ(refusals[0].GetInt32("code"), 1001);
      EXPECT_EQ(refusals[0].GetString("msg"), "too big");
    }
    if (c.kept) {
      // Queued again: bound with the same id, not uploaded again.
      Script(kBindPath, cases[0].reply);
      ClearEvents();
      peer_.ClearRequests();
      // Counted before the retry, so that an equal number afterwards shows that the file was not
      // sent a second time.
      const size_t uploads = StartedPaths().size();
      EXPECT_TRUE(Add("p1", path, true).GetBoolean("success"));
      ASSERT_TRUE(Wait([&] { return Tasks("p1").empty(); }));
      EXPECT_EQ(StartedPaths().size(), uploads);
      std::vector<int32_t> again;
      for (const Variant& e : EventsOf(1))
        again.push_back(e.GetInt32("status"));
      // Waiting, binding, bound: 3 becomes 1 and then goes straight to 4. State 2 is missing
      // because the task still has the id from its first upload.
      EXPECT_EQ(again, (std::vector<int32_t>{1, 4, 5}));
      EXPECT_EQ(BodiesTo(kBindPath)[0]["resource_ids"][0].AsString(), id);
    }
    ++n;
  }
}

// Here the reply arrives while the model is still inside the queue check that started the upload.
// The model must note the request for another check and run it afterwards, and must free the slot
// each time.
TEST_F(KnowledgeModelTest, AnUploadFailingAtOnceReleasesItsSlot) {
  OnMain([&] { upload_->answer_at_once = true; });
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(File("now" + std::to_string(i) + ".txt"));
    EXPECT_TRUE(Add("p1", paths.back()).GetBoolean("success"));
  }
  EXPECT_EQ(StartedPaths(), paths);
  // The parentheses matter: this is five times the value 3, upload failed, and not a list of 5 and
  // 3.
  EXPECT_EQ(States("p1"), (std::vector<int32_t>(5, 3)));
  OnMain([&] {
    // An id left behind would hold its slot for good. With a limit of 3 the queue would stop after
    // three such files, although each task looks finished.
    EXPECT_EQ(ProjectKnowledgeBizModelTestPeer::Uploading(*model_), 0u);
  });
}

TEST_F(KnowledgeModelTest, AFailedUploadCarriesItsReasonUntilRetried) {
  // The rows show which reason wins: the uploader's message, else its error code as "error 403",
  // else a fixed text. The last row succeeds without an address, which also counts as a failure
  // because there is nothing to bind.
  const struct {
    bool suc;
    const char* msg;  // null: no "msg" in the reply
    int64_t error_code;
    const char* url;
    const char* failure;
  } cases[] = {
      {false, "uploads are not served here", 10005, "",
       "uploads are not served here"},
      {false, "", 403, "", "error 403"},
      {false, nullptr, 0, "", "the upload failed"},
      {true, "", 0, "", "the upload gave no address"},
  };
  std::vector<std::string> paths;
  for (size_t i = 0; i < std::size(cases); ++i) {
    paths.push_back(File("why" + std::to_string(i) + ".txt"));
    ASSERT_TRUE(Add("p1", paths.back()).GetBoolean("success"));
  }
  // Three run at a time: each answer lets the next one start.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.failure);
    ClearEvents();
    Variant reply(base::variant::kVariantTypeMap);
    reply.Set("suc", c.suc);
    // Leaves the key out altogether for a null, so that a missing message is tried as well as an
    // empty one.
    if (c.msg)
      reply.Set("msg", c.msg);
    reply.Set("error_code", Variant(c.error_code));
    Variant data(base::variant::kVariantTypeMap);
    data.Set("resource_url", c.url);
    reply.Set("data", std::move(data));
    AnswerUpload(i, std::move(reply));
    // The loop looks for this file's events by path, as an answer may also set other tasks moving.
    // The flag catches the case where no event for the file came at all, which the loop alone
    // would pass.
    bool told = false;
    for (const Variant& e : EventsOf(1)) {
      if (e.GetString("resource_id") == paths[i]) {
        EXPECT_EQ(e.GetInt32("status"), 3);
        EXPECT_EQ(e.GetString("failure"), c.failure);
        told = true;
      }
    }
    EXPECT_TRUE(told);
  }
  for (const KnowledgeUploadTask& task : Tasks("p1")) {
    // Finds the expected reason by path, so the check does not depend on the order in which the
    // queue keeps its tasks.
    const size_t i = static_cast<size_t>(
        std::find(paths.begin(), paths.end(), task.file_path) - paths.begin());
    ASSERT_LT(i, paths.size());
    EXPECT_EQ(task.failure, cases[i].failure);
  }
  // A retry forgets the old reason: the waiting task is told without one.
  ClearEvents();
  EXPECT_TRUE(Add("p1", paths[0], true).GetBoolean("success"));
  ASSERT_FALSE(EventsOf(1).empty());
  // The key itself must be absent: the page gets "failure" only with a failed task, not an empty
  // text with the others.
  EXPECT_FALSE(EventsOf(1)[0].Has("failure"));
  for (const KnowledgeUploadTask& task : Tasks("p1")) {
    if (task.file_path == paths[0])
      EXPECT_EQ(task.failure, "");
  }
}

// Uses the same fixture with "kUpload" unbound, so a started upload finds no model to go to.
class KnowledgeModelWithoutUploadTest : public KnowledgeModelTest {
 protected:
  KnowledgeModelWithoutUploadTest() : KnowledgeModelTest(false) {}
};

// Without kUpload no answer will ever come: each started task fails at once
// and the rest of the queue still runs.
TEST_F(KnowledgeModelWithoutUploadTest, EveryQueuedFileEndsAsUploadFailed) {
  for (int i = 0; i < 4; ++i)
    EXPECT_TRUE(Add("p1", File("x" + std::to_string(i) + ".txt"))
                    .GetBoolean("success"));
  EXPECT_EQ(States("p1"), (std::vector<int32_t>(4, 3)));
  size_t failed = 0;
  for (const Variant& e : EventsOf(1))
    failed += e.GetInt32("status") == 3;
  // One failure event for each of the four files. Since the limit is 3, the fourth can only get
  // there if the earlier failures gave their slots back.
  EXPECT_EQ(failed, 4u);
  // A retried failed file goes back to waiting before it fails again.
  ClearEvents();
  // The path comes from the queue, so the retry names the task exactly as the model has stored it.
  EXPECT_TRUE(Add("p1", Tasks("p1")[0].file_path, true).GetBoolean("success"));
  ASSERT_GE(EventsOf(1).size(), 2u);
  EXPECT_EQ(EventsOf(1)[0].GetInt32("status"), 1);
  EXPECT_EQ(EventsOf(1)[0].GetUint32("percent"), 0u);
}

TEST_F(KnowledgeModelTest, DeleteOpsOnLocalPaths) {
  struct Case {
    int op;
    std::vector<int> listed;
    std::vector<int> left;
  };
  // `listed` and `left` are indexes into three queued files. Op 2 with file 0 keeps file 0 and
  // removes the rest; op 3 with file 0 removes it and leaves 1 and 2; op 3 with no list removes
  // nothing; op 1 clears the project whatever is listed.
  const Case cases[] = {
      {2, {0}, {0}}, {3, {0}, {1, 2}}, {3, {}, {0, 1, 2}}, {1, {}, {}}};
  Script(kDeletePath, R"({"body": {"code": 0, "data": {}}})");
  int round = 0;
  for (const Case& c : cases) {
    // A project of its own for each round, d0 to d3, keeps tasks and file names of one round out
    // of the next.
    const std::string project = "d" + std::to_string(round++);
    std::vector<std::string> paths;
    for (int i = 0; i < 3; ++i) {
      paths.push_back(File(project + "_" + std::to_string(i) + ".txt"));
      Add(project, paths.back());
    }
    std::string list;
    for (int i : c.listed)
      list += std::string(list.empty() ? "" : ",") + "\"" + paths[i] + "\"";
    // The recorded cancels pile up over the rounds, including those of the clean-up at the end of
    // each one. Only the calls after this count belong to the delete below.
    const size_t cancels = UploadCalls(2).size();
    peer_.ClearRequests();
    const std::string args = "{\"delete_op\": " + std::to_string(c.op) +
                             ", \"project_id\": \"" + project +
                             "\", \"file_list\": [" + list + "]}";
    const Variant reply = Async(2, args);
    EXPECT_TRUE(reply.GetBoolean("success")) << c.op;
    EXPECT_EQ(reply.Get("data").GetInt32("delete_op"), c.op);
    std::vector<std::string> left;
    for (const auto& task : Tasks(project))
      left.push_back(task.file_path);
    std::vector<std::string> expected;
    for (int i : c.left)
      expected.push_back(paths[i]);
    EXPECT_EQ(left, expected) << c.op;
    // Each removed upload is cancelled under its own path and id.
    const auto cancelled = UploadCalls(2);
    // One cancel for each file removed: with op 2 and one file left, 3 - 1 = 2.
    ASSERT_EQ(cancelled.size() - cancels, 3 - c.left.size());
    for (size_t i = cancels; i < cancelled.size(); ++i) {
      const std::string path = cancelled[i].args.GetString("file_path");
      EXPECT_EQ(cancelled[i].args.Get("extra_params").GetString("unique_id"),
                project + "#" + path);
    }
    // Only op 3 with nothing but local paths spares the server.
    EXPECT_EQ(BodiesTo(kDeletePath).size(), c.op == 3 ? 0u : 1u) << c.op;
    // Release the slots for the next round.
    Async(2, "{\"delete_op\": 1, \"project_id\": \"" + project +
                 "\", \"file_list\": []}");
  }
  // The server's delete carries the ids that are not paths.
  peer_.ClearRequests();
  // No "delete_op" is given, and the request is expected to carry 3, so the listed files are the
  // ones deleted. "/tmp/x" need not exist: it is recognised as a path and kept out of the ids sent
  // to the server.
  Async(2, R"({"project_id": "p9", "file_list": ["r1", "/tmp/x", "r2"]})");
  const auto bodies = BodiesTo(kDeletePath);
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(bodies[0]["delete_op"].AsInteger(), 3);
  EXPECT_EQ(bodies[0]["resource_ids"].ToCompactString(), R"(["r1","r2"])");
}

// Covers the three states a queued file may be in at sign-out: s0 has failed, s1 to s3 are
// uploading and s4 is waiting. Each of them must be cancelled, not just the running ones.
TEST_F(KnowledgeModelTest, SignOutCancelsEveryUploadUnderItsOwnPathAndId) {
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    paths.push_back(File("s" + std::to_string(i) + ".txt"));
    Add("p1", paths.back());
  }
  FinishUpload(0, "");  // s0 failed, s3 starts; s4 waits
  OnMain([] { kevda::PlatformLogout(); });
  ASSERT_TRUE(Wait([&] { return UploadCalls(2).size() >= 5; }));
  std::vector<std::string> cancelled;
  for (const auto& call : UploadCalls(2)) {
    const std::string path = call.args.GetString("file_path");
    EXPECT_EQ(call.args.Get("extra_params").GetString("unique_id"),
              "p1#" + path);
    cancelled.push_back(path);
  }
  // The order of the cancels is not part of the check. `paths` needs no sorting, as s0 to s4 were
  // made in that order.
  std::sort(cancelled.begin(), cancelled.end());
  EXPECT_EQ(cancelled, paths);
  EXPECT_TRUE(Tasks("p1").empty());
}

// The first page holds the two local tasks followed by the five items of the server, 7 in all. The
// image was added last and is expected first, and "JPG" must count as an image in spite of its
// capitals.
TEST_F(KnowledgeModelTest, FileListPutsLocalTasksFirstAndConvertsStatuses) {
  const std::string image = File("pic.JPG");
  Add("p1", File("a.md"));
  Add("p1", image);
  Script(kListPath, R"({"body": {"code": 0, "data": {"library_parse_status": 1,
      "items": [
        {"resource_id": "r1", "status": 1}, {"resource_id": "r3", "status": 3},
        {"resource_id": "r4", "status": 4}, {"resource_id": "r5", "status": 5},
        {"resource_id": "r9", "status": 9}]}}})");
  const Variant first = Async(1, R"({"project_id": "p1", "resource_id": "",
                                     "file_cnt": 20})");
  EXPECT_TRUE(first.GetBoolean("success"));
  const auto& list = first.Get("data").Get("file_list").AsArray();
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0].GetString("resource_id"), image);
  EXPECT_EQ(list[0].GetString("view_type"), "image");
  EXPECT_EQ(list[0].GetInt32("status"), 2);
  std::vector<int32_t> statuses;
  // Starts at 2 to skip the local tasks, whose status is their upload state and is not converted.
  for (size_t i = 2; i < list.size(); ++i)
    statuses.push_back(list[i].GetInt32("status"));
  // The server's 1, 3, 4, 5 and 9 become 7, 5, 6, 6 and 6. These numbers share one field with the
  // upload states 1 to 5, so a 5 in this list may come from either side.
  EXPECT_EQ(statuses, (std::vector<int32_t>{7, 5, 6, 6, 6}));
  EXPECT_FALSE(first.Get("data").GetBoolean("have_more"));

  // A "resource_id" asks for what follows that item. The local tasks were on the first page
  // already, so repeating them here would show them twice: just the five server items are
  // expected.
  const Variant next = Async(1, R"({"project_id": "p1", "resource_id": "r9",
                                    "file_cnt": 20})");
  EXPECT_EQ(next.Get("data").Get("file_list").AsArray().size(), 5u);
  EXPECT_EQ(BodiesTo(kListPath).back()["last_resource_id"].AsString(), "r9");
}

TEST_F(KnowledgeModelTest, ABatchWithARefusedFileNamesItAndSkipsItsTime) {
  Variant batch(base::variant::kVariantTypeArray);
  for (const std::string& path :
       {File("one.txt"), files_.Path("missing.txt"), File("three.txt")}) {
    Variant file(base::variant::kVariantTypeMap);
    file.Set("project_id", "p1");
    file.Set("source_file", path);
    batch.Add(std::move(file));
  }
  const Variant result = Sync(2, batch);
  // The default is the opposite of what is expected, so a reply without "success" fails the check
  // as well. The other tests of refusals do the same.
  EXPECT_FALSE(result.GetBoolean("success", true));
  EXPECT_EQ(result.GetString("msg"), "add_task_fail");
  const auto tasks = Tasks("p1");
  ASSERT_EQ(tasks.size(), 2u);
  // Each file's time is the batch's time plus its place in the list. The missing file is place 1
  // and leaves a gap: one.txt has +0 and three.txt has +2.
  EXPECT_EQ(tasks[1].created_time, tasks[0].created_time + 2);

  struct Case {
    const char* args;
    const char* msg;
  };
  // Three ways for a single file to be refused: no path given, a retry of a file that is not
  // queued, and a web address where a local path is needed.
  for (const Case& c : {Case{R"({"project_id": "p1"})", "invalid params"},
                        Case{R"({"project_id": "p7", "source_file": "/a/b.txt",
                                 "retry": true})",
                             "repeat_task"},
                        Case{R"({"project_id": "p1", "source_file":
                                 "https://h/f.txt"})",
                             "add_task_fail"}}) {
    const Variant got = Sync(1, base::json::JsonStrToVariant(c.args));
    EXPECT_FALSE(got.GetBoolean("success", true)) << c.args;
    EXPECT_EQ(got.GetString("msg"), c.msg) << c.args;
  }
  // The refused retry must not queue the file as if it were new.
  EXPECT_TRUE(Tasks("p7").empty());
}

TEST_F(KnowledgeModelTest, ABatchThatIsNoListIsAnsweredAsRefused) {
  for (const char* args : {"[]", R"({"project_id": "p1"})", R"("a.txt")"}) {
    Variant result;
    const Variant given = base::json::JsonStrToVariant(args);
    bool called = false;
    OnMain([&] { called = model_->Call(2, &given, &result); });
    // Unlike the argument errors tested further down, a bad batch is a call that was taken: Call
    // returns true and the refusal stands in the result. The text is "invalid_params" here, while
    // method 1 says "invalid params".
    EXPECT_TRUE(called) << args;
    EXPECT_FALSE(result.GetBoolean("success", true)) << args;
    EXPECT_EQ(result.GetString("msg"), "invalid_params") << args;
  }
  EXPECT_TRUE(Tasks("p1").empty());
}

TEST_F(KnowledgeModelTest, BindByIdOrUrlAndQueryStatus) {
  Script(kBindPath, R"({"body": {"code": 0, "data": {"success_count": 1}}})");
  // Given both a single id and a list, the single one wins: the request holds just "a".
  Variant bound = Async(3, R"({"project_id": "p1", "upload_time": 100,
      "resource_id": "a", "resource_ids": ["b", "c"]})");
  EXPECT_TRUE(bound.GetBoolean("success"));
  EXPECT_EQ(bound.Get("data").GetInt32("binding_success_count"), 1);
  EXPECT_EQ(BodiesTo(kBindPath).back()["resource_ids"].ToCompactString(),
            R"(["a"])");
  // The address without an id is passed over and, unlike a refused file in an upload batch, takes
  // no time with it: u1 gets 100 and u2 gets 101, not 102.
  Async(3, R"({"project_id": "p1", "upload_time": 100, "resource_urls": [
      "https://cdn.test/d?resourceId=u1", "https://cdn.test/nothing",
      "https://cdn.test/d?resourceId=u2"]})");
  EXPECT_EQ(BodiesTo(kBindPath).back()["resources"].ToCompactString(),
            R"([{"resource_id":"u1","upload_time":100},)"
            R"({"resource_id":"u2","upload_time":101}])");
  // When no id can be found in what was given there is nothing to bind, so the call is answered as
  // a failure.
  const Variant refused = Async(
      3, R"({"project_id": "p1", "resource_url": "https://cdn.test/nothing"})");
  EXPECT_FALSE(refused.GetBoolean("success", true));
  EXPECT_TRUE(refused.Get("data").IsNull());

  for (int status : {2, 1}) {
    Script(kListPath, R"({"body": {"code": 0, "data": {"items": [
        {"resource_id": "q", "status": )" +
                          std::to_string(status) + "}]}}}");
    const Variant got = Async(4, R"({"project_id": "p1", "resource_id": "q"})");
    // The same item is asked for twice, with status 2 and then 1; only the 2 is to be reported as
    // deleted.
    EXPECT_EQ(got.Get("data").GetBoolean("is_deleted"), status == 2);
  }
  EXPECT_TRUE(BodiesTo(kListPath).back()["need_deleted"].AsBoolean());
}

TEST_F(KnowledgeModelTest, ServiceNotificationsBecomeEvents) {
  Variant info(base::variant::kVariantTypeMap);
  info.Set("project_id", "p1");
  info.Set("resource_id", "r1");
  info.Set("resource_total_cnt", Variant(2u));
  info.Set("library_parse_success_count", Variant(1u));
  info.Set("library_parsing_count", Variant(1u));
  info.Set("library_parse_status", 1);
  info.Set("status", Variant(3u));
  info.Set("parse_progress", Variant(4567u));
  info.Set("parse_remain_time", Variant(8u));
  // The notifications are made on the main looper, where the model expects them. The events are
  // read right afterwards, so the test needs them fired within the call.
  OnMain([&] {
    auto* service = kevda::QueryProjectKnowledgeBizService();
    service->NotifyKnowledgeBaseInfoUpdate(3, info);
    service->NotifyKnowledgeBaseInfoUpdate(4, info);
  });
  const auto ones = EventsOf(1);
  ASSERT_EQ(ones.size(), 2u);
  EXPECT_EQ(ones[0].GetInt32("status"), 6);
  EXPECT_EQ(ones[0].GetUint32("percent"), 100u);
  EXPECT_EQ(ones[1].GetInt32("status"), 5);
  // 4567 is divided by 100 and cut off, not rounded: 45 and not 46.
  EXPECT_EQ(ones[1].GetUint32("parse_progress"), 45u);
  EXPECT_EQ(ones[1].GetUint32("parse_remain_time"), 8u);
  const auto twos = EventsOf(2);
  ASSERT_EQ(twos.size(), 1u);
  EXPECT_EQ(twos[0].GetUint32("knowledge_base_total"), 2u);
  EXPECT_EQ(twos[0].GetInt32("knowledge_library_parse_result"), 4);
  const auto threes = EventsOf(3);
  ASSERT_EQ(threes.size(), 1u);
  EXPECT_TRUE(threes[0].GetBoolean("show_library_parse_status"));
  EXPECT_EQ(threes[0].GetUint32("op_type"), 3u);

  Variant show =
      Sync(6, base::json::JsonStrToVariant(
                  R"({"project_id": "p1", "library_parse_status": 2})"));
  // The same question is asked twice. With nothing uploading, status 2 is not worth showing; once
  // busy.txt is on its way the answer turns to true, so the model's own uploads count as well as
  // the status passed in.
  EXPECT_FALSE(show.GetBoolean("is_show_parse_status", true));
  Add("p1", File("busy.txt"));
  show = Sync(6, base::json::JsonStrToVariant(
                     R"({"project_id": "p1", "library_parse_status": 2})"));
  EXPECT_TRUE(show.GetBoolean("is_show_parse_status"));
  // The capacity is the result itself and not a field in a map. The value is larger than a signed
  // 32-bit integer can hold, so it has to stay an unsigned 64-bit number on its way.
  EXPECT_EQ(Sync(3, base::json::JsonStrToVariant(R"({"project_id": "p5"})"))
                .AsUint64(),
            3221225472u);
}

TEST_F(KnowledgeModelTest, ResourceUrlPrefixIsLearntFromTheFirstParsedUrl) {
  // Nothing has been parsed yet, as SetUp cleared the prefix, so this is the address the model
  // falls back on.
  EXPECT_EQ(ProjectKnowledgeBizModel::MakeResourceUrl("X"),
            "https://web.test/api/resource/download?resourceId=X");
  EXPECT_EQ(ProjectKnowledgeBizModel::MakeResourceUrl(""), "");
  struct Case {
    const char* url;
    const char* id;
  };
  // The order of the rows counts, because the first one teaches the prefix. The row on the other
  // host passes false and must return its id without replacing what was learnt.
  for (const Case& c :
       {Case{"https://cdn.test/get?resourceId=R1", "R1"},
        // The pattern's greedy run settles on the last "=" of the address.
        Case{"https://cdn.test/get?resourceId=R3&x=1", "1"},
        Case{"https://other.test/dl?resourceId=R2", "R2"},
        Case{"bare-id", "bare-id"},
        Case{"https://cdn.test/none", "https://cdn.test/none"}}) {
    EXPECT_EQ(
        ProjectKnowledgeBizModel::ParseResourceIdFromResourceUrl(c.url, false),
        c.id);
  }
  // Learnt from the first; replaced only when asked.
  EXPECT_EQ(ProjectKnowledgeBizModel::MakeResourceUrl("X"),
            "https://cdn.test/get?resourceId=X");
  // Called for its effect on the prefix; the id it returns was checked above.
  ProjectKnowledgeBizModel::ParseResourceIdFromResourceUrl(
      "https://other.test/dl?resourceId=R2", true);
  EXPECT_EQ(ProjectKnowledgeBizModel::MakeResourceUrl("X"),
            "https://other.test/dl?resourceId=X");
  // An address far longer than any real one is read without recursing.
  const std::string long_url =
      "https://h/resource" + std::string(1 << 20, 'a') + "=id";
  EXPECT_EQ(
      ProjectKnowledgeBizModel::ParseResourceIdFromResourceUrl(long_url, false),
      "id");
}

// An argument of another type, or a required one left out, refuses the call
// by the one rule: false for a synchronous method (its result untouched),
// the failure answered once for an asynchronous one.
TEST_F(KnowledgeModelTest, RefusedArgumentsAreAnsweredByTheOneRule) {
  struct Case {
    bool async;
    int method;
    const char* args;
  };
  const Case cases[] = {
      {false, 1, R"({"project_id": 7, "source_file": "/a/b.txt"})"},
      {false, 3, R"({})"},
      {false, 3, R"({"project_id": 5})"},
      {false, 6, R"({"project_id": "p1"})"},
      {false, 6, R"({"project_id": "p1", "library_parse_status": "1"})"},
      {true, 1, R"({"resource_id": ""})"},
      {true, 1, R"({"project_id": "p1", "file_cnt": "20"})"},
      {true, 2, R"({"project_id": "p1", "file_list": ["r1", 2]})"},
      {true, 2, R"({"project_id": "p1"})"},
      {true, 3, R"({"project_id": "p1", "resource_ids": "r1"})"},
      {true, 4, R"({"project_id": "p1"})"},
  };
  for (const Case& c : cases) {
    const Variant args = base::json::JsonStrToVariant(c.args);
    // Starts as true, so the check for false passes only if the call was really made and refused.
    bool taken = true;
    Variant result;
    // Shared with the callback, which may outlive this turn of the loop. The answers go into a
    // vector and not a single value so that a double answer can be seen.
    auto answers =
        std::make_shared<std::pair<std::mutex, std::vector<Variant>>>();
    OnMain([&] {
      if (!c.async) {
        taken = model_->Call(c.method, &args, &result);
        return;
      }
      taken = model_->AsyncCall(
          c.method, &args,
          [answers](Variant&& answer) {
            std::lock_guard lock(answers->first);
            answers->second.push_back(std::move(answer));
          },
          nullptr);
    });
    // An asynchronous method refused for its arguments returns false and still answers the
    // callback, so a caller must not answer a second time on seeing the false.
    EXPECT_FALSE(taken) << c.method << " " << c.args;
    if (!c.async) {
      EXPECT_TRUE(result.IsNull()) << c.method << " " << c.args;
      continue;
    }
    ASSERT_TRUE(Wait([&] {
      std::lock_guard lock(answers->first);
      return !answers->second.empty();
    })) << c.method
        << " " << c.args;
    std::lock_guard lock(answers->first);
    ASSERT_EQ(answers->second.size(), 1u) << c.method << " " << c.args;
    const Variant& answer = answers->second[0];
    EXPECT_FALSE(answer.GetBoolean("success", true)) << c.args;
    // "data" must be there and be null; a reply without the key is not enough.
    EXPECT_TRUE(answer.Has("data") && answer.Get("data").IsNull()) << c.args;
    EXPECT_EQ(answer.GetInt32("code"), -1) << c.args;
    // The "?" is what a missing "msg" would give, which tells it apart from the empty text that is
    // expected.
    EXPECT_EQ(answer.GetString("msg", "?"), "") << c.args;
  }
  // Nothing of it reached the queue or the server.
  EXPECT_TRUE(Tasks("p1").empty());
  EXPECT_TRUE(BodiesTo(kDeletePath).empty());
}

// Only the knowledge service knows a project's capacity: without it the
// call is refused rather than answered with a size nobody measured.
TEST(KnowledgeModelAloneTest, RemainingCapacityIsRefusedWithoutTheService) {
  auto model = std::make_shared<ProjectKnowledgeBizModel>();
  const Variant args = base::json::JsonStrToVariant(R"({"project_id": "p1"})");
  Variant result;
  // The arguments are valid, so the refusal can only come from the absent service.
  EXPECT_FALSE(model->Call(3, &args, &result));
  EXPECT_TRUE(result.IsNull());
}

// Without the knowledge service (here: no runtime at all) every
// asynchronous method answers at once.
TEST(KnowledgeModelAloneTest, AsyncMethodsAnswerWhenTheServiceIsMissing) {
  auto model = std::make_shared<ProjectKnowledgeBizModel>();
  for (int method = 1; method <= 4; ++method) {
    // One set of arguments that satisfies all four methods. "r1" is no local path, so the delete
    // needs the service too; local paths alone could be removed without it.
    Variant args = base::json::JsonStrToVariant(
        R"({"project_id": "p1", "resource_id": "r1", "delete_op": 1,
            "file_list": ["r1"]})");
    Variant reply;
    int calls = 0;
    // Returns true, unlike a call with bad arguments: the call was taken, and the missing service
    // is reported through the reply. The callback may capture locals by reference because the
    // answer is due before AsyncCall returns.
    EXPECT_TRUE(model->AsyncCall(
        method, &args,
        [&](Variant&& answer) {
          ++calls;
          reply = std::move(answer);
        },
        nullptr));
    EXPECT_EQ(calls, 1) << method;
    EXPECT_FALSE(reply.GetBoolean("success", true)) << method;
    EXPECT_TRUE(reply.Get("data").IsNull()) << method;
    EXPECT_EQ(reply.GetInt32("code"), -1) << method;
    EXPECT_EQ(reply.GetString("msg"), kMissing) << method;
  }
}

}  // namespace
}  // namespace project_knowledge_biz_model_test
}  // namespace tv
