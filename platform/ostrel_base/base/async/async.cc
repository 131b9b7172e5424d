/*
 * Keeps the process-wide table that leads from a task id to the shared state of its reply, and
 * hands tasks to the worker pool. NewPendingReply enters a state under a new id,
 * AsyncTaskScope::Add looks that id up, and Reset sets the flag that is read just before the reply
 * would run. Table and scopes hold weak references, so a state lives as long as the closures that
 * carry it.
 */
#include "base/async/async.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "base/threading/looper_internal.h"

namespace base::async::internal {

struct ReplyState {
  explicit ReplyState(uint64_t reply_id) : id(reply_id) {}
  ~ReplyState();
  const uint64_t id;
  // Set by CancelReply and not cleared again, so a scope that is reused after Reset cannot revive
  // an old reply.
  std::atomic<bool> cancelled{false};
};

namespace {

struct Registry {
  std::mutex mu;
  std::unordered_map<uint64_t, std::weak_ptr<ReplyState>> pending;
  uint64_t next_id = 1;
};

// Never destroyed: replies may end during exit.
Registry& GetRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

// Takes the registry's mutex, so the last reference to a state must not be dropped while that
// mutex is held.
ReplyState::~ReplyState() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  registry.pending.erase(id);
}

PendingReply NewPendingReply() {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  // Ids start at 1, which leaves 0 free for Async::PostTask to report that nothing was posted.
  const uint64_t id = registry.next_id++;
  auto state = std::make_shared<ReplyState>(id);
  registry.pending.emplace(id, state);
  return PendingReply{id, std::move(state)};
}

bool IsReplyCancelled(const ReplyState& state) {
  return state.cancelled.load();
}

std::shared_ptr<ReplyState> FindPendingReply(uint64_t id) {
  Registry& registry = GetRegistry();
  std::lock_guard<std::mutex> lock(registry.mu);
  auto it = registry.pending.find(id);
  // lock() gives null for a state whose last owner is gone but whose destructor still waits for
  // the mutex.
  return it == registry.pending.end() ? nullptr : it->second.lock();
}

void CancelReply(ReplyState& state) {
  state.cancelled.store(true);
}

bool PostToWorker(const Location& from, OnceClosure task) {
  auto worker = threading::internal::NextAsyncWorker();
  if (!worker)
    return false;  // `task` is dropped here
  worker->PostTask(from, std::move(task));
  return true;
}

}  // namespace base::async::internal

namespace base {

AsyncTaskScope::~AsyncTaskScope() {
  Reset();
}

void AsyncTaskScope::Add(uint64_t id) {
  auto state = async::internal::FindPendingReply(id);
  if (!state)
    return;
  std::lock_guard<std::mutex> lock(mu_);
  // Forget finished replies now and then, so a long-lived scope stays small.
  if (replies_.size() >= prune_at_) {
    std::erase_if(replies_, [](const auto& weak) { return weak.expired(); });
    // With 16 entries of which 12 are alive the next sweep comes at 24; with 3 alive it stays at
    // 16. Doubling keeps the sweeps rare when many replies are really pending.
    prune_at_ = std::max<size_t>(16, replies_.size() * 2);
  }
  replies_.push_back(state);
}

void AsyncTaskScope::Reset() {
  std::vector<std::weak_ptr<async::internal::ReplyState>> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The states are locked and released outside mu_: this may become the last owner, and the
    // destructor then takes the registry's mutex.
    taken.swap(replies_);
    prune_at_ = 16;
  }
  for (auto& weak : taken) {
    if (auto state = weak.lock())
      async::internal::CancelReply(*state);
  }
}

}  // namespace base
