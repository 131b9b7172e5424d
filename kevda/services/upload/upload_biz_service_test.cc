/*
 * Runs the upload service from request to final report against a test peer that answers the
 * credential requests and records what it receives. Work on the service goes through OnMain,
 * because its entry points check their looper, while the test itself waits on a Caller that logs
 * each report under a mutex. The usual order is to set the peer's behaviour, upload, wait for the
 * end, and Drain so that queued removals have run before files are looked at. The peer keeps its
 * last Control, so tests that change it finish by setting "{}".
 */
#include "kevda/services/upload/upload_biz_service_impl.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json/json_value.h"
#include "kevda/framework/runtime/data_dirs.h"
#include "kevda/kelvo/kelvo_fixture_for_test.h"
#include "util/crypto/digest.h"

namespace kevda::test {
namespace {

using Extra = std::map<std::string, std::string>;

// What the service told one caller, on the main looper.
class Caller : public IUploadBizServiceDelegate {
 public:
  void OnUploadStart(const std::string& path, const Extra& extra) override {
    Add("start " + path + Text(extra));
  }
  void OnUploadFinish(const std::string& path,
                      int32_t result,
                      const std::string& full_uri,
                      const Extra& extra,
                      const UploadFailure& failure) override {
    // Both are stored before Add logs the finish. WaitEnd sees that entry under the mutex, so a
    // test that reads them after WaitEnd gets these values; reading them earlier has no such
    // order.
    last_uri_ = full_uri;
    last_failure_ = failure;
    Add("finish " + path + " " + std::to_string(result) + Text(extra));
  }
  void OnUploadCanceled(const std::string& path, const Extra& extra) override {
    Add("canceled " + path + Text(extra));
  }
  // Looks at how each entry begins, so "start" entries do not end the wait, while either a finish
  // or a cancel does.
  bool WaitEnd(int ms = 20000) {
    return base::threading::test::WaitUntil(
        [&] {
          std::lock_guard lock(mutex_);
          for (const std::string& e : log_)
            if (e.rfind("finish", 0) == 0 || e.rfind("canceled", 0) == 0)
              return true;
          return false;
        },
        ms);
  }
  std::vector<std::string> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::string last_uri() {
    std::lock_guard lock(mutex_);
    return last_uri_;
  }
  UploadFailure last_failure() {
    std::lock_guard lock(mutex_);
    return last_failure_;
  }

 private:
  // Puts a space before each pair, in key order: {"id": "7"} gives " id=7", so a start is logged
  // as "start", the path and "id=7".
  static std::string Text(const Extra& extra) {
    std::string text;
    for (const auto& [k, v] : extra)
      text += " " + k + "=" + v;
    return text;
  }
  void Add(std::string e) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(e));
  }
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::string last_uri_;
  UploadFailure last_failure_;
};

void MakePicture(const std::string& path, int w, int h) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  // Each pixel takes three bytes, as there is no alpha. Rows are stepped by the stride and not by
  // w * 3, because the library may pad them: a row of 201 pixels holds 603 bytes of colour.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w * 3; ++x)
      pixels[y * stride + x] = static_cast<guchar>((x * 31 + y * 17) ^ (x * y));
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
}

class UploadBizServiceTest : public KelvoTest {
 protected:
  UploadRequestParams Params(const std::string& path) {
    UploadRequestParams params;
    params.file_path = path;
    params.file_name = "name.bin";
    params.cgi_url = peer_->CredentialUrl();
    return params;
  }
  // The assertion inside the lambda leaves just the lambda, so a missing service shows up here as
  // accepted still being false.
  bool Upload(const UploadRequestParams& params, Caller* caller) {
    bool accepted = false;
    OnMain([&] {
      UploadBizService* service = QueryUploadBizService();
      ASSERT_NE(service, nullptr);
      accepted = service->Upload(params, caller);
    });
    return accepted;
  }
  // Re-encoded copies left in the temporary folder.
  static size_t CopiesLeft() {
    // The service names its copies with ".jpg". Tests compare this count before and after an
    // upload and do not expect zero, as other such files may lie in the folder.
    size_t n = 0;
    for (const auto& entry :
         std::filesystem::directory_iterator(GetTempDirPath())) {
      n += entry.path().extension() == ".jpg";
    }
    return n;
  }
  // Lets queued file removals run: they are posted to the file looper from
  // tasks of the main one, which Settle runs in turn.
  static void Drain() {
    Settle();
    Settle();
  }
};

