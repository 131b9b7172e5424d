#include "kevda/kelvo/upload_kelvo_auth_provider.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/kelvo/kelvo_fixture_for_test.h"

namespace kevda::test {
namespace upload_kelvo_auth_provider_test {
namespace {

using kelvo::UploadKelvoAuthProviderImpl;

class Answers : public KelvoAuthProvider::Delegate {
 public:
  void OnRequestAuthResponse(
      const KelvoAuthProvider::AuthResponse& response) override {
    std::lock_guard lock(mutex_);
    answers_.push_back(response);
    changed_.notify_all();
  }
  // Waits for the n-th answer; false after 20 seconds.
  bool Wait(size_t n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20),
                             [&] { return answers_.size() >= n; });
  }
  std::vector<KelvoAuthProvider::AuthResponse> Get() {
    std::lock_guard lock(mutex_);
    return answers_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<KelvoAuthProvider::AuthResponse> answers_;
};

class UploadAuthProviderTest : public KelvoTest {
 protected:
  std::shared_ptr<UploadKelvoAuthProviderImpl> Provider(
      const std::string& body = "{}",
      const std::string& url = "") {
    auto provider = MakeProvider(WriteFile("f.bin", 3000), body, url);
    provider->SetDelegate(base::threading::LooperThread::FileLooper(),
                          &answers_);
    return provider;
  }
  size_t CredentialRequests() {
    size_t n = 0;
    for (const std::string& line : peer_->Lines())
      n += line == "POST /api/resource/genUploadInfo";
    return n;
  }

  Answers answers_;
};

TEST_F(UploadAuthProviderTest, OneRequestServesEveryLaterKind) {
  auto provider = Provider();
  provider->RequestAuth(kAuthInitiateMultipartUpload);
  ASSERT_TRUE(answers_.Wait(1));
  provider->RequestAuth(kAuthUploadPart);
  ASSERT_TRUE(answers_.Wait(2));
  provider->RequestAuth(kAuthCompleteMultipartUpload);
  ASSERT_TRUE(answers_.Wait(3));
  const auto got = answers_.Get();
  EXPECT_EQ(CredentialRequests(), 1u);
  EXPECT_EQ(got[0].code, 200);
  EXPECT_FALSE(got[0].token.empty());
  EXPECT_EQ(got[0].token, got[0].post_authorization);
  EXPECT_EQ(got[1].token, got[1].put_authorization);
  EXPECT_EQ(got[2].token, got[2].post_authorization);
  EXPECT_EQ(got[1].cost, 0);
  EXPECT_EQ(got[2].cost, 0);
  EXPECT_EQ(got[0].bucket_uri, peer_->Url(""));
  EXPECT_EQ(got[2].auth_type, kAuthCompleteMultipartUpload);
  ReleaseOnMain(provider);
}

TEST_F(UploadAuthProviderTest, ListingTakesTheFolderAuthorizationWhenGiven) {
  peer_->Control(R"({"auth_plan": [
      {"body": {"kelvoURL": "https://127.0.0.1/o", "getAuthorization": "G"}},
      {"body": {"kelvoURL": "https://127.0.0.1/o", "getAuthorization": "G",
                "getFolderAuthorization": "F"}}]})");
  auto first = Provider();
  first->RequestAuth(kAuthListMultipartUploads);
  ASSERT_TRUE(answers_.Wait(1));
  auto second = Provider();
  second->RequestAuth(kAuthListMultipartUploads);
  ASSERT_TRUE(answers_.Wait(2));
  EXPECT_EQ(answers_.Get()[0].token, "G");
  EXPECT_EQ(answers_.Get()[1].token, "F");
  ReleaseOnMain(first);
  ReleaseOnMain(second);
}

TEST_F(UploadAuthProviderTest, ThumbprintJoinsTheBodyUnlessItHasOne) {
  // The peer refuses a body without "thumbprint" (400).
  struct Case {
    std::string body;
    int32_t code;
  } cases[] = {{"{}", 200},
               {R"({"fileName": "a"})", 200},
               {"not json", 200},
               {R"({"thumbprint": "mine"})", 200}};
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    peer_->ClearRecords();
    auto provider = Provider(c.body);
    provider->RequestAuth(kAuthPutObject);
    ASSERT_TRUE(answers_.Wait(++n));
    EXPECT_EQ(answers_.Get().back().code, c.code);
    ReleaseOnMain(provider);
  }
  // A body that has its own thumbprint goes unchanged.
  const auto requests = peer_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["body_md5"].AsString(),
            util::crypto::Md5(std::string(R"({"thumbprint": "mine"})")));
}

