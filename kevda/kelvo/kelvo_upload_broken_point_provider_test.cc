#include "kevda/kelvo/kelvo_upload_broken_point_provider.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kevda/kelvo/kelvo_fixture_for_test.h"
#include "kevda/kelvo/kelvo_uploader.h"

namespace kevda::test {
namespace kelvo_upload_broken_point_provider_test {
namespace {

using kelvo::KelvoUploadBrokenPointProviderImpl;
using kelvo::KelvoUploadBrokenPointRequest;
using kelvo::KelvoUploadPartInfo;
using kelvo::KelvoUploadPointInfo;
constexpr uint64_t kMiB = uint64_t{1} << 20;

// Plays the sequential uploader's part: answers the provider's credential
// requests on the work looper with a record for the peer's bucket and the
// listing kind asked for, and keeps the one result.
class Owner : public kelvo::KelvoUploadBrokenPointProvider::Delegate,
              public KelvoAuthProvider {
 public:
  Owner(std::string bucket, KelvoUploadBrokenPointRequest base)
      : bucket_(std::move(bucket)), base_(std::move(base)) {}

  void Start() {
    provider_ = std::make_shared<KelvoUploadBrokenPointProviderImpl>(
        std::make_unique<KelvoUploadBrokenPointRequest>());
    provider_->Init(base::threading::LooperThread::FileLooper(), this);
    provider_->SetAuthProvider(
        std::shared_ptr<KelvoAuthProvider>(shared_from_this()));
    provider_->QueryUploadBrokenPoint();
  }
  void CancelQuery() { provider_->Cancel(); }
  void Drop() {
    auto file = base::threading::LooperThread::FileLooper();
    std::promise<void> done;
    file->PostTask(FROM_HERE, [&] {
      if (provider_)
        provider_->RemoveDelegate();
      provider_.reset();
      done.set_value();
    });
    done.get_future().wait();
  }

  void RequestAuth(KelvoAuthType auth_type) override {
    std::weak_ptr<KelvoAuthProvider> weak = weak_from_this();
    base::threading::LooperThread::FileLooper()->PostTask(
        FROM_HERE, [weak, auth_type] {
          auto self = weak.lock();
          if (self)
            static_cast<Owner*>(self.get())->HandOver(auth_type);
        });
  }
  void SetDelegate(std::shared_ptr<base::threading::Looper>,
                   KelvoAuthProvider::Delegate*) override {}
  void ClearDelegate() override {}
  bool UseResponseETag() override { return false; }

  void OnQueryUploadBrokenPointResponse(
      const KelvoUploadPointInfo& info) override {
    std::lock_guard lock(mutex_);
    results_.push_back(info);
    changed_.notify_all();
  }

  std::optional<KelvoUploadPointInfo> Wait(int ms = 20000) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::milliseconds(ms),
                           [&] { return !results_.empty(); })) {
      return std::nullopt;
    }
    return results_.front();
  }
  size_t Count() {
    std::lock_guard lock(mutex_);
    return results_.size();
  }
  std::vector<KelvoAuthType> asked() {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  void HandOver(KelvoAuthType auth_type) {
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(auth_type);
    }
    if (!provider_)
      return;
    auto request = std::make_unique<KelvoUploadBrokenPointRequest>(base_);
    request->bucket_uri = bucket_;
    if (auth_type == kAuthListMultipartUploads) {
      request->list_uploads_authorization = "KELVO listing";
      provider_->UpdateRequest(std::move(request));
      provider_->QueryListMultipartUploads();
    } else {
      request->list_parts_authorization = "KELVO parts";
      provider_->UpdateRequest(std::move(request));
      provider_->QueryListParts();
    }
  }

  std::string bucket_;
  KelvoUploadBrokenPointRequest base_;
  std::shared_ptr<KelvoUploadBrokenPointProviderImpl> provider_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<KelvoUploadPointInfo> results_;
  std::vector<KelvoAuthType> asked_;
};

