// The thread of the network layer.
//
// The raw connections' socket I/O, and the pool's connections of clients whose
// looper has no thread of its own, run on a looper of the network layer's own
// (the pool's), so that a request's bytes go between the socket and the pool
// without changing threads. A client's looper with a thread of its own serves
// its pooled connections itself (see PoolSite in http_pool.h) and closes them
// when it stops.
#pragma once

#include <memory>

namespace boost::asio {
class io_context;
}

namespace base::threading {
class Looper;
}

namespace base::net::internal {

// The io_context that sockets are made on: the pool looper's, which runs
// their handlers on the looper's thread (started on first use).
boost::asio::io_context& NetIoContext();

// The looper of the HTTP connection pool, started on first use (again after
// StopNetThreads).
std::shared_ptr<threading::Looper> PoolLooper();
// The pool's looper when it runs; null otherwise (nothing to tidy then).
std::shared_ptr<threading::Looper> PoolLooperIfRunning();

// Stops the pool's looper, dropping its pending tasks and leaving the sockets
// made on it unserved, and waits for its thread to end. The next use starts
// a new one.
void StopNetThreads();

}  // namespace base::net::internal
