// The account API's two replies (the account list and the team-management
// addresses) as the network layer hands them: the body read by the usual
// envelope rules, then the data's readers and the maps the pages get. The
// first byte picks the reply (bit 0) and, rarely, a failed status.
//
// Contract: a success is exactly status 200 with the code 0 or 200; the
// list holds one account per object element of "accounts", in order; an
// integer member is taken only when it fits an int32 (anything else keeps
// its default, never a wrapped number); the page's map has one entry per
// account with the same ids and texts.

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
#include "kevda/services/account/account_list_cgi_managers.h"
#include "kevda/services/account/account_list_service_impl.h"

using base::json::JsonValue;

namespace account_list_reply_fuzz {

// What an int32 field holds after reading `key` of `data` over `fallback`.
int32_t ExpectedInt32(const JsonValue& data,
                      const char* key,
                      int32_t fallback) {
  if (!data.IsObject() || !data.Contain(key) || !data[key].IsInteger())
    return fallback;
  const int64_t n = data[key].AsInteger();
  return n < std::numeric_limits<int32_t>::min() ||
                 n > std::numeric_limits<int32_t>::max()
             ? fallback
             : static_cast<int32_t>(n);
}

void CheckList(const kevda::cgi::HttpResponse& reply) {
  kevda::CGIAccountListResult result;
  if (!kevda::CommonParseResponse(reply, &result))
    return;
  kevda::ReadAccountListData(reply.data, result);
  const JsonValue& data = reply.data;
  size_t objects = 0;
  if (data.IsObject() && data.Contain("accounts") &&
      data["accounts"].IsArray()) {
    const JsonValue& accounts = data["accounts"];
    for (size_t i = 0; i < accounts.Size(); ++i)
      objects += accounts[i].IsObject() ? 1 : 0;
  }
  FUZZ_CHECK(result.accounts.size() == objects, "one account per object");
  const struct {
    const char* key;
    int32_t got;
    int32_t fallback;
  } integers[] = {
      {"createPersonAccountStatus", result.create_person_account_status, 0},
      {"createTeamStatus", result.create_team_status, 0},
      {"expireAt", result.expire_at, 0},
      {"userRole", result.user_role, 0},
      {"showEntrance", result.show_entrance, 1},
      {"showManagerUrlEntrance", result.show_manager_url_entrance, 0},
      {"showInviterUrlEntrance", result.show_inviter_url_entrance, 0},
  };
  for (const auto& i : integers) {
    FUZZ_CHECK(i.got == ExpectedInt32(data, i.key, i.fallback),
               "an integer is taken only when it fits an int32");
  }
  const base::variant::Variant page = kevda::AccountListDataToVariant(result);
  const base::variant::Variant& listed = page["accounts"];
  FUZZ_CHECK(listed.IsArray() && listed.AsArray().size() == objects,
             "the page lists every account");
  for (size_t i = 0; i < objects; ++i) {
    const base::variant::Variant& map = listed.AsArray()[i];
    FUZZ_CHECK(map.GetString("user_id") == result.accounts[i].user_id &&
                   map.GetString("sub_token") == result.accounts[i].sub_token,
               "the page's accounts keep their order and ids");
  }
}

void CheckManagerUrl(const kevda::cgi::HttpResponse& reply) {
  kevda::CGITeamManagerUrlResult result;
  if (!kevda::CommonParseResponse(reply, &result))
    return;
  kevda::ReadTeamManagerUrlData(reply.data, result);
  FUZZ_CHECK(result.expire_at == ExpectedInt32(reply.data, "expireAt", 0),
             "an integer is taken only when it fits an int32");
  const base::variant::Variant page =
      kevda::TeamManagerUrlDataToVariant(result);
  FUZZ_CHECK(page.GetString("invite_url") == result.invite_url,
             "the page gets the address as read");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static const bool quiet = (base::log::SetLogLevel(-1), true);
  (void)quiet;
  fuzz::Input in(bytes, size);
  const uint8_t head = in.Byte();
  // Mostly 200, so that the body's reading is what gets explored.
  const int32_t status = head >= 0xf0 ? 500 + (head & 0x0f) : 200;
  const std::string body(in.Rest());
  const kevda::cgi::HttpResponse reply = fuzz::CgiReply(status, body);

  kevda::AccountListBaseCgiResult common;
  const bool success = kevda::CommonParseResponse(reply, &common);
  FUZZ_CHECK(
      success == (status == 200 && (reply.code == 0 || reply.code == 200)),
      "a success is status 200 with the code 0 or 200");
  FUZZ_CHECK(success == common.success, "the result says what was returned");

  if (head % 2 == 0)
    CheckList(reply);
  else
    CheckManagerUrl(reply);
  return 0;
}

}  // namespace account_list_reply_fuzz
