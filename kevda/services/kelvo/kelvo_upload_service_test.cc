/*
 * Drives a real KelvoUploadServiceImpl on the main looper with credential providers that stay
 * silent, so an upload holds its slot until a test cancels it or makes its provider fail. OnMain
 * carries the service calls to that looper, Settle lets the resulting work arrive, and the tests
 * then compare queue counts, recorded delegate calls or captured values. Two cases go round the
 * service: one asks the uploader factory directly, the other feeds completions to a request of its
 * own. The fixture keeps requests and providers in creation order and hands the requests back to
 * the service at the end.
 */
#include "kevda/services/kelvo/kelvo_upload_service_impl.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/message_handler.h"
#include "kevda/kelvo/kelvo_fixture_for_test.h"
#include "kevda/kelvo/kelvo_uploader.h"
#include "kevda/kelvo/parallel/parallel_kelvo_uploader.h"
#include "kevda/services/kelvo/kelvo_upload_request.h"
#include "kevda/util/domain/static_domains.h"
#include "kevda/util/net_settings.h"
#include "kevda/util/net_settings_for_test.h"
#include "util/crypto/crypto.h"

namespace kevda::test {
namespace {

// A provider that never answers unless told: the upload stays running.
class SilentAuth : public KelvoAuthProvider {
 public:
  // Leaves the question open: with no answer the upload neither goes on nor ends, and its slot
  // stays taken.
  void RequestAuth(KelvoAuthType) override {}
  void SetDelegate(std::shared_ptr<base::threading::Looper> looper,
                   Delegate* delegate) override {
    looper_ = std::move(looper);
    delegate_ = delegate;
  }
  // After this a failure already posted by Fail finds a null delegate and does nothing.
  void ClearDelegate() override { delegate_ = nullptr; }
  bool UseResponseETag() override { return false; }
  // A failed answer, on the delegate's looper: the upload ends.
  void Fail() {
    // Needs an earlier SetDelegate, which supplies the looper. The task holds a weak pointer, so
    // it does not prolong the provider's life, and it reads delegate_ when it runs rather than
    // now, since ClearDelegate may come in between.
    std::weak_ptr<KelvoAuthProvider> weak = weak_from_this();
    looper_->PostTask(FROM_HERE, [weak] {
      auto self = std::static_pointer_cast<SilentAuth>(weak.lock());
      if (self && self->delegate_) {
        AuthResponse failed;
        failed.code = 500;
        self->delegate_->OnRequestAuthResponse(failed);
      }
    });
  }

 private:
  std::shared_ptr<base::threading::Looper> looper_;
  Delegate* delegate_ = nullptr;
};

// Records the calls as lines such as "start /tmp/q0" or "finish /tmp/q0 4", so a test can check
// their order as well as their number.
class Responses : public IKelvoUploadResponseDelegate {
 public:
  void OnUploadStart(IKelvoUploadRequest* request) override {
    log.push_back("start " + request->GetFilePath());
  }
  void OnUploadFinish(IKelvoUploadRequest* request,
                      int32_t result,
                      int32_t,
                      const char*,
                      const char*,
                      const char*) override {
    log.push_back("finish " + request->GetFilePath() + " " +
                  std::to_string(result));
  }
  std::vector<std::string> log;
};

class KelvoUploadServiceTest : public KelvoTest {
 protected:
  // The suite's runtime takes its API host from the network settings when it
  // starts; an earlier case may have left settings of its own, without hosts.
  static void SetUpTestSuite() {
    utils::SetNetSettingsForTest(utils::ReadNetSettings());
    KelvoTest::SetUpTestSuite();
  }
  // OnInit is not called, so a strategy reaches the service when SetStrategy calls OnConfigChanged
  // by hand. Construction happens on the main looper because the service belongs to it.
  void SetUp() override {
    KelvoTest::SetUp();
    OnMain([&] { service_ = std::make_shared<KelvoUploadServiceImpl>(); });
  }
  // The order matters: uploads are cancelled while their requests still exist, the requests go
  // back to the service that made them, and then the service goes. All of it precedes the base
  // fixture's teardown and runs on the main looper.
  void TearDown() override {
    OnMain([&] {
      service_->CancelAll();
      for (IKelvoUploadRequest* request : requests_)
        service_->ReleaseRequest(request);
      requests_.clear();
      service_.reset();
    });
    KelvoTest::TearDown();
  }
  // A request of `path` whose provider is a SilentAuth, on the main looper.
  IKelvoUploadRequest* NewRequest(const std::string& path) {
    IKelvoUploadRequest* request = service_->CreateRequest();
    request->SetFilePath(path.c_str());
    auto auth = std::make_shared<SilentAuth>();
    // Kept in step with the calls: the n-th NewRequest of a test has its provider at auths_[n -
    // 1], which lets a test fail one chosen upload.
    auths_.push_back(auth);
    request->SetAuthProviderFactory(
        [auth](std::unique_ptr<KelvoAuthConfig>, const std::string&,
               const std::string&, const std::map<std::string, std::string>&)
            -> std::shared_ptr<KelvoAuthProvider> { return auth; });
    requests_.push_back(request);
    return request;
  }
  // Stores the value before announcing the key, because the announcement carries the key alone and
  // the service has to fetch the JSON itself. Call it off the main looper, as it enters OnMain.
  void SetStrategy(const std::string& json) {
    adapters_->config->Set(kConfig_UploadFilePartFileStrategy, json);
    OnMain(
        [&] { service_->OnConfigChanged(kConfig_UploadFilePartFileStrategy); });
  }

