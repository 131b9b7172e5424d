#include "base/threading/thread_local.h"

#include <string>
#include <utility>
#include <vector>

namespace base::threading {
namespace {

struct Slot {
  std::string name;
  void* value;
  ThreadLocal::Cleanup cleanup;
};

// A handful of slots per thread at most: a vector beats a map here.
struct SlotTable {
  std::vector<Slot> slots;
  ~SlotTable() {
    // A clean-up may log and so fill a slot again (the log line buffer):
    // repeat until no clean-up leaves anything behind.
    while (!slots.empty()) {
      auto taken = std::move(slots);
      slots.clear();
      for (auto& s : taken) {
        if (s.cleanup && s.value)
          s.cleanup(s.value);
      }
    }
  }
};

SlotTable& Table() {
  thread_local SlotTable table;
  return table;
}

}  // namespace

void ThreadLocal::EnsureInitializedForCurrentThread() {
  (void)Table();
}

void* ThreadLocal::GetValue(std::string_view name) {
  for (auto& s : Table().slots) {
    if (s.name == name)
      return s.value;
  }
  return nullptr;
}

void ThreadLocal::SetValue(std::string_view name,
                           void* value,
                           Cleanup cleanup) {
  auto& slots = Table().slots;
  for (auto& s : slots) {
    if (s.name == name) {
      if (s.value != value && s.cleanup && s.value)
        s.cleanup(s.value);
      s.value = value;
      s.cleanup = cleanup;
      return;
    }
  }
  slots.push_back(Slot{std::string(name), value, cleanup});
}

}  // namespace base::threading
