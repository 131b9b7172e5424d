// States on which of the process-wide loopers a unit lives, and checks it at
// the unit's entry points.
//
// A unit that keeps state for one looper holds a LooperChecker naming itself
// and its looper, and begins each entry point with
//
//   CHECK_ON_LOOPER(checker_, "AddFavorite");
//
// The looper is looked up at each check, not when the checker is made: a
// service is made before the loopers exist and outlives a test's loopers.
// Without that looper (before InitializeLoopers, after UnInitializeLoopers, or
// when the options left it out) there is no second thread that could reach
// the unit, and every thread passes.
//
// The check is on in debug and test builds. A failure logs the unit, the
// entry point and the thread it came from, then ends the process: a call
// from the wrong thread is a race in a release build, found nowhere else.
#pragma once

#include <cstdint>

#include "base/threading/looper.h"

namespace base::threading {

class LooperChecker {
 public:
  // `unit` names the unit in failure messages; it must outlive the checker
  // (a literal).
  constexpr explicit LooperChecker(const char* unit,
                                   LooperId looper = kMainLooperId)
      : unit_(unit), looper_(looper) {}

  // True on the unit's looper's thread, or when that looper does not exist.
  bool IsOnLooper() const;

  // Logs and ends the process when the caller is not on the unit's looper.
  // Use through CHECK_ON_LOOPER, which leaves it out of release builds.
  void Check(const char* entry) const;

  const char* unit() const { return unit_; }
  LooperId looper() const { return looper_; }

 private:
  const char* unit_;
  LooperId looper_;
};

}  // namespace base::threading

#if !defined(NDEBUG) || defined(TAVELIN_LOOPER_CHECKS)
#define CHECK_ON_LOOPER(checker, entry) (checker).Check(entry)
#else
#define CHECK_ON_LOOPER(checker, entry) ((void)(checker), (void)(entry))
#endif
