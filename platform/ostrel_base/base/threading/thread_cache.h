// One object of a kind per thread, kept between uses (a parser with its
// buffers, say) and deleted when the thread ends.
//
// The slot is plain data, so that it can still be asked for while the
// thread's objects are being destroyed: code that runs after the thread's
// object is gone (an exit handler, another thread-local's destructor) gets
// null from Get, never the freed object, and makes one of its own for the
// one use.
#pragma once

namespace base::threading {

// `Tag` tells apart caches of the same type.
template <class T, class Tag = T>
class ThreadCache {
 public:
  // The thread's object, made with `make` (returning an owning T* or null)
  // on first use; null once the thread's objects are gone, or when `make`
  // gives null.
  template <class Make>
  static T* Get(Make make) {
    Slot& slot = slot_;
    if (slot.object == nullptr && !slot.closed) {
      // Makes sure the closer runs at this thread's exit.
      static_cast<void>(&closer_);
      slot.object = make();
    }
    return slot.object;
  }

  // Deletes the thread's object; the next Get makes a new one.
  static void Drop() {
    Slot& slot = slot_;
    delete slot.object;
    slot.object = nullptr;
  }

 private:
  struct Slot {
    T* object;
    bool closed;
  };
  struct Closer {
    ~Closer() {
      delete slot_.object;
      slot_ = {nullptr, true};
    }
  };

  static inline thread_local Slot slot_ = {nullptr, false};
  static inline thread_local Closer closer_;
};

}  // namespace base::threading