TEST_F(UploadBizServiceTest, ContentTypeComesFromTheExtension) {
  struct Case {
    const char* name;
    const char* type;
  };
  for (const Case& c :
       {Case{"a.jpg", "image/jpg"}, Case{"a.jpeg", "image/jpeg"},
        Case{"b.PNG", "image/png"}, Case{"c.txt", "text/plain"},
        Case{"c.text", "text/plain"},
        Case{"d.docx", "application/octet-stream"},
        Case{"noextension", "application/octet-stream"},
        Case{"e.mp3", "audio/mpeg"}, Case{"f.pdf", "application/pdf"}}) {
    EXPECT_EQ(UploadBizServiceImpl::GetContentTypeForUpload(c.name), c.type)
        << c.name;
  }
}

TEST_F(UploadBizServiceTest, OwnBodyMembersAndHeadersReplaceTheCallers) {
  UploadRequestParams params;
  params.file_type = 1;
  params.file_name = "p.png";
  params.agent_id = "agent-7";
  // The caller's "scene" and "needAuth" are strings, so the integer and boolean types checked
  // below prove that they were replaced and not merely kept.
  params.cgi_body = {{"scene", "caller"}, {"needAuth", "no"}, {"extra", "x"}};
  params.cgi_header = {{"Content-Type", "text/plain"}, {"X-Other", "o"}};
  base::json::JsonValue body;
  const std::string text = UploadBizServiceImpl::MakeCgiBody(params);
  ASSERT_EQ(body.ParseFromJson(text, text.size()), 0);
  EXPECT_TRUE(body["scene"].IsInteger());
  EXPECT_EQ(body["scene"].AsInteger(), 1);
  EXPECT_TRUE(body["needAuth"].IsBoolean());
  EXPECT_TRUE(body["needAuth"].AsBoolean());
  EXPECT_EQ(body["fileName"].AsString(), "p.png");
  EXPECT_EQ(body["agentId"].AsString(), "agent-7");
  EXPECT_EQ(body["extra"].AsString(), "x");
  const auto headers = UploadBizServiceImpl::MakeCgiHeader(params);
  EXPECT_EQ(headers.at("Content-Type"), "application/json");
  EXPECT_EQ(headers.at("X-AgentID"), "agent-7");
  EXPECT_EQ(headers.at("X-Other"), "o");
}