struct Upload {
  std::string key;
  std::string id;
};
std::string UploadsPage(bool truncated, const std::vector<Upload>& uploads) {
  std::string text = "<ListMultipartUploadsResult><IsTruncated>";
  text += truncated ? "true" : "false";
  text += "</IsTruncated>";
  if (truncated)
    text +=
        "<NextKeyMarker>k</NextKeyMarker><NextUploadIdMarker>m"
        "</NextUploadIdMarker>";
  for (const Upload& u : uploads)
    text += "<Upload><Key>" + u.key + "</Key><UploadId>" + u.id +
            "</UploadId></Upload>";
  return text + "</ListMultipartUploadsResult>";
}
std::string PartsPage(bool truncated,
                      const std::vector<KelvoUploadPartInfo>& parts) {
  std::string text = "<ListPartsResult><IsTruncated>";
  text += truncated ? "true" : "false";
  text += "</IsTruncated>";
  if (truncated)
    text += "<NextPartNumberMarker>9</NextPartNumberMarker>";
  for (const KelvoUploadPartInfo& p : parts)
    text += "<Part><PartNumber>" + std::to_string(p.part_number) +
            "</PartNumber><ETag>" + p.etag + "</ETag><Size>" +
            std::to_string(p.size) + "</Size></Part>";
  return text + "</ListPartsResult>";
}
// {"answers": {"1": {...}, ...}} for store requests 1, 2, ...; request
// `failing` (counted from 1) gets `status` instead of 200.
std::string Answers(const std::vector<std::string>& pages,
                    size_t failing = 0,
                    int status = 200) {
  std::string json = "{\"answers\": {";
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string escaped;
    for (char c : pages[i]) {
      if (c == '"' || c == '\\')
        escaped += '\\';
      escaped += c;
    }
    const int code = i + 1 == failing ? status : 200;
    json += (i ? ", " : "") + std::string("\"") + std::to_string(i + 1) +
            "\": {\"status\": " + std::to_string(code) + ", \"body\": \"" +
            escaped + "\"}";
  }
  return json + "}}";
}

class BrokenPointTest : public KelvoTest {
 protected:
  // The parts of `data` cut at `part_size`, with their MD5 as ETag.
  static std::vector<KelvoUploadPartInfo> PartsOf(const std::string& data,
                                                  uint64_t part_size,
                                                  size_t count,
                                                  bool quoted = true) {
    std::vector<KelvoUploadPartInfo> parts;
    for (size_t i = 0; i < count; ++i) {
      const uint64_t begin = i * part_size;
      const uint64_t size = std::min<uint64_t>(part_size, data.size() - begin);
      std::string md5 = util::crypto::Md5(data.data() + begin, size);
      parts.push_back({static_cast<int64_t>(i + 1),
                       quoted ? "\"" + md5 + "\"" : md5,
                       static_cast<int64_t>(size)});
    }
    return parts;
  }
  std::shared_ptr<Owner> MakeOwner(const std::string& path,
                                   const std::string& object_path,
                                   uint64_t part_size,
                                   uint64_t file_size) {
    KelvoUploadBrokenPointRequest base;
    base.object_path = object_path;
    base.file_path = path;
    base.part_size = part_size;
    base.file_size = file_size;
    return std::make_shared<Owner>(peer_->Url(""), base);
  }
  std::vector<std::string> Listings() {
    std::vector<std::string> lines;
    for (const std::string& line : peer_->Lines()) {
      if (line.rfind("GET ", 0) == 0)
        lines.push_back(line.substr(4));
    }
    return lines;
  }
};

struct ResumeCase {
  const char* name;
  const char* object_path;
  uint64_t file_size;
  uint64_t part_size;
  // The answers to the uploads listing, then to the parts listing; "%parts"
  // stands for the parts page built from `listed`.
  std::vector<std::string> pages;
  // Parts of the file listed (1..n unless `numbers` says otherwise).
  size_t listed;
  std::vector<int64_t> numbers;
  bool quoted;
  int32_t code;
  const char* upload_id;
  uint64_t point_pos;
  size_t listing_requests;
};
void PrintTo(const ResumeCase& c, std::ostream* os) {
  *os << c.name;
}

