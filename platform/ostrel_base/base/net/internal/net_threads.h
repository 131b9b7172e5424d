// The two threads of the network layer.
//
// Socket I/O runs on an Asio io_context with a thread of its own: the
// loopers keep their io_context to themselves, and sockets need one to
// register with. The connection pool and the raw connections' logic run on
// loopers (the pool on a looper of its own, so that the process-wide loopers
// can be torn down and rebuilt without taking the pool's connections and
// single-threaded state with them).
#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace base::threading {
class Looper;
}

namespace base::net::internal {

// The io_context of the socket thread. The thread starts on first use and
// after StopNetThreads on the next use; the io_context itself lives until the
// process ends.
boost::asio::io_context& NetIoContext();

// The looper of the HTTP connection pool, started on first use (again after
// StopNetThreads).
std::shared_ptr<threading::Looper> PoolLooper();
// The pool's looper when it runs; null otherwise (nothing to tidy then).
std::shared_ptr<threading::Looper> PoolLooperIfRunning();

// Stops the pool's looper, dropping its pending tasks, and the socket thread,
// waiting for both to end. Sockets still open stay valid and are served again
// when the thread restarts.
void StopNetThreads();

}  // namespace base::net::internal
