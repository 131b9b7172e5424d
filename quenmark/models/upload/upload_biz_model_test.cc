// "kUpload" on the real kevda runtime with a recording upload service
// registered in it: what a page's file maps put into the service's request,
// which files a page may not have uploaded (or deleted), the answers and
// events of the service's reports, and a model released with uploads still
// running. Calls and reports run on kevda's main looper, as in production.
#include "quenmark/models/upload/upload_biz_model.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_convert.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "quenmark/models/biz_model_env_for_test.h"
#include "quenmark/models/history_conversation/async_answer_for_test.h"
#include "quenmark/models/history_conversation/recording_services_for_test.h"
#include "quenmark/platform/desktop/main_looper_call.h"
#include "quenmark/platform/desktop/platform_config.h"
#include "util/file/temp_dir_for_test.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using base::variant::Variant;
using Env = test::BizModelEnvForTest;
using test::CallAsync;

// One request as the service received it. The params are a copy; the delegate is a plain pointer,
// good only while the model behind it lives.
struct UploadRecord {
  kevda::UploadRequestParams params;
  kevda::IUploadBizServiceDelegate* delegate;
};

// Stands in for the real service without sending anything. Upload files each request in two lists:
// running_ shrinks when an upload is cancelled or finished, all_ only grows, so a test can ask
// both what is in flight and what was ever handed over. The mutex is there because the main looper
// writes the lists while the test's thread reads them.
class RecordingUploadService : public kevda::UploadBizService {
 public:
  void OnInit() override {}
  void OnUnInit() override {}
  bool Upload(const kevda::UploadRequestParams& params,
              kevda::IUploadBizServiceDelegate* delegate) override {
    std::lock_guard lock(mutex_);
    running_.push_back({params, delegate});
    all_.push_back({params, delegate});
    return true;
  }
  // Reports the cancellation to the upload's delegate, as the service does,
  // and forgets the delegate.
  bool CancelUpload(
      const std::string& file_path,
      const std::map<std::string, std::string>& extra_params) override {
    // The delegate is picked up under the lock but called after it is released: std::mutex is not
    // recursive, so a delegate that came back into this service from its report would otherwise
    // deadlock.
    kevda::IUploadBizServiceDelegate* delegate = nullptr;
    {
      std::lock_guard lock(mutex_);
      for (auto it = running_.begin(); it != running_.end(); ++it) {
        // Path and the whole extra_params map must both be equal, so {"unique_id": "u1"} does not
        // cancel an upload of the same path started as "u2". Of two equal records only the first
        // is taken out.
        if (it->params.file_path == file_path &&
            it->params.extra_params == extra_params) {
          delegate = it->delegate;
          running_.erase(it);
          break;
        }
      }
    }
    if (!delegate)
      return false;
    delegate->OnUploadCanceled(file_path, extra_params);
    return true;
  }

  // Reports the finish of running upload `index` to its delegate.
  void Finish(size_t index, int32_t code, const std::string& uri) {
    // `index` counts within running_, not all_, and at() throws when it is out of range. Erasing
    // shifts the later uploads down: after Finish(1, ...) on two uploads, the one left is index 0.
    UploadRecord record;
    {
      std::lock_guard lock(mutex_);
      record = running_.at(index);
      running_.erase(running_.begin() + static_cast<long>(index));
    }
    // The request's own extra_params go back with the report, which lets the model tell two
    // uploads of one path apart. The failure is left at its defaults; a test that needs a reason
    // calls the model directly.
    record.delegate->OnUploadFinish(record.params.file_path, code, uri,
                                    record.params.extra_params, {});
  }
  // Returns a copy, so the caller can walk it without the lock while the main looper goes on
  // changing the list.
  std::vector<UploadRecord> running() {
    std::lock_guard lock(mutex_);
    return running_;
  }
  std::vector<UploadRecord> all() {
    std::lock_guard lock(mutex_);
    return all_;
  }

 private:
  std::mutex mutex_;
  std::vector<UploadRecord> running_;
  std::vector<UploadRecord> all_;
};

