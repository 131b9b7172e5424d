// The replies of the red-dot and tips requests as the API client hands them
// over (status 200, the body's "data"): the pull-list and sub-item readers,
// the one-item reader, and the tips list reader.
//
// Contract: a pull-list reply always succeeds and gives one item per array
// element; a sub-item reply succeeds exactly when "item_list" is an array
// and gives one item per object in it; an item takes a key only of its own
// JSON type ("type" by its low 32 bits); a tips reply gives one shown tip per
// array element, with text taken only from strings.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "kevda/services/reddot/reddot_request.h"
#include "kevda/services/tips/tips_request.h"

namespace reddot_reply_fuzz {

using base::json::JsonValue;

size_t ObjectsIn(const JsonValue& array) {
  size_t count = 0;
  for (size_t i = 0; i < array.Size(); ++i)
    count += array[i].IsObject() ? 1 : 0;
  return count;
}

void CheckItem(const JsonValue& object, const kevda::ReddotItem& item) {
  const JsonValue& path = object["path"];
  FUZZ_CHECK(path.IsString() ? item.path == path.AsString() : item.path.empty(),
             "path taken from a value that is not text");
  const JsonValue& content = object["content"];
  FUZZ_CHECK(content.IsString() ? item.content == content.AsString()
                                : item.content.empty(),
             "content taken from a value that is not text");
  FUZZ_CHECK(object["is_show"].IsBoolean() || !item.is_show,
             "is_show taken from a value that is not a boolean");
  const JsonValue& type = object["type"];
  if (type.IsInteger()) {
    const uint64_t bits = type.GetType() == base::json::kJsonUnsigned
                              ? type.AsUInt64()
                              : static_cast<uint64_t>(type.AsInteger());
    FUZZ_CHECK(item.type == static_cast<int32_t>(bits),
               "type not its low bits");
  } else {
    FUZZ_CHECK(item.type == 0, "type taken from a value that is not integral");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(bytes), size);
  kevda::cgi::HttpResponse response;
  response.status_code = 200;
  if (response.data.ParseFromJson(text, text.size(), 2, true) != 0)
    response.data = JsonValue();
  const JsonValue& data = response.data;

  int calls = 0;
  kevda::ReddotPullListRequest::HandleBizResponse(
      response, [&](int status, const kevda::ReddotListResponseParam& result) {
        ++calls;
        FUZZ_CHECK(status == 200 && result.success, "a pull-list refused");
        FUZZ_CHECK(result.items.size() == (data.IsArray() ? data.Size() : 0),
                   "pull-list items miscounted");
        for (size_t i = 0; i < result.items.size(); ++i) {
          if (data[i].IsObject())
            CheckItem(data[i], result.items[i]);
        }
      });
  kevda::ReddotPullSubDynamicItemsRequest::HandleBizResponse(
      response,
      [&](int, const kevda::ReddotListResponseParam& result) {
        ++calls;
        const JsonValue& list = data["item_list"];
        FUZZ_CHECK(result.success == list.IsArray(),
                   "sub items succeed against their check");
        FUZZ_CHECK(
            result.items.size() == (list.IsArray() ? ObjectsIn(list) : 0),
            "sub items miscounted");
      },
      "p");
  kevda::TipsInfoRequest::HandleBizResponse(
      response, [&](int32_t, const kevda::CGITipsInfoResult& result) {
        ++calls;
        FUZZ_CHECK(result.success, "a tips reply refused");
        FUZZ_CHECK(
            result.tips_info_list.size() == (data.IsArray() ? data.Size() : 0),
            "tips miscounted");
        for (size_t i = 0; i < result.tips_info_list.size(); ++i) {
          const kevda::TipsInfo& tip = result.tips_info_list[i];
          FUZZ_CHECK(tip.is_show, "a listed tip not shown");
          const JsonValue& type = data[i]["tips_type"];
          FUZZ_CHECK(type.IsString() ? tip.tips_type == type.AsString()
                                     : tip.tips_type.empty(),
                     "tips_type taken from a value that is not text");
        }
      });
  FUZZ_CHECK(calls == 3, "a reply without its one callback");

  kevda::ReddotItem item;
  kevda::ParseReddotItem(data, item);
  CheckItem(data, item);
  return 0;
}

}  // namespace reddot_reply_fuzz
