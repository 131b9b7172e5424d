// Tests only: a thread's run state, for a case that needs another thread to
// have reached a blocking wait (a lock, a condition) before it goes on.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <iterator>
#include <string>

namespace base::threading::test {

// The run state of thread `tid` of this process as /proc tells it ('R'
// running, 'S' asleep in a wait, ...); '?' when it cannot be read.
inline char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)),
                         std::istreambuf_iterator<char>());
  // "tid (name) S ...": the name may hold blanks, the state follows its ')'.
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size()
             ? '?'
             : text[close + 2];
}

}  // namespace base::threading::test
