// The project knowledge-base API's replies as the network layer hands them:
// the body read by the usual envelope rules, the common part, then the data
// of the binding and the file-list replies. The first byte picks the reply
// (bit 0) and, rarely, a failed status.
//
// Contract: a success is exactly status 200 with the code 0 or 200 (as
// sent, never after narrowing); the list holds one file per object element
// of "items", in order; every number is taken only when it fits its field
// (anything else reads as 0, never a wrapped number such as a progress of
// 4294967295 from -1).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "cgi_reply_fuzz.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/cgi/http_request.h"
#include "kevda/services/project/project_knowledge_cgi_manager.h"

using base::json::JsonValue;
namespace project = kevda::project;

namespace knowledge_reply_fuzz {

// `value` as a field of [low, high], 0 when it is no integer or out of it.
int64_t Fitted(const JsonValue& value, int64_t low, int64_t high) {
  if (!value.IsInteger())
    return 0;
  const int64_t n = value.AsInteger();
  return n < low || n > high ? 0 : n;
}

constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
constexpr int64_t kUint32Max = std::numeric_limits<uint32_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

void CheckFileList(const kevda::cgi::HttpResponse& reply) {
  project::FileListCgiResult result;
  if (!project::ProjectKnowledgeCGIManager::CommonParseResponse(reply, result))
    return;
  project::ReadFileListData(reply.data, "project", result);
  const JsonValue& data = reply.data;
  size_t k = 0;
  if (data.IsObject() && data.Contain("items") && data["items"].IsArray()) {
    const JsonValue& items = data["items"];
    for (size_t i = 0; i < items.Size(); ++i) {
      const JsonValue& item = items[i];
      if (!item.IsObject())
        continue;
      FUZZ_CHECK(k < result.files.size(), "one file per object element");
      const project::KnowledgeResourceItem& file = result.files[k++];
      FUZZ_CHECK(file.parse_progress ==
                         Fitted(item["parse_progress"], 0, kUint32Max) &&
                     file.parse_remain_time ==
                         Fitted(item["parse_remain_time"], 0, kUint32Max),
                 "a progress is taken only when it fits an uint32");
      FUZZ_CHECK(file.status == Fitted(item["status"], kInt32Min, kInt32Max),
                 "a status is taken only when it fits an int32");
      FUZZ_CHECK(file.resource_size ==
                     Fitted(item["resource_size"], kInt64Min, kInt64Max),
                 "a size is taken only when it is an integer");
    }
  }
  FUZZ_CHECK(k == result.files.size(), "one file per object element");
  const int64_t parse_status =
      data.IsObject() && data.Contain("library_parse_status")
          ? Fitted(data["library_parse_status"], kInt32Min, kInt32Max)
          : 0;
  FUZZ_CHECK(result.library_parse_status == parse_status,
             "the library's status is taken only when it fits an int32");
}

void CheckBinding(const kevda::cgi::HttpResponse& reply) {
  project::BindingKnowledgeCgiResult result;
  if (!project::ProjectKnowledgeCGIManager::CommonParseResponse(reply, result))
    return;
  project::ReadBindingKnowledgeData(reply.data, result);
  const int64_t count =
      reply.data.IsObject() && reply.data.Contain("success_count")
          ? Fitted(reply.data["success_count"], kInt32Min, kInt32Max)
          : 0;
  FUZZ_CHECK(result.success_count == count,
             "the count is taken only when it fits an int32");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const uint8_t head = in.Byte();
  const int32_t status = head >= 0xf0 ? 500 + (head & 0x0f) : 200;
  const std::string body(in.Rest());
  const kevda::cgi::HttpResponse reply = fuzz::CgiReply(status, body);

  project::KnowledgeBaseCgiResult common;
  const bool success =
      project::ProjectKnowledgeCGIManager::CommonParseResponse(reply, common);
  FUZZ_CHECK(
      success == (status == 200 && (reply.code == 0 || reply.code == 200)),
      "a success is status 200 with the code 0 or 200");
  FUZZ_CHECK(success == common.success, "the result says what was returned");

  if (head % 2 == 0)
    CheckFileList(reply);
  else
    CheckBinding(reply);
  return 0;
}

}  // namespace knowledge_reply_fuzz