class BrokenPointCasesTest : public BrokenPointTest,
                             public ::testing::WithParamInterface<ResumeCase> {
};

TEST_P(BrokenPointCasesTest, TrustsOnlyAnUnbrokenRunOfMatchingParts) {
  const ResumeCase& c = GetParam();
  const std::string path = WriteFile("r.bin", c.file_size);
  const std::string data = ReadWhole(path);
  std::vector<KelvoUploadPartInfo> parts =
      PartsOf(data, c.part_size, c.listed, c.quoted);
  for (size_t i = 0; i < c.numbers.size() && i < parts.size(); ++i)
    parts[i].part_number = c.numbers[i];
  std::vector<std::string> pages;
  for (const std::string& page : c.pages)
    pages.push_back(page == "%parts" ? PartsPage(false, parts) : page);
  peer_->Control(Answers(pages));
  auto owner = MakeOwner(path, c.object_path, c.part_size, c.file_size);
  owner->Start();
  const std::optional<KelvoUploadPointInfo> info = owner->Wait();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->code, c.code);
  EXPECT_EQ(info->upload_id, c.upload_id);
  EXPECT_EQ(info->point_pos, c.point_pos);
  if (c.code == 0) {
    EXPECT_EQ(info->key, std::string(c.object_path).substr(1));
    EXPECT_EQ(info->total_size, c.file_size);
    ASSERT_EQ(info->parts.size(), parts.size());
    // The ETags are kept as listed, quotes included.
    for (size_t i = 0; i < parts.size(); ++i)
      EXPECT_EQ(info->parts[i].etag, parts[i].etag);
  } else {
    EXPECT_TRUE(info->parts.empty());
    // An upload of the key that matched but cannot be trusted is named, so
    // that the new upload replacing it can abort it; every failing case
    // that gets as far as the parts listing matched kMatch.
    const bool matched = c.pages.size() > 1;
    EXPECT_EQ(info->stale_upload_id, matched ? "id-1" : "");
    EXPECT_EQ(info->key, matched ? "folder/r.bin" : "");
    EXPECT_FALSE(info->listing_unavailable);
  }
  EXPECT_EQ(Listings().size(), c.listing_requests);
  owner->Drop();
  EXPECT_EQ(owner->Count(), 1u);
}

const char kKey[] = "/folder/r.bin";
const std::string kMatch = UploadsPage(false, {{"folder/r.bin", "id-1"}});

