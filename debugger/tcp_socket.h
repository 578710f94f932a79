// The socket side the debug servers share: a listening TCP socket on an IPv4 or IPv6 address, whole sends, and
// how a peer and a system error are written in the log.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/result.h"

struct TcpListener {
    int fd = -1;
    uint16_t port = 0;  // the one bound, also when 0 asked the system to choose
};

Result<TcpListener> listen_tcp(const std::string& address, uint16_t port);
// All of it, or false once the peer is gone.
bool send_all(int fd, const void* data, size_t size);
std::string peer_name(const sockaddr_storage& addr);
std::string system_error(int e);