using UploadService = test::ScopedRecordingService<kevda::UploadBizService,
                                                   RecordingUploadService>;

// Sets up three files that differ only in where they lie: picture_ outside the application's
// folders, temporary_ in its temporary folder, own_ among its data. Calls to the model go through
// the main looper, and events arrive as texts in events_.
class UploadBizModelTest : public ::testing::Test {
 protected:
  UploadBizModelTest() {
    // The setting belongs to the whole process, so the old value is kept for the destructor to put
    // back.
    old_temp_ = DesktopConfig::GetInstance()->GetDataString("dkey_temp_dir");
    DesktopConfig::GetInstance()->SetDataString("dkey_temp_dir",
                                                outside_.Path("tmp"));
    picture_ = outside_.Write("home/picture.png", "png");
    temporary_ = outside_.Write("tmp/pasted.png", "png");
    own_ = Write(env_.root() + "/Global/Database/user.db");
    model_ = env_.Make<UploadBizModel>("kUpload");
    // Events 1 to 3 are written down as the id, a space and the payload with sorted keys, for
    // example `1 {"file_path":...}`. One list for all three also records their order.
    RunOnMainLooperAndWait(FROM_HERE, [this] {
      for (unsigned id = 1; id <= 3; ++id) {
        model_->Subscribe(id, 9, [this, id](const Variant* payload) {
          std::lock_guard lock(mutex_);
          events_.push_back(std::to_string(id) + " " +
                            test::SortedJson(*payload));
        });
      }
    });
  }
  ~UploadBizModelTest() override {
    // The model goes first, on its own looper. The members are destroyed only after this body, so
    // the service is still registered when the model cancels its uploads, and events_ and mutex_
    // still exist for the subscriptions.
    RunOnMainLooperAndWait(FROM_HERE, [this] { model_.reset(); });
    // Setting the folder makes it, and an empty one is ignored: without a
    // folder to give back, one that lasts as long as the program, so that
    // this case's does not come back once it is gone.
    std::error_code ec;
    const std::string back =
        !old_temp_.empty() && std::filesystem::is_directory(old_temp_, ec)
            ? old_temp_
            : util::file::ProgramFolderForTest("temp_dir");
    if (!back.empty())
      DesktopConfig::GetInstance()->SetDataString("dkey_temp_dir", back);
  }

  // Makes the missing parent folders first, since ofstream creates a file but no folder, and
  // returns the path so that a member can be set in the same step.
  static std::string Write(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "data";
    return path;
  }

  // The cast gives null when the registered service is not the recording one.
  RecordingUploadService* Service() {
    return CallOnMainLooper<RecordingUploadService*>(
        FROM_HERE,
        [] {
          return dynamic_cast<RecordingUploadService*>(
              kevda::QueryUploadBizService());
        },
        nullptr);
  }
  // One file map of `path` with `more` members added.
  static std::string File(const std::string& path, const std::string& more) {
    // `more` comes after the standard members, so it can repeat one of them to override it. Both
    // texts are pasted in unescaped: a path with a quote or backslash would break the JSON.
    return R"({"file_path": ")" + path +
           R"(", "file_name": "p.png", "file_type": 1, "agent_id": "ag")" +
           (more.empty() ? "" : ", " + more) + "}";
  }
  std::vector<std::string> Events() {
    // Runs the main looper first, so events still queued there are in the list before it is
    // copied.
    Env::RunMainLooper();
    std::lock_guard lock(mutex_);
    return events_;
  }
  void Finish(size_t index, int32_t code, const std::string& uri) {
    // The report is made on the main looper, where the model expects it. Service() asks for that
    // same looper from inside it, so CallOnMainLooper has to cope with a caller that is already
    // there.
    RunOnMainLooperAndWait(FROM_HERE,
                           [&] { Service()->Finish(index, code, uri); });
  }

  // The order matters: members are destroyed from the last to the first, so service_ goes before
  // env_, and the folder holding the test files goes last.
  util::file::TempDirForTest outside_;
  Env env_;
  UploadService service_;
  std::string old_temp_;
  std::string picture_;
  std::string temporary_;
  std::string own_;
  std::shared_ptr<UploadBizModel> model_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// Compression needs both file_type 1 and no "no_compress": either a 2 or the flag turns it off.