TEST_F(UploadAuthProviderTest, FailedAnswerIsAskedAgainWithoutANewDigest) {
  peer_->Control(R"({"auth_plan": [{"status": 500, "body": {"message": "m"}},
      {"body": {"kelvoURL": "https://127.0.0.1/o", "putAuthorization": "P",
                "error": {"code": "12", "message": "refused"}}}]})");
  const size_t digests_before =
      log_->Count("kevda file upload to start get thumbprint");
  auto provider = Provider();
  provider->RequestAuth(kAuthPutObject);
  ASSERT_TRUE(answers_.Wait(1));
  provider->RequestAuth(kAuthPutObject);
  ASSERT_TRUE(answers_.Wait(2));
  // A 200 is kept, one with an "error" object too.
  provider->RequestAuth(kAuthPutObject);
  ASSERT_TRUE(answers_.Wait(3));
  const auto got = answers_.Get();
  EXPECT_EQ(got[0].code, 500);
  EXPECT_EQ(got[0].msg, "m");
  EXPECT_TRUE(got[0].token.empty());
  EXPECT_EQ(got[1].code, 200);
  EXPECT_EQ(got[1].msg, "refused");
  EXPECT_EQ(got[2].code, 200);
  EXPECT_EQ(got[2].msg, "refused");
  EXPECT_EQ(got[2].cost, 0);
  EXPECT_EQ(CredentialRequests(), 2u);
  EXPECT_EQ(log_->Count("kevda file upload to start get thumbprint"),
            digests_before + 1);
  ReleaseOnMain(provider);
}

TEST_F(UploadAuthProviderTest, PlainHttpAddressIsRefusedWithoutARequest) {
  auto provider =
      Provider("{}", "http://127.0.0.1:" + std::to_string(peer_->port()) +
                         "/api/resource/genUploadInfo");
  provider->RequestAuth(kAuthPutObject);
  ASSERT_TRUE(answers_.Wait(1));
  EXPECT_EQ(answers_.Get()[0].code, -1);
  EXPECT_TRUE(answers_.Get()[0].token.empty());
  EXPECT_EQ(CredentialRequests(), 0u);
  EXPECT_GE(log_->Count("GetUploadTokenRequest refused, not an https"), 1u);
  ReleaseOnMain(provider);
}

TEST_F(UploadAuthProviderTest, AnswerFormsFromThePeer) {
  for (const char* form : {"default", "standard", "standard_split"}) {
    SCOPED_TRACE(form);
    peer_->Control(std::string(R"({"auth_form": ")") + form +
                   R"(", "kelvo_url_encoded": true})");
    auto provider = Provider();
    const size_t before = answers_.Get().size();
    provider->RequestAuth(kAuthAbortMultipartUpload);
    ASSERT_TRUE(answers_.Wait(before + 1));
    const auto answer = answers_.Get().back();
    EXPECT_EQ(answer.bucket_uri, peer_->Url(""));
    EXPECT_EQ(answer.object_path.rfind("/up/", 0), 0u) << answer.object_path;
    EXPECT_EQ(answer.token, answer.delete_authorization);
    EXPECT_FALSE(answer.token.empty());
    ReleaseOnMain(provider);
  }
}

TEST_F(UploadAuthProviderTest, NothingArrivesAfterClearOrDestruction) {
  peer_->Control(R"({"auth_delay_ms": 400})");
  // Cleared before the answer.
  auto cleared = Provider();
  cleared->RequestAuth(kAuthPutObject);
  cleared->ClearDelegate();
  // Destroyed while its digest runs: a large file keeps the digest busy.
  auto during_digest = MakeProvider(WriteFile("big.bin", 8 << 20));
  during_digest->SetDelegate(base::threading::LooperThread::FileLooper(),
                             &answers_);
  during_digest->RequestAuth(kAuthPutObject);
  OnMain([&] { during_digest.reset(); });
  // Destroyed while its request runs.
  auto during_request = Provider();
  during_request->RequestAuth(kAuthPutObject);
  ASSERT_TRUE(base::threading::test::WaitUntil(
      [&] { return CredentialRequests() >= 2; }, 10000));
  ReleaseOnMain(during_request);
  // A request of its own, as slow and asked after the two reached the peer:
  // their answers, had either been passed on, would have come before its.
  Answers sentinel_answers;
  auto sentinel = MakeProvider(WriteFile("sentinel.bin", 3000));
  sentinel->SetDelegate(base::threading::LooperThread::FileLooper(),
                        &sentinel_answers);
  sentinel->RequestAuth(kAuthPutObject);
  ASSERT_TRUE(sentinel_answers.Wait(1));
  Settle();
  EXPECT_TRUE(answers_.Get().empty());
  ReleaseOnMain(cleared);
  ReleaseOnMain(sentinel);
}

}  // namespace
}  // namespace upload_kelvo_auth_provider_test
}  // namespace kevda::test
