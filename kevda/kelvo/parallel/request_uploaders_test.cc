/*
 * Runs the uploaders against a local peer that plays the store, and checks both what they report
 * and what the peer received. The fixture first fetches credentials, then each test fills a
 * request record, executes an uploader and takes the next report as a line of text. Reports arrive
 * through callbacks on other threads, so Reports queues them under a mutex and the tests wait for
 * them one at a time. Further tests cover redirects, which must not be followed, and the helpers
 * that build addresses.
 */
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/net/recording_server_for_test.h"
#include "kevda/kelvo/kelvo_fixture_for_test.h"
#include "kevda/kelvo/kelvo_requests.h"
#include "kevda/kelvo/parallel/part_uploaders.h"
#include "kevda/kelvo/parallel/single_file_uploader.h"
#include "util/crypto/url_encoding.h"

namespace kevda::test {
namespace {

using kelvo::KelvoUploader;
using kelvo::UploaderRequest;

// Every report of the request uploaders, as text.
class Reports : public kelvo::IUploaderDelegate,
                public KelvoAuthProvider::Delegate {
 public:
  void OnPartInitSuccess(const std::shared_ptr<UploaderRequest>&,
                         const std::string& key,
                         const std::string& id) override {
    // The id comes last, so a test can cut it out after the last space.
    Add("init " + key + " " + id);
  }
  void OnPartSliceSuccess(const std::shared_ptr<UploaderRequest>&,
                          const std::string& etag) override {
    Add("slice " + etag);
  }
  void OnUploadSuccess(const std::shared_ptr<UploaderRequest>&) override {
    Add("success");
  }
  void OnUploadError(const std::shared_ptr<UploaderRequest>&,
                     const KelvoUploader::Result& result,
                     int32_t status) override {
    // Reads as the result number and then the status: error 8 403 is a refused credential, error 2
    // -1 a failed read without any HTTP status.
    Add("error " + std::to_string(result) + " " + std::to_string(status));
  }
  void OnRequestAuthResponse(
      const KelvoAuthProvider::AuthResponse& response) override {
    std::lock_guard lock(mutex_);
    auth_ = response;
    changed_.notify_all();
  }

  // The next report; "" after 20 seconds.
  std::string Next() {
    std::unique_lock lock(mutex_);
    // The condition compares counts instead of relying on the wake-up, so a report made before
    // this call is returned at once and is not missed.
    if (!changed_.wait_for(lock, std::chrono::seconds(20),
                           [&] { return taken_ < reports_.size(); })) {
      return "";
    }
    // Reports are handed out in the order they came, each of them once.
    return reports_[taken_++];
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }
  // Waits until the code is no longer -1, which serves as the mark for no answer yet. The output
  // is written even when the wait runs out, and then still holds that -1.
  bool WaitAuth(KelvoAuthProvider::AuthResponse* out) {
    std::unique_lock lock(mutex_);
    const bool got = changed_.wait_for(lock, std::chrono::seconds(20),
                                       [&] { return auth_.code != -1; });
    *out = auth_;
    return got;
  }

 private:
  // Called from whichever thread the uploader reports on, hence the lock; the waiting test thread
  // is woken after the line is stored.
  void Add(std::string text) {
    std::lock_guard lock(mutex_);
    reports_.push_back(std::move(text));
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> reports_;
  // Index of the first report not yet handed out; the vector itself never shrinks.
  size_t taken_ = 0;
  KelvoAuthProvider::AuthResponse auth_;
};

// Owns the report queue that the uploaders point to. The tests keep their uploaders in local
// variables, so these are gone before the queue is.
class RequestUploadersTest : public KelvoTest {
 protected:
  // The credentials of one upload, fetched from the peer.
  KelvoAuthProvider::AuthResponse Credentials() {
    auto provider = MakeProvider(WriteFile("thumb.bin", 10));
    provider->SetDelegate(base::threading::LooperThread::FileLooper(),
                          &reports_);
    provider->RequestAuth(kAuthPutObject);
    KelvoAuthProvider::AuthResponse auth;
    EXPECT_TRUE(reports_.WaitAuth(&auth));
    // The provider is detached from the queue before it is released, so that no late answer of it
    // can overwrite the credentials.
    provider->ClearDelegate();
    ReleaseOnMain(provider);
    // Forgets the credential request, so that the request counts and indexes in the tests start
    // with the first upload request.
    peer_->ClearRecords();
    return auth;
  }
  // Returns the pointer in its own record type, so that a test can go on to set the fields special
  // to that type. The type numbers used here are 1 for a single file, 2 for initiate, 3 for a part
  // and 4 for complete.
  template <typename Record>
  std::shared_ptr<Record> Fill(std::shared_ptr<Record> record,
                               int32_t type,
                               const std::string& path,
                               const std::string& authorization) {
    record->type = type;
    record->file_path = path;
    record->authorization = authorization;
    record->bucket_uri = auth_.bucket_uri;
    record->object_path = auth_.object_path;
    return record;
  }
  void SetUp() override {
    // Must run first, because fetching the credentials needs the peer of the base fixture.
    KelvoTest::SetUp();
    auth_ = Credentials();
    // A fatal failure in SetUp keeps the test body from running, so no test goes on with missing
    // credentials. A wait that ran out ends here as well, with the code still -1.
    ASSERT_EQ(auth_.code, 200);
  }
  // Turns the object path into a key by dropping the leading slash, so /a/b becomes a/b. The path
  // must not be empty, or substr throws.
  std::string Key() const { return auth_.object_path.substr(1); }
  // The next report, once the call that made it has returned everywhere: an
  // uploader that failed a read still stops its reader after reporting, so
  // it is dropped only then.
  std::string Next() {
    // Takes the report first and settles afterwards; the other way round there might be nothing to
    // settle yet.
    std::string report = reports_.Next();
    Settle();
    return report;
  }

  Reports reports_;
  KelvoAuthProvider::AuthResponse auth_;
};

// One row of the table below: the file size, how the peer is told to answer, and the report and
// header expected from it.
struct SingleCase {
  const char* name;
  size_t size;
  const char* control;
  const char* report;
  // A header name that must, or must not, be sent.
  const char* header;
  bool header_sent;
};
// GoogleTest finds this by argument lookup and prints the case by name in failure messages instead
// of dumping its bytes.
void PrintTo(const SingleCase& c, std::ostream* os) {
  *os << c.name;
}

class SingleFileUploaderTest
    : public RequestUploadersTest,
      public ::testing::WithParamInterface<SingleCase> {};

TEST_P(SingleFileUploaderTest, SendsTheFileAndReportsTheAnswer) {
  const SingleCase& c = GetParam();
  // Set before Execute, so that the answer is already scripted when the request arrives.
  peer_->Control(c.control);
  const std::string path = WriteFile("single.bin", c.size);
  auto record = Fill(std::make_shared<kelvo::SingleFileUploaderRequest>(), 1,
                     path, auth_.put_authorization);
  // The case name doubles as a switch: only storage_class, content_type and traffic_limit set
  // their field, and every other case leaves all of these off. Renaming one of those cases would
  // silently turn its field off.
  record->use_standard_storage_class = std::string(c.name) == "storage_class";
  record->content_type =
      std::string(c.name) == "content_type" ? "image/png" : "";
  record->traffic_limit = std::string(c.name) == "traffic_limit" ? 8192 : 0;
  auto uploader =
      std::make_unique<kelvo::SingleFileUploader>(record, &reports_);
  uploader->Execute();
  EXPECT_EQ(Next(), c.report);
  const auto requests = peer_->Requests();
  // Fatal on purpose, since the lines below index the first request. It also shows that a failed
  // answer is not retried.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"].AsString(), "PUT");
  EXPECT_EQ(requests[0]["path"].AsString(), auth_.object_path);
  EXPECT_EQ(requests[0]["body_size"].AsInteger(), static_cast<int64_t>(c.size));
  bool sent = false;
  for (size_t i = 0; i < requests[0]["headers"].Size(); ++i) {
    std::string name = requests[0]["headers"][i].AsString();
    // Header names are case-insensitive in HTTP, so they are compared in lower case; the names in
    // the table have to be written that way.
    for (char& ch : name)
      ch = static_cast<char>(std::tolower(ch));
    sent = sent || name == c.header;
  }
  EXPECT_EQ(sent, c.header_sent) << c.header;
  // Only a success leaves an object to compare; the other cases end with the checks on the
  // request.
  if (std::string(c.report) == "success") {
    EXPECT_EQ(peer_->Object(auth_.object_path), ReadWhole(path));
  }
}

// The sizes sit on the block boundary: none, exactly 1048576 bytes, and one more. Only 200 is a
// success, so 201 and 204 become error 3. Error 8 needs a 403 together with the code AccessDenied
// or InvalidAccessKeyId in exactly that letter case; the name of the root element does not matter,
// and any other mix stays error 3. The case names become part of the test names, so they must be
// unique and consist of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases,
    SingleFileUploaderTest,
    ::testing::Values(
        SingleCase{"empty_file", 0, "{}", "success", "content-length", true},
        SingleCase{"one_block", 1 << 20, "{}", "success", "content-type",
                   false},
        SingleCase{"one_block_and_a_byte", (1 << 20) + 1, "{}", "success",
                   "x-kelvo-storage-class", false},
        SingleCase{"storage_class", 10, "{}", "success",
                   "x-kelvo-storage-class", true},
        SingleCase{"content_type", 10, "{}", "success", "content-type", true},
        SingleCase{"traffic_limit", 10, "{}", "success",
                   "x-kelvo-traffic-limit", true},
        SingleCase{"created_is_failure", 10,
                   R"({"answers": {"1": {"status": 201}}})", "error 3 201",
                   "authorization", true},
        SingleCase{"no_content_is_failure", 10,
                   R"({"answers": {"1": {"status": 204}}})", "error 3 204",
                   "authorization", true},
        SingleCase{"access_denied", 10,
                   R"({"answers": {"1": {"status": 403, "body":
                     "<Error><Code>AccessDenied</Code></Error>"}}})",
                   "error 8 403", "authorization", true},
        SingleCase{"invalid_key", 10,
                   R"({"answers": {"1": {"status": 403, "body":
                     "<E><Code>InvalidAccessKeyId</Code></E>"}}})",
                   "error 8 403", "authorization", true},
        SingleCase{"other_letter_case", 10,
                   R"({"answers": {"1": {"status": 403, "body":
                     "<Error><Code>accessdenied</Code></Error>"}}})",
                   "error 3 403", "authorization", true},
        SingleCase{"other_code", 10,
                   R"({"answers": {"1": {"status": 403, "body":
                     "<Error><Code>SlowDown</Code></Error>"}}})",
                   "error 3 403", "authorization", true},
        SingleCase{"not_403", 10,
                   R"({"answers": {"1": {"status": 401, "body":
                     "<Error><Code>InvalidAccessKeyId</Code></Error>"}}})",
                   "error 3 401", "authorization", true},
        SingleCase{"empty_failure_body", 10,
                   R"({"answers": {"1": {"status": 500}}})", "error 3 500",
                   "authorization", true},
        SingleCase{"not_xml_failure_body", 10,
                   R"({"answers": {"1": {"status": 502, "body": "<oops"}}})",
                   "error 3 502", "authorization", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RequestUploadersTest, SingleFileReadsAreLoggedByBlock) {
  // Counted beforehand, because the log may already hold such lines; only the difference is
  // checked.
  const size_t once = log_->Count("single file read data once");
  const size_t multiple = log_->Count("single file read data multiple");
  // The first size fills one block and logs one single read. The second, 1048577 bytes, needs two
  // blocks and logs the multiple message for each, which explains the +1 and +2 below.
  for (size_t size : {size_t{1} << 20, (size_t{1} << 20) + 1}) {
    const std::string path = WriteFile("blocks.bin", size);
    auto uploader = std::make_unique<kelvo::SingleFileUploader>(
        Fill(std::make_shared<kelvo::SingleFileUploaderRequest>(), 1, path,
             auth_.put_authorization),
        &reports_);
    uploader->Execute();
    EXPECT_EQ(Next(), "success");
  }
  EXPECT_EQ(log_->Count("single file read data once"), once + 1);
  EXPECT_EQ(log_->Count("single file read data multiple"), multiple + 2);
}

