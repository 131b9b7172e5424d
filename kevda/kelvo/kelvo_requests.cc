/*
 * Builds the object-store requests of an upload and reads the answers back. The address helpers
 * join bucket, path, key and id unescaped, so ids and keys taken from the store must pass
 * IsUsableInitiateAnswer first. The builders share MakeRequest, which gives them the same
 * time-out, redirect rule and authorization, and then add body and content headers where the
 * request has them. A multipart upload goes from the initiate request, through its answer and the
 * part requests, to the document that the complete request sends. Nothing here keeps state between
 * calls.
 */
#include "kevda/kelvo/kelvo_requests.h"

#include <utility>

#include "base/net/url/url.h"
#include "base/xml/xml_parser.h"
#include "base/xml/xml_stanza.h"
#include "kevda/kelvo/kelvo_constants.h"

namespace kevda::kelvo {
namespace {

// Returns null when the library makes no request, so a builder that goes on to add headers or a
// body has to test the result first. The storage class is added before the authorization.
std::unique_ptr<base::net::HttpRequest> MakeRequest(
    const std::string& url,
    base::net::HttpMethod method,
    const ObjectRequestHeaders& headers) {
  std::unique_ptr<base::net::HttpRequest> request =
      base::net::CreateHttpRequest(url, method, true);
  if (!request)
    return nullptr;
  request->SetTimeout(kObjectRequestTimeoutMs);
  // Each request carries a signature for this bucket and often file bytes:
  // a redirect, to wherever it points, is a failed answer, and neither goes
  // anywhere else (not even again to the same store).
  request->SetRedirectPolicy(base::net::RedirectPolicy::kNever);
  if (headers.use_standard_storage_class)
    request->AddHeader(kStorageClassHeader, kStorageClassStandard);
  request->AddHeader("Authorization", headers.authorization);
  return request;
}

// An empty content type or a traffic limit of zero means the header is left out, not sent with an
// empty or zero value.
void AddContentHeaders(base::net::HttpRequest& request,
                       const ObjectRequestHeaders& headers) {
  if (!headers.content_type.empty())
    request.AddHeader("Content-Type", headers.content_type);
  if (headers.traffic_limit != 0)
    request.AddHeader(kTrafficLimitHeader,
                      std::to_string(headers.traffic_limit));
}

}  // namespace

// Text that does not parse as a URL gives false, as does one without a host. The scheme is
// compared exactly with "https".
bool IsHttpsBucket(const std::string& bucket_uri) {
  std::shared_ptr<base::net::URL> url = base::net::URL::From(bucket_uri);
  return url && url->scheme() == "https" && !url->host().empty();
}

bool IsSafeAddressPart(const std::string& text) {
  // Read as unsigned: where char is signed, bytes from 0x80 up would be negative, fall below 0x20
  // and get every non-ASCII key refused. Empty text passes the loop, so callers test for it
  // themselves.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '#' || c == '?')
      return false;
  }
  return true;
}

// No slash is added here, so `object_path` must bring its own leading one. PartUrl and UploadIdUrl
// do add one, because they take a key without it.
std::string SingleFileUrl(const std::string& bucket_uri,
                          const std::string& object_path) {
  return bucket_uri + object_path;
}

std::string InitiateUrl(const std::string& bucket_uri,
                        const std::string& object_path) {
  return bucket_uri + object_path + "?uploads";
}

std::string PartUrl(const std::string& bucket_uri,
                    const std::string& upload_key,
                    int64_t part_number,
                    const std::string& upload_id) {
  // Key "a/b", part 3 and id "X" give the bucket followed by "/a/b?partNumber=3&uploadId=X".
  return bucket_uri + "/" + upload_key +
         "?partNumber=" + std::to_string(part_number) +
         "&uploadId=" + upload_id;
}

std::string UploadIdUrl(const std::string& bucket_uri,
                        const std::string& upload_key,
                        const std::string& upload_id) {
  return bucket_uri + "/" + upload_key + "?uploadId=" + upload_id;
}

