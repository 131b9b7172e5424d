#include "http3_head.h"

#include <utility>

namespace pelorn {

namespace {

// The most of a server's text a failure quotes.
constexpr size_t kQuotedBytes = 64;

// In any case: HTTP/3 names are lower case, but a server may break that,
// and the reader behind matches names regardless of case.
bool IsConnectionSpecific(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "connection" || lower == "keep-alive" ||
         lower == "proxy-connection" || lower == "transfer-encoding" ||
         lower == "upgrade";
}

bool IsTokenChar(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
      (c >= 'A' && c <= 'Z'))
    return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool IsToken(std::string_view text) {
  if (text.empty())
    return false;
  for (char c : text) {
    if (!IsTokenChar(static_cast<unsigned char>(c)))
      return false;
  }
  return true;
}

// A value HTTP/1.1 carries unchanged in meaning: no line ends, no NUL, no
// other control character but the tab.
bool IsCarriableValue(std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7f)
      return false;
  }
  return true;
}

std::string Quoted(std::string_view text) {
  std::string out;
  for (char c : text.substr(0, kQuotedBytes))
    out.push_back(c >= 0x20 && c < 0x7f ? c : '?');
  if (text.size() > kQuotedBytes)
    out.append("...");
  return out;
}

}  // namespace

void Http3Head::Begin() {
  status_ = 0;
  fields_.clear();
}

bool Http3Head::AddField(std::string_view name, std::string_view value) {
  if (name == ":status") {
    // Three digits from 100 up: below that no HTTP/1.1 reader knows the
    // response's kind.
    if (value.size() != 3 ||
        value.find_first_not_of("0123456789") != std::string_view::npos ||
        value[0] == '0')
      return Fail("bad :status " + Quoted(value));
    status_ = (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
    return true;
  }
  if (name.empty() || name[0] == ':')
    return true;
  if (!IsToken(name) || !IsCarriableValue(value) || IsConnectionSpecific(name))
    return true;
  const size_t added = name.size() + 2 + value.size() + 2;
  if (added > kMaxFieldBytes - fields_.size())
    return Fail("response head over " + std::to_string(kMaxFieldBytes) +
                " bytes");
  fields_.append(name).append(": ").append(value).append("\r\n");
  return true;
}

bool Http3Head::End(std::string* head) {
  head->clear();
  if (status_ == 0)
    return Fail("response without :status");
  if (status_ < 200) {
    Begin();
    return true;
  }
  head->append("HTTP/1.1 ").append(std::to_string(status_)).append(" \r\n");
  head->append(fields_).append("\r\n");
  Begin();
  return true;
}

bool Http3Head::Fail(std::string why) {
  if (failure_.empty())
    failure_ = std::move(why);
  return false;
}

}  // namespace pelorn