TEST_F(RequestUploadersTest, SingleFileRefusals) {
  // The store itself refuses a token it did not issue, or one for another
  // kind of request.
  const std::string path = WriteFile("refused.bin", 100);
  // The second token is a genuine one, but issued for POST requests, while a single file is sent
  // with PUT.
  for (const std::string& authorization :
       {std::string("not a token"), auth_.post_authorization}) {
    auto uploader = std::make_unique<kelvo::SingleFileUploader>(
        Fill(std::make_shared<kelvo::SingleFileUploaderRequest>(), 1, path,
             authorization),
        &reports_);
    uploader->Execute();
    EXPECT_EQ(Next(), "error 8 403");
  }
  // A missing file is a read failure, not an empty object.
  auto missing = std::make_unique<kelvo::SingleFileUploader>(
      Fill(std::make_shared<kelvo::SingleFileUploaderRequest>(), 1,
           files_.Path("absent.bin"), auth_.put_authorization),
      &reports_);
  missing->Execute();
  EXPECT_EQ(Next(), "error 2 -1");
  // The authorization never goes to a plain-http bucket.
  auto record = Fill(std::make_shared<kelvo::SingleFileUploaderRequest>(), 1,
                     path, auth_.put_authorization);
  // Points at the peer's own port, so that only the scheme is wrong.
  record->bucket_uri = "http://127.0.0.1:" + std::to_string(peer_->port());
  auto plain = std::make_unique<kelvo::SingleFileUploader>(record, &reports_);
  plain->Execute();
  EXPECT_EQ(Next(), "error 4 -1");
  // The two are the refused tokens. Neither the missing file nor the plain-http bucket led to a
  // request.
  EXPECT_EQ(peer_->Requests().size(), 2u);
}