TEST_F(UploadBizServiceTest, UploadReportsStartAndOneFinishWithItsKeys) {
  const std::string path = WriteFile("u.bin", 3000);
  UploadRequestParams params = Params(path);
  params.extra_params = {{"id", "7"}};
  Caller caller;
  ASSERT_TRUE(Upload(params, &caller));
  ASSERT_TRUE(caller.WaitEnd());
  // Gives a wrongly repeated report the time to arrive before the entries are counted. Two are
  // expected although progress may be reported too, because Caller does not override
  // OnUploadProgress.
  Drain();
  const std::vector<std::string> log = caller.log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "start " + path + " id=7");
  EXPECT_EQ(log[1], "finish " + path + " 0 id=7");
  EXPECT_EQ(caller.last_uri().rfind("https://res.test/up/", 0), 0u);
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(UploadBizServiceTest, ARefusedUploadSaysWhyAndASuccessfulOneDoesNot) {
  // The code is the HTTP status and not the one in the body: the first case answers status 200
  // with body code 10005, and the caller gets 200 with the body's message. An empty body leaves
  // the message empty, and success gives 0 and no message.
  const struct {
    const char* name;
    const char* control;
    int32_t code;  // the status of the credential answer
    const char* message;
  } cases[] = {
      {"refused", R"({"auth_plan": [{"status": 200, "body": {"code": 10005,
           "message": "uploads are not served here"}}]})",
       200, "uploads are not served here"},
      // A refusal by status alone: the status is the reason's code.
      {"failed", R"({"auth_plan": [{"status": 503, "body": {}}]})", 503, ""},
      {"stored", "{}", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_->Control(c.control);
    const std::string path = WriteFile(std::string(c.name) + ".bin", 2000);
    Caller caller;
    ASSERT_TRUE(Upload(Params(path), &caller));
    ASSERT_TRUE(caller.WaitEnd());
    Drain();
    EXPECT_EQ(caller.last_failure().code, c.code);
    EXPECT_EQ(caller.last_failure().message, c.message);
  }
  peer_->Control("{}");
}

TEST_F(UploadBizServiceTest, CancelMatchesTheExtraParametersExactly) {
  const std::string path = WriteFile("c.bin", 3000);
  UploadRequestParams a = Params(path);
  a.extra_params = {{"k", "a"}};
  UploadRequestParams b = Params(path);
  b.extra_params = {{"k", "b"}};
  Caller first;
  Caller second;
  // Everything happens in one task of the main looper, where the uploads also report, so neither
  // can finish between the calls. One more pair than the upload has is no match, and the second
  // cancel of "b" fails because the first took its task away.
  OnMain([&] {
    UploadBizService* service = QueryUploadBizService();
    ASSERT_TRUE(service->Upload(a, &first));
    ASSERT_TRUE(service->Upload(b, &second));
    EXPECT_FALSE(service->CancelUpload(path, {{"k", "c"}}));
    EXPECT_FALSE(service->CancelUpload(path, {{"k", "b"}, {"x", "y"}}));
    EXPECT_TRUE(service->CancelUpload(path, {{"k", "b"}}));
    EXPECT_FALSE(service->CancelUpload(path, {{"k", "b"}}));
  });
  ASSERT_TRUE(first.WaitEnd());
  Drain();
  EXPECT_EQ(second.log(),
            std::vector<std::string>{"canceled " + path + " k=b"});
  EXPECT_EQ(first.log().back(), "finish " + path + " 0 k=a");
}

TEST_F(UploadBizServiceTest, DeleteWhenCompletedRemovesOnlyOwnFiles) {
  struct Case {
    const char* name;
    bool inside_temp;
    bool link;
    bool fail;
    bool removed;
  };
  // Each case uploads either the user's file itself, a copy of it in the temporary folder, or a
  // link there. A copy stays after a failed upload, since the source is removed only when the
  // result is 0; the user's file stays in every case.
  for (const Case& c :
       {Case{"own_file_after_success", true, false, false, true},
        Case{"user_file_is_kept", false, false, false, false},
        Case{"own_file_after_failure", true, false, true, false},
        Case{"link_in_temp_to_user_file", true, true, false, true}}) {
    const std::string user = WriteFile(std::string(c.name) + ".bin", 2000);
    std::string path = user;
    if (c.inside_temp) {
      path = GetTempDirPath() + c.name + ".bin";
      // copy_file and create_symlink fail when the target exists, so a leftover goes first.
      std::filesystem::remove(path);
      if (c.link)
        std::filesystem::create_symlink(user, path);
      else
        std::filesystem::copy_file(user, path);
    }
    peer_->Control(c.fail ? R"({"auth_status": 500})" : "{}");
    UploadRequestParams params = Params(path);
    params.delete_when_completed = true;
    Caller caller;
    ASSERT_TRUE(Upload(params, &caller));
    ASSERT_TRUE(caller.WaitEnd()) << c.name;
    Drain();
    EXPECT_EQ(caller.log().back().rfind("finish " + path + " 0", 0) == 0,
              !c.fail)
        << caller.log().back();
    // symlink_status looks at the link itself, where exists(path) would follow it and answer for
    // the user's file.
    EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(path)),
              c.removed)
        << c.name;
    // A link goes, never what it points at.
    EXPECT_TRUE(std::filesystem::exists(user)) << c.name;
    std::filesystem::remove(path);
  }
  peer_->Control("{}");
}

