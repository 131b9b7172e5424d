/*
 * Starts lazy coroutines from ordinary code and offers an awaitable that sums the file sizes below
 * a folder. ExecuteLazyFun drives a coroutine on the worker looper, GetFolderSize does its
 * blocking walk on the file looper, and both fall back to a detached thread when their looper is
 * missing. The walk splits the folder's top entries among several threads.
 */
#include "base/coroutine/coroutine.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/log/log_writer.h"
#include "base/threading/looper.h"

namespace base::coroutine {
namespace {

namespace fs = std::filesystem;

// Frees itself at its end; nobody awaits it.
struct Detached {
  struct promise_type {
    Detached get_return_object() { return {}; }
    std::suspend_never initial_suspend() noexcept { return {}; }
    // Not suspending at the end is what frees the frame; no handle is kept that could destroy it.
    std::suspend_never final_suspend() noexcept { return {}; }
    void return_void() {}
    // Drive catches everything thrown by the awaited coroutine, so nothing is expected to arrive
    // here.
    void unhandled_exception() {}
  };
};

// `fn` lives in this frame until the coroutine ends: a lambda coroutine
// refers to its closure for as long as it runs.
Detached Drive(std::function<Lazy<void>()> fn, Location from) {
  try {
    co_await fn();
  } catch (const std::exception& e) {
    KLOG(2) << "lazy coroutine started at " << from.file() << ":" << from.line()
            << " failed: " << e.what();
  } catch (...) {
    KLOG(2) << "lazy coroutine started at " << from.file() << ":" << from.line()
            << " failed";
  }
}

void RunOn(const std::shared_ptr<threading::Looper>& looper,
           const Location& from,
           std::function<void()> work) {
  if (looper)
    looper->PostTask(from, std::move(work));
  else
    std::thread(std::move(work)).detach();
}

uint64_t EntrySize(const fs::directory_entry& entry) {
  std::error_code ec;
  // is_regular_file follows links, so a link to a file needs the second test to count as 0.
  if (!entry.is_regular_file(ec) || entry.is_symlink(ec))
    return 0;
  const auto size = entry.file_size(ec);
  // On failure file_size returns the largest uintmax_t, which must not enter the sum.
  return ec ? 0 : size;
}

uint64_t TreeSize(const fs::directory_entry& top) {
  uint64_t sum = EntrySize(top);
  std::error_code ec;
  // For a plain file the sum is already complete; a linked directory is not entered, so its target
  // is not counted.
  if (top.is_symlink(ec) || !top.is_directory(ec))
    return sum;
  fs::recursive_directory_iterator it(
      top.path(), fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    sum += EntrySize(*it);
  return sum;
}

int SumFolder(const std::string& folder, int parallelism, uint64_t* size) {
  *size = 0;
  std::error_code ec;
  std::vector<fs::directory_entry> tops;
  for (fs::directory_iterator it(folder, ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    tops.push_back(*it);
  }
  // Set when the folder cannot be opened or listing it breaks off; `*size` is then 0.
  if (ec)
    return -1;
  std::atomic<size_t> next{0};
  std::atomic<uint64_t> total{0};
  auto walk = [&] {
    // next++ gives each index to one thread, so no entry is counted twice. A thread ends when its
    // index is past the list.
    for (size_t i; (i = next++) < tops.size();)
      total += TreeSize(tops[i]);
  };
  // The calling thread counts as one helper: 3 entries with parallelism 8 give 3 helpers, so 2
  // threads are started. A parallelism of 0 or less gives 1, and the caller walks alone.
  const size_t helpers = std::min<size_t>(
      tops.size(), static_cast<size_t>(std::max(parallelism, 1)));
  std::vector<std::thread> threads;
  for (size_t t = 1; t < helpers; ++t)
    threads.emplace_back(walk);
  walk();
  // The threads use this function's locals by reference, so they must end before it returns and
  // before the total is read.
  for (auto& t : threads)
    t.join();
  *size = total;
  return 0;
}

}  // namespace

void ExecuteLazyFun(std::function<Lazy<void>()> fn, const Location& from) {
  if (!fn)
    return;
  // `from` is copied because the work may run after the caller has returned.
  RunOn(threading::LooperThread::WorkerLooper(), from,
        [fn = std::move(fn), from]() mutable { Drive(std::move(fn), from); });
}

GetFolderSize::GetFolderSize(std::string folder,
                             uint64_t* size,
                             int parallelism,
                             const Location& from)
    : folder_(std::move(folder)),
      size_(size),
      parallelism_(parallelism),
      from_(from) {}

void GetFolderSize::await_suspend(std::coroutine_handle<> awaiter) {
  RunOn(threading::LooperThread::FileLooper(), from_, [this, awaiter] {
    uint64_t sum = 0;
    result_ = SumFolder(folder_, parallelism_, &sum);
    if (size_ != nullptr)
      *size_ = sum;
    // Must come last: the coroutine continues inside this call, on this thread, and may destroy
    // the object `this` points to. The result and `*size_` therefore have to be stored before it.
    awaiter.resume();
  });
}

}  // namespace base::coroutine