TEST_F(RequestUploadersTest, MultipartRequestsStoreTheFile) {
  // 10 MiB and one byte: part 11 holds one byte.
  const size_t size = (size_t{10} << 20) + 1;
  const std::string path = WriteFile("multi.bin", size);
  auto init = std::make_unique<kelvo::PartInitUploader>(
      Fill(std::make_shared<UploaderRequest>(), 2, path,
           auth_.post_authorization),
      &reports_);
  init->Execute();
  const std::string started = Next();
  // rfind with position 0 is a prefix test. It is fatal because the id cut out next would be
  // meaningless without it.
  ASSERT_EQ(started.rfind("init " + Key() + " ", 0), 0u) << started;
  const std::string upload_id = started.substr(started.rfind(' ') + 1);

  auto etags = std::make_shared<std::map<int64_t, std::string>>();
  // Parts finish in any order; the document lists them ascending.
  for (int64_t n : {3, 1, 2, 4, 5, 6, 7, 8, 9, 11, 10}) {
    auto record = Fill(std::make_shared<kelvo::PartSliceUploaderRequest>(), 3,
                       path, auth_.put_authorization);
    record->upload_object = Key();
    record->upload_id = upload_id;
    record->part_number = n;
    // Each part is waited for before the next begins, so the peer records them in the order of the
    // loop, which the indexes below depend on.
    auto part = std::make_unique<kelvo::PartSliceUploader>(record, &reports_);
    part->Execute();
    const std::string report = Next();
    ASSERT_EQ(report.rfind("slice ", 0), 0u) << report;
    (*etags)[n] = report.substr(6);
  }
  auto complete_record =
      Fill(std::make_shared<kelvo::PartCompleteUploaderRequest>(), 4, path,
           auth_.post_authorization);
  complete_record->upload_object = Key();
  complete_record->upload_id = upload_id;
  // Shared with the loop above, so it is complete by the time the document is built.
  complete_record->slice_etags = etags;
  auto complete =
      std::make_unique<kelvo::PartCompleteUploader>(complete_record, &reports_);
  complete->Execute();
  EXPECT_EQ(Next(), "success");
  EXPECT_EQ(peer_->Object(auth_.object_path), ReadWhole(path));

  const auto requests = peer_->Requests();
  // One initiate, eleven parts and one complete.
  ASSERT_EQ(requests.size(), 13u);
  EXPECT_EQ(requests[0]["path"].AsString(), auth_.object_path + "?uploads");
  EXPECT_EQ(requests[1]["path"].AsString(),
            "/" + Key() + "?partNumber=3&uploadId=" + upload_id);
  // Index 0 is the initiate, so index 10 is the tenth part sent, and in the loop's order that is
  // number 11.
  EXPECT_EQ(requests[10]["path"].AsString(),
            "/" + Key() + "?partNumber=11&uploadId=" + upload_id);
  EXPECT_EQ(requests[10]["body_size"].AsInteger(), 1);
  EXPECT_EQ(requests[12]["path"].AsString(),
            "/" + Key() + "?uploadId=" + upload_id);
}

