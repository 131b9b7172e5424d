// The base library's own NetConnection: TCP, with TLS over it when the
// properties ask for it (auto_handshake). Made by GetDefaultConnectionBuilder.
#pragma once

#include <memory>

#include "base/net/net_connection.h"

namespace base::net::internal {

std::shared_ptr<NetConnection> CreateTcpNetConnection(
    std::shared_ptr<NetConnectionProperties> properties,
    std::weak_ptr<NetConnection::Delegate> delegate);

}  // namespace base::net::internal