  std::shared_ptr<KelvoUploadServiceImpl> service_;
  std::vector<IKelvoUploadRequest*> requests_;
  std::vector<std::shared_ptr<SilentAuth>> auths_;
};

TEST_F(KelvoUploadServiceTest, StrategyGivesPartSizeAndParallelCount) {
  struct Case {
    const char* name;
    const char* json;
    int32_t part_size;
    int32_t parallel;
  };
  // The expected result is 8 MiB and 4, the values of the entry with threshold 0; the second entry
  // leaves out its parallel count.
  const char* two =
      R"({"memory_threshold_contents": [)"
      R"({"memory_threshold": 0, "part_file_size": 8, "parallel_count": 4},)"
      R"({"memory_threshold": 2048, "part_file_size": 16}]})";
  // The cases pin the corrections: a part size of 500 comes back as 100 MiB (104857600 bytes), 50
  // parallel parts as 10, and zero or negative values as 1 MiB and 1. An entry without a part size
  // is dropped whole, so its parallel count of 3 is lost too.
  for (
      const Case& c : {
          Case{"none", "", 1 << 20, 1},
          Case{"two_entries", two, 8 << 20, 4},
          Case{
              "part_500",
              R"({"memory_threshold_contents": [{"memory_threshold": 0, "part_file_size": 500}]})",
              100 << 20, 1},
          Case{
              "parallel_50",
              R"({"memory_threshold_contents": [{"memory_threshold": -1, "part_file_size": 2, "parallel_count": 50}]})",
              2 << 20, 10},
          Case{
              "part_0",
              R"({"memory_threshold_contents": [{"memory_threshold": 0, "part_file_size": 0, "parallel_count": 0}]})",
              1 << 20, 1},
          Case{
              "negative_values",
              R"({"memory_threshold_contents": [{"memory_threshold": 0, "part_file_size": -3, "parallel_count": -2}]})",
              1 << 20, 1},
          Case{
              "missing_part_size_skipped",
              R"({"memory_threshold_contents": [{"memory_threshold": 0, "parallel_count": 3}]})",
              1 << 20, 1},
      }) {
    // A new service for each case, since strategies stay in the object and a rejected value would
    // otherwise show the result of the case before.
    OnMain([&] { service_ = std::make_shared<KelvoUploadServiceImpl>(); });
    SetStrategy(c.json);
    std::pair<int32_t, int32_t> got;
    OnMain([&] { got = service_->GetUploadPartFileSize(); });
    EXPECT_EQ(got.first, c.part_size) << c.name;
    EXPECT_EQ(got.second, c.parallel) << c.name;
  }
  // An object in place of the array keeps what was there.
  SetStrategy(two);
  SetStrategy(R"({"memory_threshold_contents": {"memory_threshold": 0}})");
  std::pair<int32_t, int32_t> kept;
  OnMain([&] { kept = service_->GetUploadPartFileSize(); });
  EXPECT_EQ(kept, std::make_pair(8 << 20, 4));
  // The rejected value must also leave a trace in the log; keeping the old strategies silently is
  // not enough.
  EXPECT_NE(log_->Text().find("kConfig_UploadFilePartFileStrategy data parse "
                              "error"),
            std::string::npos);
  adapters_->config->Set(kConfig_UploadFilePartFileStrategy, "");
}

TEST_F(KelvoUploadServiceTest, CountAboveOneTakesTheParallelUploader) {
  // Covers both sides of the limit: 2 takes the parallel wrapper, while 1, 0 and -1 take the plain
  // one.
  for (int32_t count : {2, 1, 0, -1}) {
    std::unique_ptr<kelvo::KelvoUploader> uploader;
    OnMain([&] {
      uploader = kelvo::CreateKelvoUploader(
          base::threading::LooperThread::MainLooper(),
          std::make_shared<SilentAuth>(), nullptr, nullptr, count);
    });
    // Checked first because a dynamic_cast of null is null, which would let the "not parallel"
    // expectation pass without an uploader.
    ASSERT_TRUE(uploader);
    EXPECT_EQ(dynamic_cast<kelvo::ParallelKelvoUploaderWrapper*>(
                  uploader.get()) != nullptr,
              count > 1)
        << count;
    EXPECT_EQ(
        dynamic_cast<kelvo::KelvoUploaderWrapper*>(uploader.get()) != nullptr,
        count <= 1)
        << count;
    // Destroyed on the looper it was created with, before the next count replaces it.
    OnMain([&] { uploader.reset(); });
  }
}

TEST_F(KelvoUploadServiceTest, FinishCarriesTheObjectPathAsKelvoId) {
  std::vector<KelvoUploadRequestImplInstance::UploadFinishMessage> finished;
  std::shared_ptr<base::threading::MessageHandler> handler;
  std::unique_ptr<KelvoUploadRequestImplInstance> request;
  OnMain([&] {
    // Copies each finish payload out, as the message belongs to the looper and is gone when the
    // checks run. The vector is captured by reference and declared before the handler, so it
    // outlives it.
    handler = base::threading::MessageHandler::Create(
        [&](const base::threading::Message& message) {
          if (message.what() == kKelvoUploadFinished)
            finished.push_back(
                *message.payload<
                    KelvoUploadRequestImplInstance::UploadFinishMessage>());
          return true;
        },
        FROM_HERE);
    request =
        std::make_unique<KelvoUploadRequestImplInstance>(handler, nullptr);
    request->SetFilePath("/a/name.png");
    request->OnUploaderComplete(0, "https://h.test/folder/name.png",
                                "https://res.test/x", "/a/name.png", "", 0);
    // A failed upload keeps its text and code but gets no id, although the address is the same as
    // before.
    request->OnUploaderComplete(3, "https://h.test/folder/name.png", "",
                                "/a/name.png", "refused", 403);
    // The path changed after the start: still one finish, without an id,
    // or the request would hold a running slot for ever.
    request->SetFilePath("/a/copy.jpg");
    request->OnUploaderComplete(0, "https://h.test/folder/name.png", "r",
                                "/a/name.png", "", 0);
  });
  // An empty round trip: messages queued on the main looper by the previous task are handled
  // before this one returns, so the vector is complete.
  OnMain([] {});
  ASSERT_EQ(finished.size(), 3u);
  // Messages arrive in the order of the three completions, so the index names the completion.
  EXPECT_EQ(finished[0].kelvo_id, util::crypto::Encode64("folder/name.png"));
  EXPECT_EQ(finished[0].full_uri, "https://res.test/x");
  EXPECT_EQ(finished[1].kelvo_id, "");
  EXPECT_EQ(finished[1].error_msg, "refused");
  EXPECT_EQ(finished[1].error_code, 403);
  EXPECT_EQ(finished[2].kelvo_id, "");
  EXPECT_EQ(finished[2].result, 0);
  OnMain([&] {
    request.reset();
    handler.reset();
  });
}

// Pages name the credential address as a path below the API host; the
// credential request is asked of that host's whole https address. A whole
// address is kept, none at all takes the default path.
TEST_F(KelvoUploadServiceTest, CredentialPathsBecomeAddressesOfTheApiHost) {
  struct Case {
    const char* cgi_url;
    std::string expected;
  };
  std::string api_base;
  OnMain([&] { api_base = MakeCgiCommonUrlPath("api/"); });
  // rfind with position 0 tests for a prefix. Without this check a base lacking its host would
  // turn up in the expected values as well, and the comparison would prove little.
  ASSERT_EQ(api_base.rfind("https://", 0), 0u) << api_base;
  // In the first case the leading "api/" must not appear twice: the base was built with it, so the
  // expected address appends just "v5/...".
  const Case cases[] = {
      {"api/v5/projectLogic/library/get-upload-info",
       api_base + "v5/projectLogic/library/get-upload-info"},
      {"https://upload.example/api/credential",
       "https://upload.example/api/credential"},
      {"", api_base + "resource/genUploadInfo"},
  };
  for (const Case& c : cases) {
    std::string asked;
    Responses events;
    OnMain([&] {
      IKelvoUploadRequest* request = service_->CreateRequest();
      request->SetFilePath(WriteFile("credential", 100).c_str());
      request->SetCgiUrl(c.cgi_url);
      auto auth = std::make_shared<SilentAuth>();
      auths_.push_back(auth);
      // Sets its own factory instead of using NewRequest, because the address under test is the
      // second argument passed to it.
      request->SetAuthProviderFactory(
          [auth, &asked](std::unique_ptr<KelvoAuthConfig>,
                         const std::string& url, const std::string&,
                         const std::map<std::string, std::string>&)
              -> std::shared_ptr<KelvoAuthProvider> {
            asked = url;
            return auth;
          });
      requests_.push_back(request);
      EXPECT_TRUE(service_->Upload(request, &events));
    });
    Settle();
    // The upload would otherwise stay open on its silent provider and take a slot from the next
    // case; asked and events also live for one round only.
    OnMain([&] { service_->CancelAll(); });
    Settle();
    EXPECT_EQ(asked, c.expected) << c.cgi_url;
  }
}

// The default limit of 3 lets q0 to q2 run and parks q3. A request already running or waiting is
// refused a second time, which the unchanged counts of 3 and 1 confirm.
TEST_F(KelvoUploadServiceTest, FourthUploadWaitsForAFreeSlot) {
  Responses events;
  std::vector<IKelvoUploadRequest*> r;
  OnMain([&] {
    for (int i = 0; i < 4; ++i) {
      r.push_back(NewRequest(WriteFile("q" + std::to_string(i), 100)));
      EXPECT_TRUE(service_->Upload(r.back(), &events));
    }
    EXPECT_FALSE(service_->Upload(r[0], &events));
    EXPECT_FALSE(service_->Upload(r[3], &events));
    EXPECT_EQ(service_->running_count(), 3u);
    EXPECT_EQ(service_->waiting_count(), 1u);
  });
  Settle();
  // Three starts for four uploads: a waiting request reports nothing until it gets a slot.
  EXPECT_EQ(events.log.size(), 3u);
  auths_[0]->Fail();
  // Polls until the fifth line, reading the log on the looper that writes it. The failure must
  // produce two lines: the finish of the first upload and the start of the parked one.
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] {
        bool done = false;
        OnMain([&] { done = events.log.size() >= 5; });
        return done;
      },
      10000));
  OnMain([&] {
    EXPECT_EQ(events.log[3], "finish " + r[0]->GetFilePath() + " 4");
    EXPECT_EQ(events.log[4], "start " + r[3]->GetFilePath());
  });
}