TEST_F(RequestUploadersTest, MultipartFailures) {
  const std::string path = WriteFile("fail.bin", (size_t{2} << 20) + 5);
  // The initiate cases: the first four get an answer whose key or id is empty or has a character
  // that does not belong in an address, the fifth a body that is not XML. All of these are 200
  // answers and still end as error 4. The last is a refused credential.
  struct InitCase {
    const char* control;
    const char* report;
  } init_cases[] = {
      {R"({"initiate_upload_id": ""})", "error 4 -1"},
      {R"({"initiate_key": ""})", "error 4 -1"},
      {R"({"initiate_upload_id": "a b"})", "error 4 -1"},
      {R"({"initiate_key": "k#frag"})", "error 4 -1"},
      {R"({"answers": {"1": {"status": 200, "body": "not xml"}}})",
       "error 4 -1"},
      {R"({"answers": {"1": {"status": 403, "body":
          "<Error><Code>AccessDenied</Code></Error>"}}})",
       "error 8 403"},
  };
  for (const InitCase& c : init_cases) {
    SCOPED_TRACE(c.control);
    peer_->Control(c.control);
    auto init = std::make_unique<kelvo::PartInitUploader>(
        Fill(std::make_shared<UploaderRequest>(), 2, path,
             auth_.post_authorization),
        &reports_);
    init->Execute();
    EXPECT_EQ(Next(), c.report);
  }
  // The body that is not XML logs a different message and does not count here.
  EXPECT_GE(
      log_->Count("part init response parse upload_object or upload_id failed, "
                  "file_path:" +
                  path),
      2u);

  // Clears the scripted answers, so that the next initiate succeeds and gives a real upload id for
  // the part cases.
  peer_->Control("{}");
  auto init = std::make_unique<kelvo::PartInitUploader>(
      Fill(std::make_shared<UploaderRequest>(), 2, path,
           auth_.post_authorization),
      &reports_);
  init->Execute();
  const std::string started = Next();
  const std::string upload_id = started.substr(started.rfind(' ') + 1);
  // The file has 2097157 bytes, so its last part is number 3. Part 5 would start at 4 * 1048576 =
  // 4194304, well past the end.
  struct PartCase {
    int64_t number;
    std::string authorization;
    const char* report;
  } part_cases[] = {
      // A token the store never issued.
      {1, "KELVO 1:abc", "error 8 403"},
      // A part past the end of the file cannot be read: reported, not
      // left waiting.
      {5, auth_.put_authorization, "error 2 -1"},
  };
  for (const PartCase& c : part_cases) {
    auto record = Fill(std::make_shared<kelvo::PartSliceUploaderRequest>(), 3,
                       path, c.authorization);
    record->upload_object = Key();
    record->upload_id = upload_id;
    record->part_number = c.number;
    auto part = std::make_unique<kelvo::PartSliceUploader>(record, &reports_);
    part->Execute();
    EXPECT_EQ(Next(), c.report);
  }
  // An empty list of parts is the root element alone; the store refuses it.
  EXPECT_EQ(kelvo::MakeCompleteDocument({}).find("Part"), std::string::npos);
  // slice_etags is not set, so the request carries no parts. The 400 it earns is neither a success
  // nor a refused credential and arrives as error 3.
  auto complete_record =
      Fill(std::make_shared<kelvo::PartCompleteUploaderRequest>(), 4, path,
           auth_.post_authorization);
  complete_record->upload_object = Key();
  complete_record->upload_id = upload_id;
  auto complete =
      std::make_unique<kelvo::PartCompleteUploader>(complete_record, &reports_);
  complete->Execute();
  EXPECT_EQ(Next(), "error 3 400");
}

