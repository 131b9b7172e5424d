// The object-store requests of both upload paths, built in one place:
// addresses by plain concatenation, the five-minute time-out, the headers in
// their order and conditions, and the readers of the store's answers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/net/http_client.h"

namespace base::xml {
class XmlStanza;
}  // namespace base::xml

namespace kevda::kelvo {

// What every object-store request carries besides its address and body.
struct ObjectRequestHeaders {
  std::string authorization;
  bool use_standard_storage_class = false;
  // Only the single PUT and the part request send these two.
  std::string content_type;
  uint64_t traffic_limit = 0;
};

// The Authorization header goes to the bucket: only an https bucket with a
// host is accepted.
bool IsHttpsBucket(const std::string& bucket_uri);
// Keys and upload ids go into addresses as the store gave them; one that
// holds a control character, a space, "#" or "?" would change the address
// and is refused.
bool IsSafeAddressPart(const std::string& text);

std::string SingleFileUrl(const std::string& bucket_uri,
                          const std::string& object_path);
std::string InitiateUrl(const std::string& bucket_uri,
                        const std::string& object_path);
std::string PartUrl(const std::string& bucket_uri,
                    const std::string& upload_key,
                    int64_t part_number,
                    const std::string& upload_id);
// The complete and the abort requests share it.
std::string UploadIdUrl(const std::string& bucket_uri,
                        const std::string& upload_key,
                        const std::string& upload_id);

// Null when the base library makes no request for the address.
std::unique_ptr<base::net::HttpRequest> MakeSingleFileRequest(
    const std::string& url,
    const ObjectRequestHeaders& headers,
    base::net::ByteBuffer body);
std::unique_ptr<base::net::HttpRequest> MakeInitiateRequest(
    const std::string& url,
    const ObjectRequestHeaders& headers);
std::unique_ptr<base::net::HttpRequest> MakePartRequest(
    const std::string& url,
    const ObjectRequestHeaders& headers,
    base::net::ByteBuffer body);
std::unique_ptr<base::net::HttpRequest> MakeCompleteRequest(
    const std::string& url,
    const ObjectRequestHeaders& headers,
    const std::string& document);
std::unique_ptr<base::net::HttpRequest> MakeAbortRequest(
    const std::string& url,
    const ObjectRequestHeaders& headers);

// The "CompleteMultipartUpload" document's root, and one part added to it.
std::shared_ptr<base::xml::XmlStanza> NewCompleteDocument();
void AddCompletePart(base::xml::XmlStanza& document,
                     int64_t part_number,
                     const std::string& etag);
// The document listing `etags` in ascending part number.
std::string MakeCompleteDocument(const std::map<int64_t, std::string>& etags);

// The root element of an answer body, or null when it is no XML document.
std::shared_ptr<base::xml::XmlStanza> ParseStoreXml(std::string_view body);

struct StoreError {
  std::string code;
  std::string message;
  std::string trace_id;
};
StoreError ReadStoreError(const base::xml::XmlStanza& root);
// Whether a failed answer means the authorization was refused.
bool IsAccessDenied(int32_t status, const std::string& code);

struct InitiateAnswer {
  std::string key;
  std::string upload_id;
};
InitiateAnswer ReadInitiateAnswer(const base::xml::XmlStanza& root);
// Both present and usable in an address.
bool IsUsableInitiateAnswer(const InitiateAnswer& answer);

std::string BodyText(const base::net::ByteBuffer& body);

}  // namespace kevda::kelvo