// Without sizes from the page a part is 1048576 (1024 * 1024), the single file limit four times
// that, and the threshold three times that in each case.
TEST_F(UploadBizModelTest, AFileMapFillsTheServicesRequest) {
  const struct {
    const char* more;
    bool compress;
    uint64_t part_size;
    uint64_t limit;
  } cases[] = {
      {"", true, 1048576, 4194304},
      {R"("no_compress": true)", false, 1048576, 4194304},
      {R"("file_type": 2)", false, 1048576, 4194304},
      {R"("part_file_upload_size": 512, "single_file_limit_size": 9)", true,
       512, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.more);
    // Nothing finishes these uploads and the service is shared by the cases, so each one is
    // measured against the count before it.
    const size_t before = Service()->all().size();
    // A later "file_type" member replaces the first one.
    auto call = CallAsync(*model_, 1, "[" + File(picture_, c.more) + "]");
    EXPECT_TRUE(call.accepted);
    auto all = Service()->all();
    ASSERT_EQ(all.size(), before + 1);
    const kevda::UploadRequestParams& p = all.back().params;
    EXPECT_EQ(p.compress_image, c.compress);
    EXPECT_EQ(p.part_file_upload_size, c.part_size);
    EXPECT_EQ(p.single_file_limit_size, c.limit);
    EXPECT_EQ(p.threshold_bytes, 3145728u);
    // The request carries the resolved path, not the page's text. The expected value is resolved
    // too, because the temporary folder may itself be reached through a link.
    EXPECT_EQ(p.file_path, fs::canonical(picture_).string());
    EXPECT_EQ(p.agent_id, "ag");
    // The delegate is the second base of the model, so its address may differ from the model's;
    // the cast yields the base pointer to compare with.
    EXPECT_EQ(all.back().delegate,
              static_cast<kevda::IUploadBizServiceDelegate*>(model_.get()));
  }
  auto with_maps =
      CallAsync(*model_, 1,
                "[" +
                    File(picture_,
                         R"("cgi_url": "api/user/upload/credential",
                  "cgi_body": {"scene": "chat", "n": 3},
                  "cgi_header": {"X-Trace": "t1"},
                  "extra_params": {"unique_id": "u1", "k": "v"})") +
                    "]");
  EXPECT_TRUE(with_maps.accepted);
  const kevda::UploadRequestParams p = Service()->all().back().params;
  EXPECT_EQ(p.cgi_url, "api/user/upload/credential");
  EXPECT_EQ(p.cgi_body.at("scene"), "chat");
  // The request's maps hold texts only, so the number 3 arrives as "3".
  EXPECT_EQ(p.cgi_body.at("n"), "3");
  EXPECT_EQ(p.cgi_header.at("X-Trace"), "t1");
  EXPECT_EQ(p.extra_params.at("unique_id"), "u1");
}

TEST_F(UploadBizModelTest, BadArgumentsAreAnsweredPerFile) {
  // A single file map instead of a list is refused as a whole, yet still answered.
  auto not_array = CallAsync(*model_, 1, File(picture_, ""));
  EXPECT_FALSE(not_array.accepted);
  EXPECT_EQ(not_array.answer->Peek(),
            R"({"code":-1,"data":null,"msg":"","suc":false})");
  EXPECT_EQ(env_.log().Count("upload files, invalid params"), 1u);

  // The second file lacks "agent_id": answered at once, the first starts.
  auto two =
      CallAsync(*model_, 1,
                "[" + File(picture_, "") + R"(, {"file_path": ")" + picture_ +
                    R"(", "file_name": "p", "file_type": 1}])");
  EXPECT_TRUE(two.accepted);
  // One call gets one answer per file. The first file is still running, so the only answer so far
  // is the refusal of the second.
  EXPECT_EQ(two.answer->Peek(),
            R"({"code":-1,"data":null,"msg":"","suc":false})");
  EXPECT_EQ(Service()->running().size(), 1u);

  // An empty list has no file to answer for: refused and answered, so the
  // page is not left waiting.
  auto empty = CallAsync(*model_, 1, "[]");
  EXPECT_FALSE(empty.accepted);
  EXPECT_EQ(empty.answer->Peek(),
            R"({"code":-1,"data":null,"msg":"","suc":false})");
  EXPECT_FALSE(Env::Call(*model_, 1, "[]"));
  EXPECT_EQ(env_.log().Count("direct call is not supported, async please"), 1u);
}

