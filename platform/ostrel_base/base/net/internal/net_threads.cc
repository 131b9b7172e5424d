#include "base/net/internal/net_threads.h"

#include <pthread.h>

#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/threading/looper.h"

namespace base::net::internal {
namespace {

using WorkGuard =
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// The io_context outlives every socket made on it, so it is never destroyed;
// only its thread comes and goes.
struct SocketThread {
  std::mutex mu;
  boost::asio::io_context io{1};
  std::optional<WorkGuard> guard;  // under `mu`
  std::thread thread;              // under `mu`
};

SocketThread& Sockets() {
  static auto* sockets = new SocketThread();
  return *sockets;
}

struct PoolThread {
  std::mutex mu;
  std::shared_ptr<threading::Looper> looper;  // under `mu`
};

PoolThread& Pool() {
  static auto* pool = new PoolThread();
  return *pool;
}

}  // namespace

boost::asio::io_context& NetIoContext() {
  SocketThread& s = Sockets();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.thread.joinable()) {
    // Handlers left from before a stop run now; their sockets are closed.
    s.io.restart();
    s.guard.emplace(boost::asio::make_work_guard(s.io));
    s.thread = std::thread([&io = s.io] { io.run(); });
    // Named from here, so that it carries its name before anyone looks.
    pthread_setname_np(s.thread.native_handle(), "net-io");
  }
  return s.io;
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
    pool = std::move(p.looper);
    p.looper.reset();
  }
  // Quit outside the lock: tasks dropped by the looper may ask for it again.
  if (pool)
    pool->Quit();

  SocketThread& s = Sockets();
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(s.mu);
    if (!s.thread.joinable())
      return;
    s.guard.reset();
    s.io.stop();
    thread = std::move(s.thread);
  }
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  thread.join();
}

}  // namespace base::net::internal
