/*
 * Finds out how much of an interrupted multipart upload can be reused. The query lists the store's
 * open uploads, lists the parts of the first one with the object's key, then reads the local file
 * and compares each part's MD5 with its ETag. Each listing first asks the auth provider for an
 * authorization and goes on when QueryListMultipartUploads or QueryListParts is called, with the
 * authorization in request_. Compare-and-set steps on one state gate the stages, and a result is
 * sent only after the state has become kQueryFinished, so the delegate hears at most one.
 */
#include "kevda/kelvo/kelvo_upload_broken_point_provider.h"

#include <algorithm>
#include <utility>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"
#include "base/xml/xml_stanza.h"
#include "kevda/kelvo/kelvo_constants.h"
#include "kevda/kelvo/kelvo_requests.h"
#include "kevda/util/number_string.h"
#include "util/crypto/digest.h"
#include "util/crypto/url_encoding.h"

namespace kevda::kelvo {
namespace {

// The first page and at most this many further pages of either listing.
constexpr uint64_t kMaxFurtherPages = 10;
// The store numbers parts 1 to 10000.
constexpr uint64_t kMaxParts = 10000;

bool IsTrue(const std::string& text) {
  return text == "true" || text == "1";
}

// Takes quotes off both ends only, so "\"abc\"" becomes "abc" and quotes inside stay. The bound
// against `begin` makes a text of nothing but quotes come out empty.
std::string StripQuotes(const std::string& etag) {
  size_t begin = 0;
  size_t end = etag.size();
  while (begin < end && etag[begin] == '"')
    ++begin;
  while (end > begin && etag[end - 1] == '"')
    --end;
  return etag.substr(begin, end - begin);
}

}  // namespace

UploadsPage ReadUploadsPage(const base::xml::XmlStanza& root,
                            const std::string& key) {
  UploadsPage page;
  page.truncated = IsTrue(root.FindChildCData("IsTruncated"));
  // The markers say where the next page starts, so they are read only when there is one.
  if (page.truncated) {
    page.key_marker = root.FindChildCData("NextKeyMarker");
    page.upload_id_marker = root.FindChildCData("NextUploadIdMarker");
  }
  for (const auto& child : root.children()) {
    // The listing is asked for by prefix, so a query for "a/b" may also return "a/b2"; only an
    // exact key counts. When several uploads have the same key, the first listed one is taken and
    // the rest are not looked at.
    if (!child || child->Name() != "Upload" ||
        child->FindChildCData("Key") != key) {
      continue;
    }
    page.matched = true;
    page.upload_id = child->FindChildCData("UploadId");
    break;
  }
  return page;
}

PartsPage ReadPartsPage(const base::xml::XmlStanza& root) {
  PartsPage page;
  page.truncated = IsTrue(root.FindChildCData("IsTruncated"));
  if (page.truncated)
    page.part_number_marker = root.FindChildCData("NextPartNumberMarker");
  for (const auto& child : root.children()) {
    if (!child || child->Name() != "Part")
      continue;
    KelvoUploadPartInfo part;
    // Numbers and sizes are taken over unchecked here; SortAndCheckUploadPointInfo judges them
    // once all pages are in.
    part.part_number = StringToInt64(child->FindChildCData("PartNumber"));
    part.etag = child->FindChildCData("ETag");
    part.size = StringToInt64(child->FindChildCData("Size"));
    page.parts.push_back(std::move(part));
  }
  return page;
}

KelvoUploadBrokenPointProviderBaseImpl::KelvoUploadBrokenPointProviderBaseImpl(
    std::unique_ptr<KelvoUploadBrokenPointRequest> request)
    : request_(std::move(request)) {}

KelvoUploadBrokenPointProviderBaseImpl::
    ~KelvoUploadBrokenPointProviderBaseImpl() = default;

void KelvoUploadBrokenPointProviderBaseImpl::Init(
    std::shared_ptr<base::threading::Looper> looper,
    Delegate* delegate) {
  std::lock_guard<std::mutex> lock(mutex_);
  looper_ = std::move(looper);
  delegate_ = delegate;
}

void KelvoUploadBrokenPointProviderBaseImpl::RemoveDelegate() {
  std::lock_guard<std::mutex> lock(mutex_);
  delegate_ = nullptr;
}

void KelvoUploadBrokenPointProviderBaseImpl::SetAuthProvider(
    std::shared_ptr<KelvoAuthProvider> provider) {
  auth_provider_ = std::move(provider);
}

// The new request replaces the old one whole, so it must carry everything the later steps read,
// such as bucket, object path, file path and sizes, and not just a new authorization.
void KelvoUploadBrokenPointProviderBaseImpl::UpdateRequest(
    std::unique_ptr<KelvoUploadBrokenPointRequest> request) {
  request_ = std::move(request);
}

std::shared_ptr<base::threading::Looper>
KelvoUploadBrokenPointProviderBaseImpl::Looper() {
  std::lock_guard<std::mutex> lock(mutex_);
  return looper_;
}

void KelvoUploadBrokenPointProviderBaseImpl::NotifyResult(
    const KelvoUploadPointInfo& info) {
  // Holding a strong reference keeps the provider alive if the delegate lets go of its own during
  // the callback. Once no owner is left, nothing is reported.
  std::shared_ptr<KelvoUploadBrokenPointProvider> self =
      weak_from_this().lock();
  if (!self)
    return;
  // The lock is held through the callback, so when RemoveDelegate returns, no callback is still
  // running on the old delegate. For the same reason the delegate must not call Init,
  // RemoveDelegate or anything else that takes this mutex from inside the callback.
  std::lock_guard<std::mutex> lock(mutex_);
  if (delegate_)
    delegate_->OnQueryUploadBrokenPointResponse(info);
}

KelvoUploadBrokenPointProviderImpl::KelvoUploadBrokenPointProviderImpl(
    std::unique_ptr<KelvoUploadBrokenPointRequest> request)
    : KelvoUploadBrokenPointProviderBaseImpl(std::move(request)),
      StateHolder(kQueryIdle) {}

// The reader and the client were given `this` as a plain pointer for their callbacks, so both are
// stopped before the object goes.
KelvoUploadBrokenPointProviderImpl::~KelvoUploadBrokenPointProviderImpl() {
  if (file_reader_)
    file_reader_->Stop();
  if (http_client_)
    http_client_->Cancel();
}

// Drops everything up to and including the first slash: "/a/b" gives "a/b", and a path without a
// slash is the key already.
std::string KelvoUploadBrokenPointProviderImpl::KeyOf(
    const std::string& object_path) {
  const size_t slash = object_path.find('/');
  return slash == std::string::npos ? object_path
                                    : object_path.substr(slash + 1);
}

void KelvoUploadBrokenPointProviderImpl::Post(
    void (KelvoUploadBrokenPointProviderImpl::*step)()) {
  std::shared_ptr<base::threading::Looper> looper = Looper();
  if (!looper)
    return;
  // The task holds only a weak reference: a step still queued when the last owner lets go does
  // nothing and does not prolong the provider's life. Without a looper, that is before Init, the
  // step is dropped.
  std::weak_ptr<KelvoUploadBrokenPointProvider> weak = weak_from_this();
  looper->PostTask(FROM_HERE, [weak, step] {
    std::shared_ptr<KelvoUploadBrokenPointProvider> self = weak.lock();
    if (self)
      (static_cast<KelvoUploadBrokenPointProviderImpl*>(self.get())->*step)();
  });
}

void KelvoUploadBrokenPointProviderImpl::QueryUploadBrokenPoint() {
  Post(&KelvoUploadBrokenPointProviderImpl::DoQuery);
}

void KelvoUploadBrokenPointProviderImpl::QueryListMultipartUploads() {
  Post(&KelvoUploadBrokenPointProviderImpl::DoListUploads);
}

void KelvoUploadBrokenPointProviderImpl::QueryListParts() {
  Post(&KelvoUploadBrokenPointProviderImpl::DoListParts);
}

void KelvoUploadBrokenPointProviderImpl::Cancel() {
  // The swap fails if the state moved on after it was read, so the loop reads again until it
  // either cancels or finds the query already over. The state changes at once, which silences
  // answers that arrive before the posted DoCancel has stopped the reader and client.
  for (;;) {
    const KelvoUploadBrokenPointQueryState now = GetState();
    if (now == kQueryFinished || now == kQueryCanceling)
      return;
    if (CompareAndSetState(now, kQueryCanceling))
      break;
  }
  Post(&KelvoUploadBrokenPointProviderImpl::DoCancel);
}

void KelvoUploadBrokenPointProviderImpl::DoCancel() {
  if (!CompareAndSetState(kQueryCanceling, kQueryFinished))
    return;
  if (file_reader_)
    file_reader_->Stop();
  if (http_client_)
    http_client_->Cancel();
}

void KelvoUploadBrokenPointProviderImpl::DoQuery() {
  // Works only from the idle state, so a second query on the same provider does nothing. The two
  // steps below likewise ignore a call that comes when no authorization of their kind is awaited.
  if (CompareAndSetState(kQueryIdle, kListUploadsAuth))
    RequestListMultipartUploadsAuth();
}

void KelvoUploadBrokenPointProviderImpl::DoListUploads() {
  if (CompareAndSetState(kListUploadsAuth, kListUploads))
    RequestListMultipartUploads();
}

void KelvoUploadBrokenPointProviderImpl::DoListParts() {
  if (CompareAndSetState(kListPartsAuth, kListParts))
    RequestListParts();
}

void KelvoUploadBrokenPointProviderImpl::RequestListMultipartUploadsAuth() {
  if (!auth_provider_) {
    KLOG(1) << "auth_provider_ is nullptr";
    return;
  }
  auth_provider_->RequestAuth(kAuthListMultipartUploads);
}

void KelvoUploadBrokenPointProviderImpl::RequestListPartsAuth() {
  if (!auth_provider_) {
    KLOG(1) << "auth_provider_ is nullptr";
    return;
  }
  auth_provider_->RequestAuth(kAuthListParts);
}

void KelvoUploadBrokenPointProviderImpl::SendListing(
    const std::string& url,
    const std::string& authorization) {
  std::unique_ptr<base::net::HttpRequest> request =
      base::net::CreateHttpRequest(url, base::net::HttpMethod::kGet, true);
  if (!request) {
    KLOG(1) << "req is nullptr";
    NotifyFailure();
    return;
  }
  // Set for every page, since each page is a request of its own.
  request->SetTimeout(kObjectRequestTimeoutMs);
  // The signature is for this bucket: a redirect is a failed answer.
  request->SetRedirectPolicy(base::net::RedirectPolicy::kNever);
  request->AddHeader("Authorization", authorization);
  if (!http_client_->Execute(std::move(request))) {
    KLOG(1) << "req is nullptr";
    NotifyFailure();
  }
}

void KelvoUploadBrokenPointProviderImpl::RequestListMultipartUploads() {
  // Made on first use, when Init has supplied the looper, and then kept for all further pages and
  // for the parts listing.
  if (!http_client_) {
    if (std::shared_ptr<base::threading::Looper> looper = Looper())
      http_client_ = base::net::CreateHttpClient(looper, this, nullptr);
  }
  if (!request_ || !http_client_) {
    KLOG(1) << "request_ or http_client_ is nullptr,";
    NotifyFailure();
    return;
  }
  // The authorization goes to this address: never over plain HTTP.
  if (!IsHttpsBucket(request_->bucket_uri)) {
    KLOG(3) << "bucket_uri is not https";
    NotifyFailure();
    return;
  }
  // Kept beyond this request: the answer's uploads are matched against it, and the result names
  // it.
  key_ = KeyOf(request_->object_path);
  std::string url = request_->bucket_uri + "/?uploads" +
                    "&prefix=" + util::crypto::RawUrlEncode(key_);
  // Still false for the first page. Later it holds the last answer's value, and the markers are
  // encoded because they are keys and ids that may contain characters with a meaning in a query.
  if (uploads_truncated_) {
    url += "&key-marker=" + util::crypto::RawUrlEncode(key_marker_) +
           "&upload-id-marker=" + util::crypto::RawUrlEncode(upload_id_marker_);
  }
  SendListing(url, request_->list_uploads_authorization);
}

void KelvoUploadBrokenPointProviderImpl::RequestListParts() {
  if (!http_client_) {
    if (std::shared_ptr<base::threading::Looper> looper = Looper())
      http_client_ = base::net::CreateHttpClient(looper, this, nullptr);
  }
  if (!request_ || !http_client_) {
    KLOG(1) << "request_ or http_client_ is nullptr";
    NotifyFailure();
    return;
  }
  if (!IsHttpsBucket(request_->bucket_uri)) {
    KLOG(3) << "bucket_uri is not https";
    NotifyFailure();
    return;
  }
  // The id is the one matched in the uploads listing, so this request can only follow a successful
  // first stage.
  std::string url = request_->bucket_uri + request_->object_path +
                    "?uploadId=" + util::crypto::RawUrlEncode(upload_id_);
  if (parts_truncated_)
    url += "&part-number-marker=" +
           util::crypto::RawUrlEncode(part_number_marker_);
  SendListing(url, request_->list_parts_authorization);
}

void KelvoUploadBrokenPointProviderImpl::OnComplete(
    base::net::HttpClient*,
    base::net::HttpResponse* response) {
  const int32_t status = response->GetStatusCode();
  if (status != 200) {
    // Only the uploads listing gives 501 this meaning; the same status for the parts listing is a
    // plain failure. The flag is set before NotifyFailure because that copies it into the result.
    if (status == 501 && IsState(kListUploads)) {
      // Not an error of this upload: the store simply cannot tell what it
      // holds, and a new upload is the only way.
      KLOG(4) << "store keeps no multipart upload listing (501), nothing to "
                 "resume";
      listing_unavailable_ = true;
    }
    // An answer after Cancel must not end the query a second time.
    if (IsState(kListUploads) || IsState(kListParts))
      NotifyFailure();
    return;
  }
  std::shared_ptr<base::xml::XmlStanza> root =
      ParseStoreXml(BodyText(response->TakeBody()));
  const KelvoUploadBrokenPointQueryState state = GetState();
  // The client is shared by both listings, so the state tells which one this answer belongs to. In
  // any other state, for instance after Cancel, the answer is dropped.
  if (state != kListUploads && state != kListParts) {
    KLOG(1) << "state error" << static_cast<int32_t>(state);
    return;
  }
  if (!root) {
    KLOG(3) << "parse xml error";
    NotifyFailure();
    return;
  }
  if (state == kListUploads)
    OnListMultipartUploadsResponse(*root);
  else
    OnListPartsResponse(*root);
}

void KelvoUploadBrokenPointProviderImpl::OnListMultipartUploadsResponse(
    const base::xml::XmlStanza& root) {
  UploadsPage page = ReadUploadsPage(root, key_);
  // Stored before any further request, because RequestListMultipartUploads decides by it whether
  // to add the markers.
  uploads_truncated_ = page.truncated;
  if (uploads_truncated_) {
    key_marker_ = std::move(page.key_marker);
    upload_id_marker_ = std::move(page.upload_id_marker);
  }
  if (page.matched) {
    // The id goes into the part and complete addresses as it is: one that
    // would change them is not resumed.
    if (page.upload_id.empty() || !IsSafeAddressPart(page.upload_id)) {
      KLOG(3) << "listed upload id not usable in an address";
      NotifyFailure();
      return;
    }
    upload_id_ = page.upload_id;
    point_info_.upload_id = upload_id_;
    KLOG(6) << "find upload id, upload id:" << upload_id_;
    // The state must change before the authorization is requested, since DoListParts accepts the
    // reply only in kListPartsAuth. If a cancel came first, the swap fails and NotifyFailure then
    // finds the query over and stays silent.
    if (CompareAndSetState(kListUploads, kListPartsAuth)) {
      uploads_truncated_ = false;
      RequestListPartsAuth();
    } else {
      NotifyFailure();
    }
    return;
  }
  // The last page without a match means the store holds no open upload of this key.
  if (!uploads_truncated_) {
    NotifyFailure();
    return;
  }
  ++uploads_pages_;
  // The first truncated page makes the count 1 and the tenth makes it 10, which still asks for an
  // eleventh page. If that one is truncated too, the count is 11 and the query fails.
  // OnListPartsResponse reaches the same limit with its own comparison.
  if (uploads_pages_ <= kMaxFurtherPages) {
    RequestListMultipartUploads();
    return;
  }
  KLOG(6) << "list multipart request more than max count,find failed, , max "
             "count:"
          << uploads_pages_;
  NotifyFailure();
  uploads_pages_ = 0;
}

void KelvoUploadBrokenPointProviderImpl::OnListPartsResponse(
    const base::xml::XmlStanza& root) {
  PartsPage page = ReadPartsPage(root);
  parts_truncated_ = page.truncated;
  if (parts_truncated_)
    part_number_marker_ = std::move(page.part_number_marker);
  // Parts pile up over the pages, and they are checked only when the last page is in, because a
  // single page may start in the middle of the numbering.
  for (KelvoUploadPartInfo& part : page.parts)
    point_info_.parts.push_back(std::move(part));
  if (parts_truncated_) {
    ++parts_pages_;
    if (parts_pages_ < kMaxFurtherPages + 1) {
      RequestListParts();
      return;
    }
    KLOG(6) << "list parts request more than max count,find failed, max count:"
            << parts_pages_;
    NotifyFailure();
    parts_pages_ = 0;
    return;
  }
  if (!SortAndCheckUploadPointInfo(request_.get(), point_info_.parts)) {
    KLOG(6) << "check upload point failed";
    NotifyFailure();
    return;
  }
  if (!CompareAndSetState(kListParts, kVerifyParts))
    return;
  parts_truncated_ = false;
  // Copied after the check, which has sorted the parts in place, so the blocks read from the file
  // and the parts compared with them run in the same order.
  verify_info_ = point_info_;
  verify_next_ = 0;
  auto reader_request = std::make_unique<base::file::FileReader::Request>();
  reader_request->path = request_->file_path;
  reader_request->offset = 0;
  // The check has proved that the parts before the last one have this same size, so the n-th block
  // read covers exactly the n-th part. With a single short part, the block is that part.
  reader_request->block_size = verify_info_.parts.front().size;
  file_reader_ = base::file::CreateFileReader(std::move(reader_request), this);
  if (!file_reader_ || !file_reader_->Start()) {
    KLOG(3) << "read complete, error:" << -1;
    NotifyFailure();
    return;
  }
  KLOG(6) << "start verify upload point md5";
}

bool KelvoUploadBrokenPointProviderImpl::SortAndCheckUploadPointInfo(
    const KelvoUploadBrokenPointRequest* request,
    std::vector<KelvoUploadPartInfo>& parts) {
  if (!request) {
    KLOG(1) << "request_ is nullptr";
    return false;
  }
  if (parts.empty())
    return false;
  // Pages need not arrive sorted, and the check below relies on ascending numbers. The caller's
  // vector itself is reordered.
  std::stable_sort(
      parts.begin(), parts.end(),
      [](const KelvoUploadPartInfo& a, const KelvoUploadPartInfo& b) {
        return a.part_number < b.part_number;
      });
  const uint64_t part_size = request->part_size;
  if (part_size == 0) {
    KLOG(1) << "part_size invalid";
    return false;
  }
  // Rounds up: 10 bytes in parts of 4 give (10 + 3) / 4 = 3 parts with a remainder of 2, so the
  // last one holds 2. With 8 bytes the remainder is 0, and the last of 2 parts is a full 4.
  const uint64_t count = (request->file_size + part_size - 1) / part_size;
  const uint64_t remainder = request->file_size % part_size;
  const uint64_t last_size = remainder == 0 ? part_size : remainder;
  if (count > kMaxParts) {
    KLOG(1) << "part_num too large, part_num:" << count;
    return false;
  }
  for (size_t index = 0; index < parts.size(); ++index) {
    const uint64_t position = index + 1;
    const KelvoUploadPartInfo& part = parts[index];
    // Parts must run 1, 2, 3 without a gap: a list of 1 and 3 fails at position 2, and so does a
    // repeated 1. Resuming needs an unbroken start of the file.
    if (part.part_number != static_cast<int64_t>(position)) {
      KLOG(6) << "part number error, part_number:" << part.part_number
              << " index:" << position;
      return false;
    }
    const uint64_t expected = position >= count ? last_size : part_size;
    if (part.size < 0 || static_cast<uint64_t>(part.size) != expected) {
      KLOG(6) << "part size error, part_size:" << part.size
              << " part_number:" << part.part_number << " index:" << position;
      return false;
    }
  }
  return true;
}

void KelvoUploadBrokenPointProviderImpl::OnReadStart(base::file::FileReader*,
                                                     int64_t file_size) {
  file_size_ = static_cast<uint64_t>(std::max<int64_t>(file_size, 0));
  // An empty or unreadable size leaves nothing to compare. After a cancel, the NotifyFailure below
  // has no effect.
  if (file_size_ != 0 && IsState(kVerifyParts)) {
    file_reader_->ReadNext();
    return;
  }
  NotifyFailure();
}

void KelvoUploadBrokenPointProviderImpl::OnReadData(base::file::FileReader*,
                                                    const char* data,
                                                    size_t size) {
  if (!IsState(kVerifyParts)) {
    NotifyFailure();
    return;
  }
  if (verify_next_ >= verify_info_.parts.size()) {
    KLOG(3) << "upload broken info error";
    NotifyFailure();
    return;
  }
  // One block is read for each listed part, and the next is requested only after this one has
  // matched, so a changed file is found at the first differing part.
  const KelvoUploadPartInfo& part = verify_info_.parts[verify_next_++];
  const std::string digest = util::crypto::Md5(data, size);
  const std::string etag = StripQuotes(part.etag);
  if (digest != etag) {
    KLOG(6) << "upload broken verify md5 failed, part_md5:" << digest
            << " part_etag:" << etag << "part number:" << part.part_number
            << " part_size:" << part.size;
    NotifyFailure();
    return;
  }
  verified_bytes_ += size;
  if (verify_next_ < verify_info_.parts.size()) {
    file_reader_->ReadNext();
    return;
  }
  // Finishing comes before reporting: if Cancel won the race, the verified result is dropped, and
  // the reader's later completion finds the query over.
  if (!CompareAndSetState(kVerifyParts, kQueryFinished))
    return;
  KelvoUploadPointInfo info;
  info.code = 0;
  info.upload_id = point_info_.upload_id;
  info.key = key_;
  // The sum of the parts just verified, which is where the upload can go on. With 1 MiB parts and
  // two of them listed for a 2.5 MiB file, it is 2 MiB, while total_size is the whole file.
  info.point_pos = verified_bytes_;
  info.total_size = file_size_;
  info.parts = point_info_.parts;
  KLOG(6) << "upload broken info verify success";
  NotifyResult(info);
}

void KelvoUploadBrokenPointProviderImpl::OnReadComplete(base::file::FileReader*,
                                                        int result) {
  if (result == 0) {
    // The file ended before every listed part was read (it changed since
    // its size was taken): the query must still end.
    if (IsState(kVerifyParts))
      NotifyFailure();
    return;
  }
  KLOG(6) << "read complete, error:" << result;
  NotifyFailure();
}

// The common end of every failed stage. Whichever caller swaps the state to finished sends the one
// result; a later call, such as a read error after a failed comparison, returns in the loop.
void KelvoUploadBrokenPointProviderImpl::NotifyFailure() {
  // A cancelled or ended query answers nothing more: the owner has moved on.
  for (;;) {
    const KelvoUploadBrokenPointQueryState now = GetState();
    if (now == kQueryFinished || now == kQueryCanceling)
      return;
    if (CompareAndSetState(now, kQueryFinished))
      break;
  }
  KelvoUploadPointInfo info;
  // Set only once a listed upload of this key matched with a usable id.
  if (!upload_id_.empty()) {
    info.key = key_;
    info.stale_upload_id = upload_id_;
  }
  info.listing_unavailable = listing_unavailable_;
  NotifyResult(info);
}

}  // namespace kevda::kelvo