// A page is outside input: it may not have the application's own files,
// files that are not there, or anything but a regular file sent; nor send to
// another host or set the API client's own headers.
TEST_F(UploadBizModelTest, RefusesWhatAPageMayNotUpload) {
  // The link's own path lies outside the application's folders and only its target inside, so this
  // case passes only if the file is judged by its resolved path.
  const std::string link = outside_.Path("home/innocent.png");
  fs::create_symlink(own_, link);
  const std::string log_file = Write(env_.root() + "/Global/Logs/app.dwelp");
  // Seven cases are about the path, five about the address and four about the headers. HTTP header
  // names ignore case, hence the lower-case spellings. In the last case JSON turns \r\n into a
  // real line break, which would begin a second header.
  const std::string cases[] = {
      File(own_, ""),
      File(link, ""),
      File(env_.root() + "/Global/Logs/../Database/user.db", ""),
      File(log_file, ""),
      File(outside_.Path("home/missing.png"), ""),
      File(outside_.Path("home"), ""),
      File("/dev/zero", ""),
      File(picture_, R"("cgi_url": "https://evil.test/collect")"),
      File(picture_, R"("cgi_url": "//evil.test/api/x")"),
      File(picture_, R"("cgi_url": "api/../../evil")"),
      File(picture_, R"("cgi_url": "api/x@evil.test")"),
      File(picture_, R"("cgi_url": "/api/x")"),
      File(picture_, R"("cgi_header": {"X-Token": "stolen"})"),
      File(picture_, R"("cgi_header": {"host": "evil.test"})"),
      File(picture_, R"("cgi_header": {"x-device-id": "other"})"),
      File(picture_, R"("cgi_header": {"X-A": "b\r\nX-Token: t"})"),
  };
  for (const std::string& file : cases) {
    SCOPED_TRACE(file);
    auto call = CallAsync(*model_, 1, "[" + file + "]");
    // The list itself is well formed, so the call is accepted; the refusal comes as the file's
    // answer.
    EXPECT_TRUE(call.accepted);
    EXPECT_EQ(call.answer->Peek(),
              R"({"code":-1,"data":null,"msg":"","suc":false})");
  }
  // all() and not running(): a request that was handed over and then withdrawn would also fail
  // here.
  EXPECT_TRUE(Service()->all().empty());
  EXPECT_EQ(env_.log().Count("upload file refused: "), std::size(cases));
}

// Both files ask for deletion. The one outside the temporary folder is still uploaded, with only
// the flag cleared.
TEST_F(UploadBizModelTest, DeletesOnlyTheApplicationsTemporaryFiles) {
  const struct {
    std::string path;
    bool deleted;
  } cases[] = {{picture_, false}, {temporary_, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto call =
        CallAsync(*model_, 1,
                  "[" + File(c.path, R"("delete_when_completed": true)") + "]");
    EXPECT_TRUE(call.accepted);
    ASSERT_FALSE(Service()->all().empty());
    EXPECT_EQ(Service()->all().back().params.delete_when_completed, c.deleted);
  }
}

// Two uploads of one path run side by side, told apart by "unique_id" alone, so each report has to
// find the right call.
TEST_F(UploadBizModelTest, ReportsBecomeAnswersAndEvents) {
  auto first = CallAsync(
      *model_, 1,
      "[" + File(picture_, R"("extra_params": {"unique_id": "u1"})") + "]");
  auto second = CallAsync(
      *model_, 1,
      "[" + File(picture_, R"("extra_params": {"unique_id": "u2"})") + "]");
  ASSERT_EQ(Service()->running().size(), 2u);
  const std::string path = fs::canonical(picture_).string();
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    // These two reports go straight to the model. The progress names no "unique_id", and its event
    // carries just the path and the sizes.
    model_->OnUploadStart(path, {{"unique_id", "u2"}});
    model_->OnUploadProgress(path, 10, 4, {});
  });
  // The second upload of the path finishes first and answers only its call.
  Finish(1, 0, "https://cdn.test/o/2");
  const std::string second_data =
      R"({"file_path":")" + path +
      R"(","finish":true,"resource_url":"https://cdn.test/o/2",)"
      R"("unique_id":"u2"})";
  EXPECT_EQ(second.answer->Peek(),
            R"({"code":0,"data":)" + second_data +
                R"(,"error_code":0,"msg":"","suc":true})");
  EXPECT_EQ(first.answer->Peek(), "no answer");
  // A finish without "unique_id" completes an upload of that path: the one
  // left. Its answer carries the uploader's reason.
  RunOnMainLooperAndWait(FROM_HERE, [&] {
    // This finish bypasses the service, which therefore still lists the upload as running.
    // "unique_id" in the answer is taken from the report, so it is empty although the upload was
    // started as "u1".
    model_->OnUploadFinish(path, 17, "", {}, {10005, "no room left"});
  });
  const std::string first_data =
      R"({"file_path":")" + path +
      R"(","finish":true,"resource_url":"","unique_id":""})";
  EXPECT_EQ(first.answer->Peek(),
            R"({"code":17,"data":)" + first_data +
                R"(,"error_code":10005,"msg":"no room left","suc":false})");
  // The service's own report of it now finds nothing in the set.
  Finish(0, 0, "https://cdn.test/o/1");
  // The late report neither answers again nor fires another event: the list below holds two
  // finishes, not three.
  EXPECT_EQ(first.answer->count(), 1);
  EXPECT_EQ(Events(),
            (std::vector<std::string>{
                R"(1 {"file_path":")" + path + R"(","unique_id":"u2"})",
                R"(2 {"file_path":")" + path +
                    R"(","total_size":10,"uploaded_size":4})",
                R"(3 {"code":0,"data":)" + second_data + R"(,"suc":true})",
                R"(3 {"code":17,"data":)" + first_data + R"(,"suc":false})",
            }));
}