// Five uploads give three running and two waiting. Everything up to Settle happens in one
// main-looper task, so the counts show what the calls did directly, before any posted report is
// handled.
TEST_F(KelvoUploadServiceTest, CancelOfWaitingAndRunningRequests) {
  Responses events;
  OnMain([&] {
    std::vector<IKelvoUploadRequest*> r;
    for (int i = 0; i < 5; ++i) {
      r.push_back(NewRequest(WriteFile("c" + std::to_string(i), 100)));
      service_->Upload(r.back(), &events);
    }
    EXPECT_TRUE(service_->Cancel(r[4]));
    EXPECT_FALSE(service_->Cancel(r[4]));
    EXPECT_EQ(service_->waiting_count(), 1u);
    // Cancelling a running upload frees its slot at once: the last waiting request moves up, so
    // running stays at 3 and waiting drops to 0.
    EXPECT_TRUE(service_->CancelByFilePath(r[0]->GetFilePath()));
    EXPECT_EQ(service_->running_count(), 3u);
    EXPECT_EQ(service_->waiting_count(), 0u);
    // All the requests share this delegate, yet one call ends one upload, taking running from 3 to
    // 2.
    EXPECT_TRUE(service_->CancelByDelegate(&events));
    EXPECT_EQ(service_->running_count(), 2u);
    EXPECT_FALSE(service_->Cancel(nullptr));
  });
  Settle();
  // Starts only, of the requests that still ran when their start arrived.
  for (const std::string& line : events.log)
    EXPECT_EQ(line.rfind("start ", 0), 0u) << line;
}

// With a limit of 0 each upload is accepted into the waiting queue and none starts, so the log
// stays empty even after Settle.
TEST_F(KelvoUploadServiceTest, ZeroLimitParksAndANegativeOneIsRefused) {
  Responses events;
  OnMain([&] {
    service_->SetMaxConcurrentCount(0);
    service_->Upload(NewRequest(WriteFile("z0", 10)), &events);
    EXPECT_EQ(service_->running_count(), 0u);
    EXPECT_EQ(service_->waiting_count(), 1u);
    // Refused: the limit stays 0 rather than becoming "no limit".
    service_->SetMaxConcurrentCount(-1);
    service_->Upload(NewRequest(WriteFile("z1", 10)), &events);
    EXPECT_EQ(service_->running_count(), 0u);
    EXPECT_EQ(service_->waiting_count(), 2u);
  });
  Settle();
  EXPECT_TRUE(events.log.empty());
}

}  // namespace
}  // namespace kevda::test