// The removal goes through the folder that was judged, opened without
// following a link: a folder reached through a link, or swapped for one
// between the check and the removal, never leads to a file outside.
TEST_F(UploadBizServiceTest, OwnFileRemovalFollowsNoFolderLink) {
  namespace fs = std::filesystem;
  const fs::path own = fs::path(GetTempDirPath()) / "removal";
  // The marker file serves to learn the folder WriteFile uses. The test needs that folder to lie
  // outside the application's own, or the link cases would be judged removable.
  const fs::path outside =
      fs::path(WriteFile("marker.bin", 1)).parent_path() / "outside";
  enum class Setup {
    kPlain,
    kFolderIsLink,
    kFolderSwappedAfterCheck,
    kFileIsLink
  };
  const struct {
    const char* name;
    Setup setup;
    bool removed;
  } cases[] = {
      {"own_file", Setup::kPlain, true},
      {"folder_through_link", Setup::kFolderIsLink, false},
      {"folder_swapped_after_check", Setup::kFolderSwappedAfterCheck, false},
      {"file_is_a_link", Setup::kFileIsLink, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(own);
    fs::remove_all(outside);
    fs::create_directories(own / "sub");
    fs::create_directories(outside);
    const fs::path victim = outside / "f.bin";
    std::ofstream(victim) << "outside";
    const fs::path path = own / "sub" / "f.bin";
    switch (c.setup) {
      case Setup::kPlain:
        std::ofstream(path) << "own";
        break;
      // The folder resolves to the outside one before the comparison, so the judgement itself
      // refuses and no removal is tried.
      case Setup::kFolderIsLink:
        fs::remove(own / "sub");
        fs::create_directory_symlink(outside, own / "sub");
        break;
      case Setup::kFolderSwappedAfterCheck:
        std::ofstream(path) << "own";
        break;
      case Setup::kFileIsLink:
        fs::create_symlink(victim, path);
        break;
    }
    if (c.setup == Setup::kFolderSwappedAfterCheck) {
      // Runs the two halves apart to place the swap between them. The judged location still names
      // "sub", which is a link by the time it is opened, so opening it without following links
      // fails and the removal returns false. Renaming, not deleting, the real folder keeps its
      // file, so the check below can show that it was left alone too.
      const fs::path judged = UploadBizServiceImpl::JudgeOwnFile(path.string());
      ASSERT_FALSE(judged.empty());
      fs::rename(own / "sub", own / "sub.real");
      fs::create_directory_symlink(outside, own / "sub");
      EXPECT_FALSE(UploadBizServiceImpl::RemoveJudgedFile(judged));
    } else {
      EXPECT_EQ(UploadBizServiceImpl::RemoveOwnFile(path.string()), c.removed);
    }
    EXPECT_TRUE(fs::exists(victim));
    // Only the last component is kept from being followed here. In both folder cases the path
    // therefore leads through the link to the outside file, which must still exist.
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), !c.removed);
    if (c.setup == Setup::kFolderSwappedAfterCheck) {
      EXPECT_TRUE(fs::exists(own / "sub.real" / "f.bin"));
    }
  }
  fs::remove_all(own);
  fs::remove_all(outside);
}