TEST_F(UploadBizModelTest, CancellingAnswersTheCancelCallOnly) {
  auto upload = CallAsync(
      *model_, 1,
      "[" + File(picture_, R"("extra_params": {"unique_id": "u1"})") + "]");
  ASSERT_EQ(Service()->running().size(), 1u);
  const std::string path = fs::canonical(picture_).string();
  // The upload is named by its resolved path, the form in which the service's record holds it.
  auto cancel = CallAsync(*model_, 2,
                          R"({"file_path": ")" + path +
                              R"(", "extra_params": {"unique_id": "u1"}})");
  EXPECT_TRUE(cancel.accepted);
  EXPECT_EQ(cancel.answer->Peek(),
            R"({"code":0,"data":null,"msg":"","suc":true})");
  // "released" differs from the "no answer" of a running upload: the model has dropped the
  // callback without calling it.
  EXPECT_EQ(upload.answer->Peek(), "released");
  // With nothing left to cancel, `code` is still 0 and only `suc` is false, so a page has to look
  // at `suc`.
  auto again = CallAsync(*model_, 2, R"({"file_path": ")" + path + R"("})");
  EXPECT_EQ(again.answer->Peek(),
            R"({"code":0,"data":null,"msg":"","suc":false})");
}

// The service holds the model as a plain delegate: a model released while
// its uploads run must take itself out of them, or the service's next report
// reaches freed memory (ASan).
TEST_F(UploadBizModelTest, AReleasedModelLeavesNoDelegateBehind) {
  CallAsync(*model_, 1, "[" + File(picture_, "") + "]");
  CallAsync(*model_, 1, "[" + File(temporary_, "") + "]");
  ASSERT_EQ(Service()->running().size(), 2u);
  RunOnMainLooperAndWait(FROM_HERE, [this] { model_.reset(); });
  // Records leave running_ only through CancelUpload or Finish, and nothing is finished here, so
  // an empty list means the model cancelled both. The service reports each cancellation at once,
  // so OnUploadCanceled runs while the destructor is still at work.
  EXPECT_TRUE(Service()->running().empty());
}

