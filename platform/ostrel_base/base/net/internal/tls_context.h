// The TLS client context every connection of the base library uses.
#pragma once

namespace boost::asio::ssl {
class context;
}

namespace base::net::internal {

// TLS 1.2 and later, peer verification on, the system's trust store plus the
// files given to AddTrustedCaFile. Made on first use, never destroyed.
boost::asio::ssl::context& ClientTlsContext();

}  // namespace base::net::internal