// A store that answers an upload with a redirect: the answer is a failed
// one, and neither the file's bytes nor the signature go anywhere else,
// another origin or the same store again.
TEST_F(RequestUploadersTest, RedirectedUploadSendsNothingFurther) {
  // The lying store: the HTTP peer over TLS with the store's certificate;
  // its /redirect answers with the status and Location its query names.
  const std::string certs = log_->temp().Path("peer");
  base::net::test::TestPeer liar({"--cert", certs + "/object_store_cert.pem",
                                  "--key", certs + "/object_store_key.pem"});
  ASSERT_GT(liar.port(), 0);
  // Stands for the other origin and counts connections as well as requests.
  base::net::test::RecordingServer elsewhere;
  ASSERT_GT(elsewhere.port(), 0);
  const std::string bucket = liar.Url("", "127.0.0.1", true);
  struct Case {
    const char* name;
    std::string to;
    int status;
  } cases[] = {
      {"another origin, 307", elsewhere.Url("/stolen", true), 307},
      {"another origin, 308", elsewhere.Url("/stolen", true), 308},
      {"another origin, 302", elsewhere.Url("/stolen", true), 302},
      // Followed, the part would be stored there and reported a success.
      {"the same store", bucket + "/echo", 307},
  };
  const std::string path = WriteFile("redirected.bin", (size_t{1} << 20) + 7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The target is itself an address, so it is encoded; left raw, its own punctuation could be
    // read as part of this query.
    const std::string query = "status=" + std::to_string(c.status) +
                              "&to=" + util::crypto::RawUrlEncode(c.to);
    auto part_record = Fill(std::make_shared<kelvo::PartSliceUploaderRequest>(),
                            3, path, auth_.put_authorization);
    part_record->bucket_uri = bucket;
    part_record->upload_object = "redirect";
    // PartUrl appends the id as it is, so the query travels inside it:
    // redirect?partNumber=1&uploadId=u&status=307&to= and then the encoded target. This works
    // because IsSafeAddressPart lets & and = through.
    part_record->upload_id = "u&" + query;
    part_record->part_number = 1;
    auto part =
        std::make_unique<kelvo::PartSliceUploader>(part_record, &reports_);
    part->Execute();
    // The redirect's own status is reported, which shows that the first answer was taken as the
    // final one.
    EXPECT_EQ(Next(), "error 3 " + std::to_string(c.status));

    auto single_record =
        Fill(std::make_shared<kelvo::SingleFileUploaderRequest>(), 1, path,
             auth_.put_authorization);
    single_record->bucket_uri = bucket;
    // The single upload has no id to carry the query, so it goes into the object path, with the
    // leading slash that such a path needs.
    single_record->object_path = "/redirect?" + query;
    auto single =
        std::make_unique<kelvo::SingleFileUploader>(single_record, &reports_);
    single->Execute();
    EXPECT_EQ(Next(), "error 3 " + std::to_string(c.status));
  }
  // Not even a connection was opened, a stronger check than the absence of a recorded request.
  EXPECT_EQ(elsewhere.connections(), 0);
  EXPECT_EQ(elsewhere.received().size(), 0u);
  // The real store heard nothing of it either.
  EXPECT_TRUE(peer_->Requests().empty());
}

