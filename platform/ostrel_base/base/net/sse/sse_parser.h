// Incremental parser of server-sent event streams.
//
// A stream arrives in reads of any size that may cut a line, a CR LF pair or
// the byte-order mark anywhere; the parser keeps what it has not finished and
// hands out every event once its closing blank line has arrived. Event data
// is passed on as the bytes that came, without re-encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base::net {

// One dispatched event.
struct SSEEvent {
  // The "event" field; empty when the event named none (the format's default
  // type is left to the reader, who may want to tell the two apart).
  std::string event;
  // The "data" lines, joined with "\n", without a final line feed.
  std::vector<uint8_t> data;
  // The last event id that was in force when the event was dispatched.
  std::string id;
};

// One dispatched event as views; they are valid only during the call that
// hands them out. The data points straight into the caller's read buffer
// when the event's only data line came whole in one read, into the parser's
// own storage otherwise.
struct SSEEventView {
  std::string_view event;
  std::string_view data;
  std::string_view id;
};

// Receives the events of one Parse call, in stream order. It must not call
// back into the parser that calls it.
class SSEEventVisitor {
 public:
  virtual void OnEvent(const SSEEventView& event) = 0;

 protected:
  ~SSEEventVisitor() = default;
};

class SSEParser {
 public:
  // Error codes of Parse. Inputs that break a limit are refused for good: a
  // stream that sends one line or event beyond reason is broken or hostile,
  // and resynchronising in the middle of it would deliver garbage. The codes
  // are numbered apart from the HTTP client's detail codes, so that a
  // stream's completion can carry them.
  static constexpr int64_t kOk = 0;
  static constexpr int64_t kErrorLineTooLong = 101;
  static constexpr int64_t kErrorEventTooLarge = 102;

  struct Limits {
    // Longest line, without its line end.
    size_t max_line_bytes = 1u << 20;
    // Most data bytes of one event (the data lines with their joining line
    // feeds).
    size_t max_event_bytes = 16u << 20;
  };

  // The standard "text/event-stream" format: "event", "data", "id" and
  // "retry" fields, ":" comments, CR, LF or CR LF line ends, a leading UTF-8
  // byte-order mark skipped, unknown fields ignored.
  static std::unique_ptr<SSEParser> Standard();
  static std::unique_ptr<SSEParser> Standard(const Limits& limits);

  virtual ~SSEParser() = default;

  // Parses the next `size` bytes of the stream and appends each event they
  // complete to `events`, in stream order. Returns kOk or an error code; after
  // an error the parser has stopped, and this and every later call return that
  // code and append nothing more. An event cut off by the stream's end is never
  // complete and so never appears.
  int64_t Parse(const void* data, size_t size, std::vector<SSEEvent>* events);

  // As above, handing each event to `visitor` (null: events are dropped)
  // instead of copying it: a reader that decodes events at once needs no
  // copy and no allocation per event.
  virtual int64_t Parse(const void* data,
                        size_t size,
                        SSEEventVisitor* visitor) = 0;

  // The reconnection time the stream asked for with "retry", in milliseconds;
  // -1 while it asked for none.
  virtual int64_t retry_ms() const = 0;

  // The stream's last event id: the "id" field's value as it stood at the
  // latest dispatch (each blank line, also one that ends no event). An "id"
  // field that has come since takes effect at the next dispatch; one cut
  // off by the stream's end never does.
  virtual const std::string& last_event_id() const = 0;
};

namespace internal {
// Whether parsers made from now on may search for line ends with the wider
// vector compares, where the processor has them (they do by default). Only
// the parser's tests turn it (sse_parser_testing.h), to hold both searches
// to the same events.
class SSELineSearch {
 private:
  friend class SSELineSearchTestPeer;
  // Returns the previous setting.
  static bool AllowWide(bool allow);
};
}  // namespace internal

}  // namespace base::net
