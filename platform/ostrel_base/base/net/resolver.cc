#include "base/net/resolver.h"

#include <algorithm>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "base/net/internal/net_threads.h"

namespace base::net {
namespace {

class SystemHostResolver final : public HostResolver {
 public:
  void Resolve(const std::string& host,
               int32_t port,
               Callback callback) override {
    using boost::asio::ip::tcp;
    // Asio runs getaddrinfo on a helper thread of its own and completes on
    // the socket thread; the resolver object must live until then.
    auto resolver = std::make_shared<tcp::resolver>(internal::NetIoContext());
    resolver->async_resolve(
        host, std::to_string(port), tcp::resolver::numeric_service,
        [resolver, callback = std::move(callback)](
            const boost::system::error_code& ec,
            tcp::resolver::results_type results) {
          std::vector<std::string> addresses;
          if (!ec) {
            for (const auto& entry : results) {
              std::string ip = entry.endpoint().address().to_string();
              // getaddrinfo lists an address once per socket type.
              if (std::find(addresses.begin(), addresses.end(), ip) ==
                  addresses.end())
                addresses.push_back(std::move(ip));
            }
          }
          int32_t error = ec ? ec.value() : 0;
          if (!ec && addresses.empty())
            error = -1;
          callback(std::move(addresses), error);
        });
  }
};

}  // namespace

std::shared_ptr<HostResolver> GetSystemHostResolver() {
  static auto* resolver =
      new std::shared_ptr<HostResolver>(std::make_shared<SystemHostResolver>());
  return *resolver;
}

}  // namespace base::net
