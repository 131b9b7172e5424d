// The owner of replies of asynchronous tasks. A reply whose task id was added
// to a scope runs only while the scope lives and was not reset since: Reset()
// and the destructor drop every pending reply (their tasks may still run).
// Kept to the owner's thread, where the replies run too.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

namespace async::internal {
struct ReplyState;
}  // namespace async::internal

class AsyncTaskScope {
 public:
  AsyncTaskScope() = default;
  AsyncTaskScope(const AsyncTaskScope&) = delete;
  AsyncTaskScope& operator=(const AsyncTaskScope&) = delete;
  ~AsyncTaskScope();

  // Binds the reply of the task `id` (from base::async::Async::PostTask) to
  // this scope. Unknown or finished ids are ignored.
  void Add(uint64_t id);

  // Drops the pending replies of every task added so far.
  void Reset();

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<async::internal::ReplyState>> replies_;
  size_t prune_at_ = 16;
};

}  // namespace base