TEST(KelvoRequestsTest, AddressesAreConcatenatedAsGiven) {
  // Nothing is escaped: the + and / of the id appear in the address unchanged. The slash between
  // bucket and key is added here.
  EXPECT_EQ(kelvo::PartUrl("https://b", "k/x", 3, "i+d/1"),
            "https://b/k/x?partNumber=3&uploadId=i+d/1");
  EXPECT_EQ(kelvo::PartUrl("https://b", "k", 12, "i"),
            "https://b/k?partNumber=12&uploadId=i");
  // Here the slash comes with the object path and none is added.
  EXPECT_EQ(kelvo::InitiateUrl("https://b", "/o"), "https://b/o?uploads");
  EXPECT_EQ(kelvo::UploadIdUrl("https://b", "k", "i"),
            "https://b/k?uploadId=i");
  for (const char* bad : {"a b", "a#b", "a?b", "a\nb", "a\tb"})
    EXPECT_FALSE(kelvo::IsSafeAddressPart(bad)) << bad;
  // Slash, plus, equals and ampersand pass, since they can occur in keys and ids.
  EXPECT_TRUE(kelvo::IsSafeAddressPart("dir/k+v=1&x"));
  EXPECT_TRUE(kelvo::IsHttpsBucket("https://b.example:8443"));
  EXPECT_FALSE(kelvo::IsHttpsBucket("http://b.example"));
  // The scheme alone is not enough; a host has to follow it.
  EXPECT_FALSE(kelvo::IsHttpsBucket("https://"));
}

}  // namespace
}  // namespace kevda::test
