// The object store's answers as they arrive: the initiate answer, the
// listings and the error document of a failed request. Anyone who answers
// for the bucket writes them.
//
// Contract: a document either has a root or not, the same way however it is
// read; the error reading is refused ("access denied") only for status 403
// with one of the two exact codes; an initiate answer is usable only when
// its key and upload id are both present and neither holds a character
// that would change the address they go into, and then the part, complete
// and abort addresses keep the bucket and begin with "/" + key and "?".

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "base/xml/xml_stanza.h"
#include "fuzz_check.h"
#include "kevda/kelvo/kelvo_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::shared_ptr<base::xml::XmlStanza> root =
      kevda::kelvo::ParseStoreXml(text);
  std::shared_ptr<base::xml::XmlStanza> again =
      kevda::kelvo::ParseStoreXml(text);
  FUZZ_CHECK(!root == !again, "the same answer read two ways");
  if (!root)
    return 0;

  const kevda::kelvo::StoreError error = kevda::kelvo::ReadStoreError(*root);
  for (int32_t status : {200, 401, 403, 404}) {
    const bool denied = kevda::kelvo::IsAccessDenied(status, error.code);
    FUZZ_CHECK(
        denied == (status == 403 && (error.code == "AccessDenied" ||
                                     error.code == "InvalidAccessKeyId")),
        "access denied for another status or code");
  }

  const kevda::kelvo::InitiateAnswer answer =
      kevda::kelvo::ReadInitiateAnswer(*root);
  if (kevda::kelvo::IsUsableInitiateAnswer(answer)) {
    FUZZ_CHECK(!answer.key.empty() && !answer.upload_id.empty(),
               "an empty key or upload id was taken");
    for (std::string_view part :
         {std::string_view(answer.key), std::string_view(answer.upload_id)}) {
      for (unsigned char c : part) {
        FUZZ_CHECK(c >= 0x20 && c != 0x7f && c != ' ' && c != '#' && c != '?',
                   "a key or id that changes the address was taken");
      }
    }
    const std::string bucket = "https://bucket.test";
    const std::string part_url =
        kevda::kelvo::PartUrl(bucket, answer.key, 7, answer.upload_id);
    FUZZ_CHECK(
        part_url.rfind(bucket + "/" + answer.key + "?partNumber=7&", 0) == 0,
        "the part address lost its shape");
    FUZZ_CHECK(part_url.find('#') == std::string::npos &&
                   part_url.find(' ') == std::string::npos,
               "a fragment or space in the part address");
    const std::string id_url =
        kevda::kelvo::UploadIdUrl(bucket, answer.key, answer.upload_id);
    FUZZ_CHECK(id_url.find('?') == bucket.size() + 1 + answer.key.size(),
               "the query of the complete address moved");
  }

  // Listings: every "Upload" and "Part" child reads without surprise.
  size_t listed = 0;
  for (const auto& child : root->children()) {
    if (child->Name() == "Upload" || child->Name() == "Part") {
      listed += child->FindChildCData("Key").size() +
                child->FindChildCData("UploadId").size() +
                child->FindChildCData("PartNumber").size() +
                child->FindChildCData("ETag").size();
    }
  }
  (void)listed;
  // The completion document made of what was read parses again.
  std::map<int64_t, std::string> etags;
  etags[1] = error.code;
  etags[2] = answer.upload_id;
  FUZZ_CHECK(kevda::kelvo::ParseStoreXml(
                 kevda::kelvo::MakeCompleteDocument(etags)) != nullptr,
             "the completion document does not read back");
  return 0;
}
