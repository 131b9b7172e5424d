// Launch links ("tavelin://launch?...") and the hand-over text of a second
// start (its working directory and arguments joined by "|").
//
// Contract: the hand-over fields that a start encodes are the fields the
// running one decodes, and a decoded text encodes to one that decodes alike.
// Only links that begin with the launch prefix are taken from the fields, in
// order. A link's query values are UTF-8 whatever the link holds, and a
// launch id written wholly in percent escapes reads back as itself.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/kevda_functions.h"
#include "deeplink/deeplink.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "quenmark/platform/desktop/single_instance_payload.h"

namespace {

using tavelin::bridge::is_utf8;
namespace deeplink = tavelin::deeplink;

std::string PercentEscaped(std::string_view text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += '%';
    out += kHex[u >> 4];
    out += kHex[u & 15];
  }
  return out;
}

void CheckLink(std::string_view link) {
  tavelin::ShellResult<deeplink::LaunchQuery> query =
      deeplink::parse_launch_link(link);
  if (!query.ok())
    return;
  for (const auto* value :
       {&query.value().launch_id, &query.value().from_source,
        &query.value().target_page}) {
    if (*value)
      FUZZ_CHECK(is_utf8(**value), "query values are UTF-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The hand-over text as it arrives.
  const std::vector<std::string> fields = tv::DecodeHandOverPayload(text);
  FUZZ_CHECK(!fields.empty(), "a text holds at least one field");
  const std::vector<std::string> rest(fields.begin() + 1, fields.end());
  FUZZ_CHECK(tv::DecodeHandOverPayload(
                 tv::EncodeHandOverPayload(fields[0], rest)) == fields,
             "a decoded text encodes to one that decodes alike");

  // Fields of a start's own, split at NUL bytes, survive the hand-over.
  std::vector<std::string> own;
  fuzz::Input in(data, size);
  do {
    own.emplace_back(in.Until('\0'));
  } while (!in.empty());
  const std::vector<std::string> own_rest(own.begin() + 1, own.end());
  FUZZ_CHECK(tv::DecodeHandOverPayload(
                 tv::EncodeHandOverPayload(own[0], own_rest)) == own,
             "the fields a start encodes are the fields decoded");

  // The launch links among the fields.
  const std::vector<std::string> links = deeplink::select_launch_links(fields);
  size_t next = 0;
  for (const std::string& field : fields) {
    if (std::string_view(field).substr(0, sizeof deeplink::kLaunchPrefix - 1) !=
        deeplink::kLaunchPrefix) {
      continue;
    }
    FUZZ_CHECK(next < links.size() && links[next] == field,
               "every link of the fields is taken, in order");
    ++next;
  }
  FUZZ_CHECK(next == links.size(), "only links are taken");

  for (const std::string& field : fields)
    CheckLink(field);
  CheckLink(text);
  CheckLink(std::string(deeplink::kLaunchPrefix) + "?" + std::string(text));
  for (const std::string& piece : own) {
    if (!is_utf8(piece))
      continue;
    const std::string link = std::string(deeplink::kLaunchPrefix) +
                             "?launch_id=" + PercentEscaped(piece) +
                             "&target_page=x";
    tavelin::ShellResult<deeplink::LaunchQuery> query =
        deeplink::parse_launch_link(link);
    FUZZ_CHECK(query.ok(), "an escaped launch link parses");
    FUZZ_CHECK(query.value().launch_id == piece,
               "an escaped launch id reads back as itself");
    FUZZ_CHECK(query.value().target_page == std::string("x"),
               "the other values stay as written");
  }

  deeplink::build_store_refresh_script(own[0], own.size() > 1 ? own[1] : "");
  return 0;
}
