// The favorites API's replies: the root-as-data body parser of the delete and
// list replies, then the typed reader of each operation's data, and the list
// items as the service turns them into the maps the pages read. The first
// byte picks the operation.
//
// Contract: the root parser succeeds exactly for an object whose
// "error_code" is an integer, and then hands the whole object on; the list
// holds one item per object element of "favorite_list", the delete list one
// id per element of "delete_list"; the page's maps hold only types 1 to 6
// and carry "ext" only for a non-empty ext text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/json/json_value.h"
#include "base/log/log.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "kevda/services/favorite/favorite_biz_service_impl.h"
#include "kevda/services/favorite/favorite_cgi_manager.h"

using base::json::JsonValue;

namespace favorite_reply_fuzz {

size_t Objects(const JsonValue& array) {
  size_t n = 0;
  for (size_t i = 0; array.IsArray() && i < array.Size(); ++i)
    n += array[i].IsObject() ? 1 : 0;
  return n;
}

void CheckItems(const std::vector<kevda::CGIFavoriteItemInfo>& items) {
  const base::variant::Variant maps =
      kevda::ReadFavoriteListFromCGIResult(items);
  FUZZ_CHECK(maps.IsArray(), "the page's list is an array");
  size_t supported = 0;
  for (const auto& item : items)
    supported += item.type >= 1 && item.type <= 6 ? 1 : 0;
  FUZZ_CHECK(maps.AsArray().size() == supported, "only types 1 to 6");
  size_t k = 0;
  for (const auto& item : items) {
    if (item.type < 1 || item.type > 6)
      continue;
    const base::variant::Variant& map = maps.AsArray()[k++];
    FUZZ_CHECK(map.GetString("favorite_id") == item.favorite_id,
               "items keep their order and id");
    FUZZ_CHECK(map.Has("ext") == !item.ext.empty(),
               "ext only for a non-empty text");
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const uint8_t operation = in.Byte() % 4;
  const std::string text(in.Rest());
  JsonValue root;
  const bool json = root.ParseFromJson(text, text.size()) == 0;

  kevda::cgi::HttpResponse reply;
  reply.status_code = 200;
  if (operation < 2) {
    kevda::cgi::Response raw;
    raw.status_code = 200;
    raw.body =
        std::make_shared<kevda::cgi::ResponseBody>(text.data(), text.size());
    kevda::FavoriteRespBodyRootAsDataParser parser;
    kevda::cgi::ResponseResult parsed = parser.Parse(raw);
    const bool coded = json && root.IsObject() && root.Contain("error_code") &&
                       root["error_code"].IsInteger();
    if (!coded) {
      FUZZ_CHECK(parsed.code == -1 && parsed.message == "parse json error" &&
                     parsed.data.IsNull(),
                 "a body without an integer error_code is a parse error");
    } else {
      FUZZ_CHECK(parsed.data.IsObject(), "the whole root is the data");
    }
    reply.code = parsed.code;
    reply.message = parsed.message;
    reply.data = parsed.data;
  } else {
    reply.code = 0;
    reply.data = json ? root : JsonValue();
  }

  switch (operation) {
    case 0: {
      kevda::CGIFavoriteListResult result;
      if (kevda::CommonParseFavoriteResponse(reply, &result))
        kevda::ReadFavoriteListData(reply.data, result);
      const JsonValue& list = reply.data["favorite_list"];
      FUZZ_CHECK(
          !result.success || result.favorite_list.size() == Objects(list),
          "one item per object element");
      CheckItems(result.favorite_list);
      break;
    }
    case 1: {
      kevda::CGIDeleteFavoritesResult result;
      if (kevda::CommonParseFavoriteResponse(reply, &result))
        kevda::ReadFavoriteDeleteData(reply.data, result);
      const JsonValue& ids = reply.data["delete_list"];
      FUZZ_CHECK(!result.success || result.delete_list.size() ==
                                        (ids.IsArray() ? ids.Size() : 0),
                 "one id per element");
      break;
    }
    case 2: {
      kevda::CGIAddFavoriteResult result;
      kevda::ReadFavoriteAddData(reply.data, result);
      FUZZ_CHECK(reply.data.IsObject() || result.item.favorite_id.empty(),
                 "nothing is read from data that is not an object");
      CheckItems({result.item});
      break;
    }
    default: {
      kevda::CGIFavoriteDetailResult result;
      kevda::ReadFavoriteDetailData(reply.data, result);
      FUZZ_CHECK(reply.data.IsObject() || result.detail.empty(),
                 "nothing is read from data that is not an object");
      break;
    }
  }
  return 0;
}

}  // namespace favorite_reply_fuzz
