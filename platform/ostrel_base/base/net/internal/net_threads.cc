#include "base/net/internal/net_threads.h"

#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/threading/looper.h"
#include "base/threading/looper_internal.h"

namespace base::net::internal {
namespace {

struct PoolThread {
  std::mutex mu;
  std::shared_ptr<threading::Looper> looper;  // under `mu`
  // Stopped loopers are kept, never destroyed: sockets made on their
  // io_context may still exist and close on it.
  std::vector<std::shared_ptr<threading::Looper>> retired;  // under `mu`
};

PoolThread& Pool() {
  static auto* pool = new PoolThread();
  return *pool;
}

}  // namespace

boost::asio::io_context& NetIoContext() {
  return threading::internal::IoContextOf(*PoolLooper());
}

std::shared_ptr<threading::Looper> PoolLooper() {
  PoolThread& p = Pool();
  std::lock_guard<std::mutex> lock(p.mu);
  if (!p.looper)
    p.looper = threading::LooperThread::Create("net-pool");
  return p.looper;
}

std::shared_ptr<threading::Looper> PoolLooperIfRunning() {
  PoolThread& p = Pool();
  std::lock_guard<std::mutex> lock(p.mu);
  return p.looper;
}

void StopNetThreads() {
  std::shared_ptr<threading::Looper> pool;
  {
    PoolThread& p = Pool();
    std::lock_guard<std::mutex> lock(p.mu);
    if (!p.looper)
      return;
    pool = p.looper;
    p.retired.push_back(std::move(p.looper));
    p.looper.reset();
  }
  // Quit outside the lock: tasks dropped by the looper may ask for it again.
  pool->Quit();
}

}  // namespace base::net::internal
