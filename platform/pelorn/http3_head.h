// The response head of one HTTP/3 stream as the HTTP/1.1 bytes the
// connection's readers take: the fields the HTTP/3 layer hands over one by
// one, then the head's end. A stream's state on the connection's event
// thread; nothing is shared, so any one thread at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pelorn {

class Http3Head {
 public:
  // The most bytes the kept fields of one head take as "name: value\r\n".
  // The HTTP/1.1 reader behind refuses a head over 64 KiB anyway; QPACK lets
  // a byte or two on the wire stand for a whole table entry, so without a
  // cap here a small frame from the server could grow the head in memory far
  // beyond that before the reader saw it.
  static constexpr size_t kMaxFieldBytes = 64 * 1024;

  // A new head starts (a HEADERS frame): what an earlier one left goes.
  void Begin();
  // One field as received. False, with failure() set, when the response
  // cannot go on (a bad ":status", a head over the cap). Other pseudo
  // fields, connection-specific fields and fields that HTTP/1.1 cannot carry
  // as they are (a name that is not a token, a control character in the
  // value other than a tab) are left out.
  bool AddField(std::string_view name, std::string_view value);
  // The head's end. False, with failure() set, without a ":status". True
  // otherwise, with `*head` the HTTP/1.1 head of a final response, or empty
  // after an interim (1xx) one, whose fields are dropped: the final head
  // follows.
  bool End(std::string* head);

  // Why the response failed: printable text, cut.
  const std::string& failure() const { return failure_; }

 private:
  bool Fail(std::string why);

  int status_ = 0;
  std::string fields_;
  std::string failure_;
};

}  // namespace pelorn