INSTANTIATE_TEST_SUITE_P(
    Resume,
    BrokenPointCasesTest,
    ::testing::Values(
        ResumeCase{
            "first_of_two_uploads_of_the_key",
            kKey,
            3 * kMiB,
            kMiB,
            {UploadsPage(false,
                         {{"folder/r.bin", "id-A"}, {"folder/r.bin", "id-B"}}),
             "%parts"},
            2,
            {},
            true,
            0,
            "id-A",
            2 * kMiB,
            2},
        ResumeCase{"longer_key_not_taken",
                   kKey,
                   3 * kMiB,
                   kMiB,
                   {UploadsPage(false, {{"folder/r.bin.old", "id-X"}})},
                   0,
                   {},
                   true,
                   1,
                   "",
                   0,
                   1},
        ResumeCase{"truncated_page_holding_the_match",
                   kKey,
                   3 * kMiB,
                   kMiB,
                   {UploadsPage(true, {{"folder/r.bin", "id-T"}}), "%parts"},
                   1,
                   {},
                   true,
                   0,
                   "id-T",
                   kMiB,
                   2},
        ResumeCase{"parts_1_2_4",
                   kKey,
                   5 * kMiB,
                   kMiB,
                   {kMatch, "%parts"},
                   3,
                   {1, 2, 4},
                   true,
                   1,
                   "",
                   0,
                   2},
        ResumeCase{"three_full_parts_point_at_the_end",
                   kKey,
                   3 * kMiB,
                   kMiB,
                   {kMatch, "%parts"},
                   3,
                   {},
                   true,
                   0,
                   "id-1",
                   3 * kMiB,
                   2},
        ResumeCase{"two_and_a_half_without_the_half",
                   kKey,
                   5 * kMiB / 2,
                   kMiB,
                   {kMatch, "%parts"},
                   2,
                   {},
                   true,
                   0,
                   "id-1",
                   2 * kMiB,
                   2},
        ResumeCase{"two_and_a_half_with_the_half",
                   kKey,
                   5 * kMiB / 2,
                   kMiB,
                   {kMatch, "%parts"},
                   3,
                   {},
                   true,
                   0,
                   "id-1",
                   5 * kMiB / 2,
                   2},
        ResumeCase{"unquoted_etags",
                   kKey,
                   2 * kMiB,
                   kMiB,
                   {kMatch, "%parts"},
                   2,
                   {},
                   false,
                   0,
                   "id-1",
                   2 * kMiB,
                   2},
        ResumeCase{"short_part_before_the_last",
                   kKey,
                   3 * kMiB,
                   kMiB,
                   {kMatch,
                    PartsPage(false, {{1, "\"x\"", 1024}, {2, "\"y\"", 1024}})},
                   0,
                   {},
                   true,
                   1,
                   "",
                   0,
                   2},
        ResumeCase{"uploads_listing_refused",
                   kKey,
                   3 * kMiB,
                   kMiB,
                   {},
                   0,
                   {},
                   true,
                   1,
                   "",
                   0,
                   1},
        ResumeCase{"not_xml",
                   kKey,
                   3 * kMiB,
                   kMiB,
                   {"not xml at all"},
                   0,
                   {},
                   true,
                   1,
                   "",
                   0,
                   1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BrokenPointTest, ListingPrefixIsTheKeyWithoutItsFirstSlash) {
  struct Case {
    const char* object_path;
    const char* key;
    const char* prefix;
  };
  for (const Case& c :
       {Case{"/folder/a b.bin", "folder/a b.bin", "prefix=folder%2Fa%20b.bin"},
        Case{"plain.bin", "plain.bin", "prefix=plain.bin"}}) {
    peer_->ClearRecords();
    peer_->Control(Answers({UploadsPage(false, {})}));
    auto owner = MakeOwner(WriteFile("p.bin", 10), c.object_path, kMiB, 10);
    owner->Start();
    ASSERT_TRUE(owner->Wait().has_value());
    const std::vector<std::string> lines = Listings();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string("/?uploads&") + c.prefix) << lines[0];
    EXPECT_EQ(KelvoUploadBrokenPointProviderImpl::KeyOf(c.object_path), c.key);
    owner->Drop();
  }
}

TEST_F(BrokenPointTest, StatusOtherThan200EndsEitherListing) {
  for (size_t failing : {1u, 2u}) {
    for (int status : {403, 404, 501}) {
      const std::string path = WriteFile("s.bin", 2 * kMiB);
      const std::string parts =
          PartsPage(false, PartsOf(ReadWhole(path), kMiB, 2));
      peer_->Control(Answers({kMatch, parts}, failing, status));
      auto owner = MakeOwner(path, kKey, kMiB, 2 * kMiB);
      owner->Start();
      const auto info = owner->Wait();
      ASSERT_TRUE(info.has_value());
      EXPECT_EQ(info->code, 1) << failing << " " << status;
      // Only a store that cannot list uploads at all makes every later
      // resume impossible; a refused parts listing still names the match.
      EXPECT_EQ(info->listing_unavailable, failing == 1 && status == 501)
          << failing << " " << status;
      EXPECT_EQ(info->stale_upload_id, failing == 2 ? "id-1" : "")
          << failing << " " << status;
      owner->Drop();
    }
  }
}

TEST_F(BrokenPointTest, ElevenTruncatedPagesWithoutTheKeyFail) {
  std::vector<std::string> pages(12, UploadsPage(true, {{"other", "o"}}));
  peer_->Control(Answers(pages));
  auto owner = MakeOwner(WriteFile("t.bin", 10), kKey, kMiB, 10);
  owner->Start();
  const auto info = owner->Wait();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->code, 1);
  // The first page and ten further ones; the credential was asked once.
  const std::vector<std::string> lines = Listings();
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_NE(lines[1].find("&key-marker=k&upload-id-marker=m"),
            std::string::npos);
  EXPECT_NE(log_->Text().find("find failed, , max count:11"),
            std::string::npos);
  EXPECT_EQ(owner->asked(),
            std::vector<KelvoAuthType>{kAuthListMultipartUploads});
  owner->Drop();
}

