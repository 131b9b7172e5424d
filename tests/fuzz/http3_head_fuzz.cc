// The response heads of one HTTP/3 stream, field by field as the HTTP/3
// layer hands them over, turned into the HTTP/1.1 head the connection's
// reader takes.
//
// Input: a run of steps. A step's first byte picks it: low bits 0 end the
// head, 1 start a new one, otherwise a field follows as its name and value,
// each ended by a NUL. A field's step byte also says how often the field
// comes (as a QPACK table entry may, at a byte or two a time).
//
// Contract: a final head reads back through the HTTP/1.1 reader with the
// last ":status" and, in order, a subset of the fields given that keeps
// every plain field and no connection-specific one; an interim head gives
// no bytes; no head passes the field cap; a failure is printable and short
// and ends the stream, and comes only from a bad ":status", a head without
// one, or a head over the cap.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/net/internal/response_reader.h"
#include "fuzz_check.h"
#include "fuzz_input.h"
#include "http3_head.h"

using base::net::internal::ResponseReader;
using pelorn::Http3Head;

namespace http3_head_fuzz {

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Read : ResponseReader::Sink {
  void OnResponseHeader(int32_t code, Fields got) override {
    ++heads;
    status = code;
    fields = std::move(got);
  }
  void OnResponseBody(const char*, size_t) override {}
  int heads = 0;
  int32_t status = 0;
  Fields fields;
};

// A field any reader takes as it is: a lower-case name of letters, digits
// and dashes, a value of printable ASCII without space at either end.
bool IsPlain(std::string_view name, std::string_view value) {
  if (name.empty() || name[0] == '-')
    return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  }
  for (char c : value) {
    if (c < 0x20 || c >= 0x7f)
      return false;
  }
  return value.empty() || (value.front() != ' ' && value.back() != ' ');
}

bool IsNamed(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size())
    return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != lower[i])
      return false;
  }
  return true;
}

bool IsConnectionSpecific(std::string_view name) {
  for (std::string_view lower : {"connection", "keep-alive", "proxy-connection",
                                 "transfer-encoding", "upgrade"}) {
    if (IsNamed(name, lower))
      return true;
  }
  return false;
}

bool IsStatus(std::string_view value) {
  return value.size() == 3 && value[0] >= '1' && value[0] <= '9' &&
         value[1] >= '0' && value[1] <= '9' && value[2] >= '0' &&
         value[2] <= '9';
}

void CheckFailure(const std::string& failure) {
  FUZZ_CHECK(!failure.empty() && failure.size() <= 128,
             "a failure says why, briefly");
  for (char c : failure)
    FUZZ_CHECK(c >= 0x20 && c < 0x7f, "a failure is printable");
}

// The head's fields as given, for the read-back.
struct Given {
  std::string status;
  Fields fields;
  size_t bytes = 0;  // of every field given, as "name: value\r\n"
  void Clear() { *this = Given(); }
};

// `got` is, in order, a subset of `given` that keeps every plain field and
// drops every connection-specific one. Values compare without the space
// the reader trims.
void CheckFields(const Fields& given, const Fields& got) {
  size_t at = 0;
  for (const auto& [name, value] : given) {
    std::string_view trimmed(value);
    while (!trimmed.empty() &&
           (trimmed.front() == ' ' || trimmed.front() == '\t'))
      trimmed.remove_prefix(1);
    while (!trimmed.empty() &&
           (trimmed.back() == ' ' || trimmed.back() == '\t'))
      trimmed.remove_suffix(1);
    const bool kept =
        at < got.size() && got[at].first == name && got[at].second == trimmed;
    FUZZ_CHECK(kept || !IsPlain(name, value) || IsConnectionSpecific(name),
               "a plain field is kept");
    FUZZ_CHECK(!kept || !IsConnectionSpecific(name),
               "a connection-specific field is left out");
    at += kept ? 1 : 0;
  }
  FUZZ_CHECK(at == got.size(), "only given fields reach the reader");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  Http3Head head;
  Given given;
  while (!in.empty()) {
    const uint8_t step = in.Byte();
    if ((step & 3) == 1) {
      head.Begin();
      given.Clear();
      continue;
    }
    if ((step & 3) == 0) {
      std::string bytes;
      if (!head.End(&bytes)) {
        FUZZ_CHECK(given.status.empty(), "only a head without a status fails");
        CheckFailure(head.failure());
        return 0;
      }
      FUZZ_CHECK(IsStatus(given.status), "a head ends only with a status");
      if (given.status[0] == '1') {
        FUZZ_CHECK(bytes.empty(), "an interim head gives no bytes");
      } else {
        FUZZ_CHECK(bytes.size() <= Http3Head::kMaxFieldBytes + 32,
                   "a head stays within the cap");
        Read read;
        ResponseReader reader(&read, 0, false);
        const int32_t verdict = reader.Feed(bytes.data(), bytes.size());
        FUZZ_CHECK(verdict == 0 || read.heads == 0,
                   "a refused head reads none");
        // A length the reader cannot frame the body with is the server's
        // fault, and refused there.
        bool length_given = false;
        for (const auto& field : given.fields)
          length_given |= IsNamed(field.first, "content-length");
        FUZZ_CHECK(verdict == 0 || length_given ||
                       given.fields.size() >
                           static_cast<size_t>(ResponseReader::kMaxFields),
                   "the reader takes the head unless it has too many fields");
        if (verdict == 0) {
          FUZZ_CHECK(read.heads == 1 && reader.IsHeaderDone(),
                     "the head is one whole head");
          FUZZ_CHECK(std::to_string(read.status) == given.status,
                     "the status is the last one given");
          CheckFields(given.fields, read.fields);
        }
      }
      given.Clear();
      continue;
    }
    const std::string name(in.Until('\0'));
    const std::string value(in.Until('\0'));
    const size_t times = (step & 4) ? 1 + (step >> 3) * 64 : 1;
    for (size_t i = 0; i < times; ++i) {
      if (!head.AddField(name, value)) {
        CheckFailure(head.failure());
        FUZZ_CHECK((name == ":status" && !IsStatus(value)) ||
                       given.bytes + name.size() + value.size() + 4 >
                           Http3Head::kMaxFieldBytes,
                   "a field fails only as a bad status or past the cap");
        return 0;
      }
      if (name == ":status") {
        given.status = value;
      } else if (!name.empty() && name[0] != ':') {
        given.fields.emplace_back(name, value);
        given.bytes += name.size() + value.size() + 4;
      }
    }
  }
  return 0;
}

}  // namespace http3_head_fuzz
