// A client of the CLIPBOARD selection over a connection of its own, used on
// one thread: the owner's targets and each target's bytes (large ones by
// the INCR protocol), owner changes counted, and the selection emptied. The
// owner is another program: every answer is waited for with a deadline and
// every size is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace desktop::x11 {

class SelectionClient {
 public:
  enum class ReadStatus { kOk, kNoAnswer, kRefused, kTooLarge };

  static std::unique_ptr<SelectionClient> Open(const std::string& display,
                                               std::string* error);
  ~SelectionClient();
  SelectionClient(const SelectionClient&) = delete;
  SelectionClient& operator=(const SelectionClient&) = delete;

  bool HasOwner();
  // The owner's TARGETS (atom names); nothing when there is no owner or it
  // does not answer within `timeout_ms`.
  std::optional<std::vector<std::string>> Targets(int timeout_ms);
  // The bytes of one target, at most `cap` of them (kTooLarge beyond, read
  // no further); `format` gets the property's format (8, 16 or 32; items of
  // 16 and 32 bits are packed in native order).
  ReadStatus Read(const std::string& target,
                  size_t cap,
                  int timeout_ms,
                  std::string* bytes,
                  int* format);
  // How many times the CLIPBOARD owner changed since this client opened.
  uint64_t OwnerChanges();
  // Gives the selection to nobody.
  void Clear();

  struct State;

 private:
  explicit SelectionClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace desktop::x11