TEST_F(UploadBizServiceTest, PicturesAreReencodedAndTheCopyAlwaysRemoved) {
  struct Case {
    const char* name;
    uint64_t threshold;
    bool fail;
    bool reencoded;
  };
  // A threshold of 1 << 30 is 1073741824 bytes, far above the picture's size, so the source's own
  // bytes are stored; with 1 the picture is large enough and is re-encoded. The failing case shows
  // that the copy goes without a success as well.
  for (const Case& c :
       {Case{"below_threshold_copied", 1ull << 30, false, false},
        Case{"above_threshold_reencoded", 1, false, true},
        Case{"failed_upload", 1, true, true}}) {
    const std::string path = files_.Path(std::string(c.name) + ".png");
    MakePicture(path, 200 + static_cast<int>(c.threshold % 7), 150);
    const size_t copies = CopiesLeft();
    peer_->Control(c.fail ? R"({"auth_status": 500})" : "{}");
    // Forgets the earlier cases' requests, so the PUT found below belongs to this upload.
    peer_->ClearRecords();
    UploadRequestParams params = Params(path);
    params.file_name = "p.png";
    params.compress_image = true;
    params.threshold_bytes = c.threshold;
    Caller caller;
    ASSERT_TRUE(Upload(params, &caller));
    ASSERT_TRUE(caller.WaitEnd()) << c.name;
    Drain();
    const std::string finish = caller.log().back();
    EXPECT_EQ(finish.rfind("finish " + path + " 0", 0) == 0, !c.fail) << finish;
    EXPECT_EQ(CopiesLeft(), copies) << c.name;
    EXPECT_TRUE(std::filesystem::exists(path));
    if (!c.fail) {
      // The stored object is the source's bytes or a new encoding of them.
      std::string stored;
      for (const auto& request : peer_->Requests()) {
        if (request["method"].AsString() == "PUT")
          stored = request["body_md5"].AsString();
      }
      // Equal digests mean the source went up unchanged, which is expected exactly when no new
      // encoding was.
      const std::string source = ReadWhole(path);
      EXPECT_EQ(stored == util::crypto::Md5(source.data(), source.size()),
                !c.reencoded)
          << c.name;
    }
  }
  peer_->Control("{}");
}

TEST_F(UploadBizServiceTest, CancelDuringReencodingUploadsNothing) {
  const std::string path = files_.Path("big.png");
  MakePicture(path, 1600, 1200);
  const size_t copies = CopiesLeft();
  peer_->ClearRecords();
  UploadRequestParams params = Params(path);
  params.compress_image = true;
  params.threshold_bytes = 1;
  params.extra_params = {{"n", "1"}};
  Caller caller;
  // Counted beforehand, because the wait below needs one more such line than there was and not
  // just any.
  const size_t skips = log_->Count("upload task has canceled, skip upload");
  // Upload and cancel share one task of the main looper. The compressor's completion needs that
  // looper too, so it cannot run before the cancel, however fast the encoding is.
  OnMain([&] {
    UploadBizService* service = QueryUploadBizService();
    ASSERT_TRUE(service->Upload(params, &caller));
    EXPECT_TRUE(service->CancelUpload(path, params.extra_params));
    // Told at once, within the cancel.
    EXPECT_EQ(caller.log(),
              std::vector<std::string>{"canceled " + path + " n=1"});
  });
  // The re-encoding ends on the file looper and tells the main one, which
  // finds the upload gone, sends nothing and removes the copy.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] {
        return log_->Count("upload task has canceled, skip upload") > skips;
      },
      20000));
  // The skip line is logged before the copy's removal is posted, so seeing it does not yet mean
  // that the copy is gone.
  Drain();
  Drain();
  // The cancel stays the sole report: no start and no finish follow it.
  EXPECT_EQ(caller.log().size(), 1u);
  EXPECT_TRUE(peer_->Lines().empty());
  EXPECT_EQ(CopiesLeft(), copies);
}

}  // namespace
}  // namespace kevda::test