// Only a whole origin counts: the scheme must match and the host must end there, so "http" and
// "web.pre.test.evil.test" stay as they are, while the bare origin without a path is moved.
TEST(UploadResourceUrlTest, MovesThePreReleaseWebOriginToTheApiHost) {
  const kevda::utils::NetSettings saved = kevda::utils::GetNetSettings();
  kevda::utils::NetSettings net;
  net.pre_release = {"api.pre.test", "web.pre.test", "", "", ""};
  kevda::utils::SetNetSettingsForTest(net);
  const struct {
    const char* uri;
    const char* url;
  } cases[] = {
      {"https://web.pre.test/obj/1.png", "https://api.pre.test/obj/1.png"},
      {"https://web.pre.test", "https://api.pre.test"},
      {"https://web.pre.test.evil.test/obj",
       "https://web.pre.test.evil.test/obj"},
      {"http://web.pre.test/obj", "http://web.pre.test/obj"},
      {"https://cdn.test/obj", "https://cdn.test/obj"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UploadBizModel::ResourceUrl(c.uri), c.url) << c.uri;
  // Empty settings would leave every later start of the stack without hosts.
  kevda::utils::SetNetSettingsForTest(saved);
}

// An empty factory takes the place of the real one, so the model finds no upload service. The
// registry serves the whole process, which is why the previous factory is kept and put back at the
// end.
TEST(UploadWithoutServiceTest, EachFileIsAnsweredWithItsFailure) {
  Env env;
  kevda::ServiceFactory previous = kevda::FindServiceFactory(
      kevda::kBizServiceCategory,
      kevda::ServiceKeyOf<kevda::UploadBizService>::kId);
  kevda::internal::AddServiceFactory(
      kevda::kBizServiceCategory,
      kevda::ServiceKeyOf<kevda::UploadBizService>::kId,
      kevda::ServiceFactory{});
  util::file::TempDirForTest dir;
  const std::string file = dir.Write("a.png", "png");
  auto model = env.Make<UploadBizModel>("kUpload");
  const std::string one =
      R"({"file_path": ")" + file +
      R"(", "file_name": "a.png", "file_type": 1, "agent_id": "ag"})";
  std::vector<std::string> answers;
  std::mutex mutex;
  kevda::Variant args =
      base::json::JsonStrToVariant("[" + one + "," + one + "]");
  // AsyncCall is used directly to collect each answer, as the same file is sent twice and must be
  // answered twice. `answers` is read right after the call without waiting, so both have to arrive
  // before it returns.
  EXPECT_TRUE(CallOnMainLooper<bool>(
      FROM_HERE,
      [&] {
        return model->AsyncCall(
            1, &args,
            [&](kevda::Variant&& reply) {
              std::lock_guard lock(mutex);
              answers.push_back(test::SortedJson(reply));
            },
            nullptr);
      },
      false));
  EXPECT_EQ(answers, std::vector<std::string>(
                         2, R"({"code":-1,"data":null,"msg":"","suc":false})"));
  // The model is released before the factory is restored, so its destructor has to manage without
  // a service too.
  RunOnMainLooperAndWait(FROM_HERE, [&] { model.reset(); });
  kevda::internal::AddServiceFactory(
      kevda::kBizServiceCategory,
      kevda::ServiceKeyOf<kevda::UploadBizService>::kId, previous);
}

}  // namespace
}  // namespace tv
