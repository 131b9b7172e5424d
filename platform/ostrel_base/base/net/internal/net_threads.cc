#include "base/net/internal/net_threads.h"

#include <pthread.h>

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "base/threading/looper.h"

namespace base::net::internal {
namespace {

struct SocketThread {
  SocketThread() : guard(boost::asio::make_work_guard(io)) {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "net-io");
      io.run();
    }).detach();
  }
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type>
      guard;
};

}  // namespace

boost::asio::io_context& NetIoContext() {
  // Never destroyed: sockets of connections that outlive static destruction
  // still close on it.
  static SocketThread* thread = new SocketThread();
  return thread->io;
}

std::shared_ptr<threading::Looper> PoolLooper() {
  static auto* looper = new std::shared_ptr<threading::Looper>(
      threading::LooperThread::Create("net-pool"));
  return *looper;
}

}  // namespace base::net::internal