TEST_F(BrokenPointTest, PartsCheckRefusesBadLayouts) {
  struct Case {
    const char* name;
    uint64_t part_size;
    uint64_t file_size;
    size_t listed;
    bool ok;
  };
  for (const Case& c : {Case{"part_size_0", 0, 10 * kMiB, 1, false},
                        Case{"10001_parts", kMiB, 10001 * kMiB, 1, false},
                        Case{"10000_parts", kMiB, 10000 * kMiB, 1, true},
                        Case{"empty_list", kMiB, kMiB, 0, false}}) {
    KelvoUploadBrokenPointRequest request;
    request.part_size = c.part_size;
    request.file_size = c.file_size;
    std::vector<KelvoUploadPartInfo> parts;
    for (size_t i = 0; i < c.listed; ++i)
      parts.push_back({static_cast<int64_t>(i + 1), "e",
                       static_cast<int64_t>(c.part_size)});
    EXPECT_EQ(KelvoUploadBrokenPointProviderImpl::SortAndCheckUploadPointInfo(
                  &request, parts),
              c.ok)
        << c.name;
  }
  // Sorted by number before the check.
  KelvoUploadBrokenPointRequest request;
  request.part_size = kMiB;
  request.file_size = 3 * kMiB;
  std::vector<KelvoUploadPartInfo> parts = {
      {2, "b", static_cast<int64_t>(kMiB)},
      {1, "a", static_cast<int64_t>(kMiB)}};
  EXPECT_TRUE(KelvoUploadBrokenPointProviderImpl::SortAndCheckUploadPointInfo(
      &request, parts));
  EXPECT_EQ(parts[0].etag, "a");
}

TEST_F(BrokenPointTest, DigestDifferentFromTheETagFails) {
  const std::string path = WriteFile("d.bin", 2 * kMiB);
  std::vector<KelvoUploadPartInfo> parts = PartsOf(ReadWhole(path), kMiB, 2);
  parts[1].etag = "\"00000000000000000000000000000000\"";
  peer_->Control(Answers({kMatch, PartsPage(false, parts)}));
  auto owner = MakeOwner(path, kKey, kMiB, 2 * kMiB);
  owner->Start();
  const auto info = owner->Wait();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->code, 1);
  owner->Drop();
}

TEST_F(BrokenPointTest, CancelDuringThePartsListingAnswersNothing) {
  const std::string path = WriteFile("c.bin", 2 * kMiB);
  const std::string parts = PartsPage(false, PartsOf(ReadWhole(path), kMiB, 2));
  std::string control = Answers({kMatch, parts});
  control.insert(1, "\"hold\": 2, ");
  peer_->Control(control);
  auto owner = MakeOwner(path, kKey, kMiB, 2 * kMiB);
  owner->Start();
  ASSERT_TRUE(peer_->WaitHeld(2));
  owner->CancelQuery();
  owner->CancelQuery();
  Settle();
  peer_->Release(2);
  EXPECT_FALSE(owner->Wait(1500).has_value());
  owner->Drop();
  EXPECT_EQ(owner->Count(), 0u);
}

}  // namespace
}  // namespace kelvo_upload_broken_point_provider_test
}  // namespace kevda::test