std::unique_ptr<base::net::HttpRequest> MakeSingleFileRequest(
    const std::string& url,
    const ObjectRequestHeaders& headers,
    base::net::ByteBuffer body) {
  auto request = MakeRequest(url, base::net::HttpMethod::kPut, headers);
  if (!request)
    return nullptr;
  // The client writes the length itself; the header is named here for the
  // empty object, whose length the store must still be told.
  if (body && body->empty())
    request->AddHeader("Content-Length", "0");
  AddContentHeaders(*request, headers);
  // A null body is replaced by an empty buffer, so the request has a body object either way. The
  // move comes last because the test for an empty body above still needs the buffer.
  request->SetBody(body ? std::move(body)
                        : std::make_shared<std::vector<uint8_t>>());
  return request;
}

std::unique_ptr<base::net::HttpRequest> MakeInitiateRequest(
    const std::string& url,
    const ObjectRequestHeaders& headers) {
  return MakeRequest(url, base::net::HttpMethod::kPost, headers);
}

std::unique_ptr<base::net::HttpRequest> MakePartRequest(
    const std::string& url,
    const ObjectRequestHeaders& headers,
    base::net::ByteBuffer body) {
  auto request = MakeRequest(url, base::net::HttpMethod::kPut, headers);
  if (!request)
    return nullptr;
  AddContentHeaders(*request, headers);
  // Unlike the single PUT, the body is handed on as it is, without replacing a null one.
  request->SetBody(std::move(body));
  return request;
}

std::unique_ptr<base::net::HttpRequest> MakeCompleteRequest(
    const std::string& url,
    const ObjectRequestHeaders& headers,
    const std::string& document) {
  auto request = MakeRequest(url, base::net::HttpMethod::kPost, headers);
  if (!request)
    return nullptr;
  request->SetBody(document);
  return request;
}

std::unique_ptr<base::net::HttpRequest> MakeAbortRequest(
    const std::string& url,
    const ObjectRequestHeaders& headers) {
  return MakeRequest(url, base::net::HttpMethod::kDelete, headers);
}

std::shared_ptr<base::xml::XmlStanza> NewCompleteDocument() {
  return std::make_shared<base::xml::XmlStanza>("CompleteMultipartUpload");
}

// Nothing is sorted or checked for duplicates here: a caller that adds parts one by one decides
// their order itself.
void AddCompletePart(base::xml::XmlStanza& document,
                     int64_t part_number,
                     const std::string& etag) {
  std::shared_ptr<base::xml::XmlStanza> part = document.AddNewChild("Part");
  part->AddNewChild("PartNumber", std::to_string(part_number));
  part->AddNewChild("ETag", etag);
}

std::string MakeCompleteDocument(const std::map<int64_t, std::string>& etags) {
  std::shared_ptr<base::xml::XmlStanza> document = NewCompleteDocument();
  // A std::map iterates by ascending key, so parts that finished as 3, 1, 2 are still listed as 1,
  // 2, 3. An empty map gives a root without parts.
  for (const auto& [number, etag] : etags)
    AddCompletePart(*document, number, etag);
  return document->ToXml();
}

std::shared_ptr<base::xml::XmlStanza> ParseStoreXml(std::string_view body) {
  return base::xml::ParseXmlContent(body, 0, nullptr);
}

StoreError ReadStoreError(const base::xml::XmlStanza& root) {
  return {root.FindChildCData("Code"), root.FindChildCData("Message"),
          root.FindChildCData("TraceId")};
}

// Both conditions must hold: a 403 with another code is an ordinary failure, and so is one of
// these codes under another status.
bool IsAccessDenied(int32_t status, const std::string& code) {
  return status == 403 &&
         (code == kAccessDeniedCode || code == kInvalidAccessKeyIdCode);
}

InitiateAnswer ReadInitiateAnswer(const base::xml::XmlStanza& root) {
  return {root.FindChildCData("Key"), root.FindChildCData("UploadId")};
}

bool IsUsableInitiateAnswer(const InitiateAnswer& answer) {
  // Emptiness is tested separately because IsSafeAddressPart accepts empty text, and an empty id
  // would still make a well-formed but wrong address.
  return !answer.key.empty() && !answer.upload_id.empty() &&
         IsSafeAddressPart(answer.key) && IsSafeAddressPart(answer.upload_id);
}

std::string BodyText(const base::net::ByteBuffer& body) {
  return body ? std::string(body->begin(), body->end()) : std::string();
}

}  // namespace kevda::kelvo
