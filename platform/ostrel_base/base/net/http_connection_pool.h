// The process-wide pool of HTTP connections: keeps connections alive between
// requests to the same scheme, host and port, and makes new ones through the
// installed BuilderCreator (net_connection.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace base::net {

class BuilderCreator;

class HttpConnectionPool {
 public:
  // The pool; null once the base library's singletons were destroyed.
  static std::shared_ptr<HttpConnectionPool> GetInstance();

  virtual ~HttpConnectionPool() = default;

  // Installs the creator whose builders make every new connection; null
  // returns to GetDefaultConnectionBuilder(). Connections made before stay.
  virtual void InitConnectionBuilderCreator(
      std::shared_ptr<BuilderCreator> creator) = 0;
  // Starts a new epoch: connections of earlier epochs are never handed out
  // again; idle ones are closed, busy ones when their request ends.
  virtual void UpdatePoolEpoch() = 0;
  // Closes every idle connection now.
  virtual void ReleaseAll() = 0;
  // Connections waiting idle for reuse (for diagnostics and tests).
  virtual size_t GetIdleConnectionCount() = 0;
};

// Closes the idle connections (those kept on clients' loopers too) and stops
// the network layer's threads (the pool's looper and the socket thread),
// waiting for them to end. Both start again when a request needs them. For
// the end of the library stack: pending work of requests still running on
// the pool's looper is dropped, so nothing answers them.
void StopNetworkThreads();

// Installs a function that maps every host the HTTP client is asked to reach
// to the host it really contacts (name resolution, TLS and the Host field use
// the result); an empty result keeps the host. Called on the loopers that
// serve requests (the pool's, or a client's with a thread of its own),
// possibly for every request, so it must be quick and must not call
// SetHostInterceptor itself. Null uninstalls; once this returns, the old
// function is not running and is never called again.
void SetHostInterceptor(
    std::function<std::string(const std::string&)> interceptor);

}  // namespace base::net
