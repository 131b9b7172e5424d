// The listener lists of the audio/video event dispatchers and the
// process-wide slot each dispatcher lives in.
//
// Lives on kevda's main looper: listeners are added, removed and notified
// there only (checked at each entry), so the lists take no lock.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/singleton.h"
#include "base/threading/looper_checker.h"

namespace kevda::av {

// Non-owning listener pointers in registration order, without duplicates.
//
// A notification walks a copy of the list taken when it starts, so that a
// listener may add or remove listeners (itself included) from inside its
// call: a listener removed meanwhile is skipped, even when it had not been
// reached yet, so once RemoveListener has returned it is not called again;
// a listener added meanwhile hears from the next notification on. Each
// registration has a serial of its own, so a listener removed and added
// again during a walk (or a new one at a freed one's address) is not taken
// for the entry of the walk's copy.
template <typename I>
class ListenerBase {
 public:
  ListenerBase() = default;
  ListenerBase(const ListenerBase&) = delete;
  ListenerBase& operator=(const ListenerBase&) = delete;
  virtual ~ListenerBase() = default;

  // Appends `listener` unless it is null or registered already.
  void AddListener(I* listener) {
    CHECK_ON_LOOPER(checker_, "AddListener");
    if (listener == nullptr || Find(listener) != entries_.end()) {
      return;
    }
    entries_.push_back(Entry{listener, ++last_serial_});
  }

  // Erases the listener's entry and keeps the order of the others; an
  // absent listener is ignored.
  void RemoveListener(I* listener) {
    CHECK_ON_LOOPER(checker_, "RemoveListener");
    auto it = Find(listener);
    if (it != entries_.end()) {
      entries_.erase(it);
    }
  }

  bool HasListener(I* listener) const {
    return Find(listener) != entries_.end();
  }
  size_t listener_count() const { return entries_.size(); }

 protected:
  // Calls `call(listener)` for every listener of the list as it is now, in
  // registration order, skipping those removed during the walk.
  template <typename Call>
  void ForEachListener(const char* entry, Call&& call) {
    CHECK_ON_LOOPER(checker_, entry);
    const std::vector<Entry> walk = entries_;
    for (const Entry& e : walk) {
      if (std::any_of(entries_.begin(), entries_.end(), [&](const Entry& now) {
            return now.serial == e.serial;
          })) {
        call(e.listener);
      }
    }
  }

  base::threading::LooperChecker checker_{"av listener list"};

 private:
  struct Entry {
    I* listener;
    uint64_t serial;
  };

  typename std::vector<Entry>::const_iterator Find(I* listener) const {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.listener == listener; });
  }

  std::vector<Entry> entries_;
  uint64_t last_serial_ = 0;
};

// The process-wide slot of a dispatcher: made on first use under the slot's
// spin flag, from any thread, and released with the base library's scope
// singletons. The members are defined once, in the dispatcher's .cc file
// (explicit instantiation), so that libkevda and its users share one slot.
template <typename T>
class Singleton {
 public:
  // Never null once made.
  static T* GetInstance();
  // The instance, or null when none was made or it was released already:
  // for a listener that goes away after the scope singletons have ended
  // and must not make the dispatcher again to leave it.
  static T* GetInstanceIfExists();

 private:
  static void Release(void* cell);
  static base::ScopeSingletonContext cell_;
};

}  // namespace kevda::av
